// virtual_printer: a simulated ESC/POS receipt printer on a Linux pty.
// The byte-level behaviour lives in printer_model / printer_settings; this file owns the
// pty, the link, the record and control files, the log and the event loop.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "preview.h"
#include "printer_model.h"
#include "printer_settings.h"
#include "safe_file.h"
#include "tcp_line.h"

namespace {

using vp::Bytes;

const char kHelp[] = R"(Usage:
  virtual_printer --link PATH [options]
  virtual_printer --tcp PORT [options]
  virtual_printer --show-settings PATH
  virtual_printer render FILE [--txt OUT.txt] [--png OUT.png] [--paper 58|80]
  virtual_printer --help

A simulated ESC/POS receipt printer on a pty. It creates a pty pair, sets the slave to
raw 9600 8N1 without flow control, keeps one slave fd open for its whole life (a client
closing its fd never hangs the line up), and makes PATH a symlink to the slave
(/dev/pts/N, replaced atomically). It then prints exactly one line on stdout:
  virtual_printer: ready PATH -> /dev/pts/N
and serves the line until SIGTERM or SIGINT, then removes PATH and exits 0.
If a client hangs the line up (vhangup, or the line was its controlling tty when its
session ended), the printer reopens it and sets it raw 9600 8N1 again (logged).

What it understands (commands may be split across writes and mixed into print data):
  DLE EOT n   (10 04 n, n=1..4)  real-time status: answers one status byte for that n
  GS I D      (1D 49 44)         serial number: answers the serial reply
  GS I A      (1D 49 41)         firmware version: answers the firmware reply
  GS I n      other n            recognised, never answered
  anything else                  print data: recorded and logged, not answered
Defaults (a printer that is well): status 0x12 for n=1..4,
  serial reply 5F "VP2026-0001" 00, firmware reply 5F "VPFW 1.04" 00.

Options (later options override earlier ones; --opt=VALUE also works):
  --link PATH              the symlink to create (required unless --show-settings/--help);
                           an earlier symlink there is replaced, anything else is not
                           (exit 2)
  --record FILE            append every byte received from the host, raw, to FILE; written
                           after each chunk read and before that chunk is answered
  --status S1,S2,S3,S4     status byte per n, each hex (12, 0x16) or - for no answer;
                           e.g. 12,12,-,- answers 2 bytes to the 12-byte status request
  --scenario NAME          sets all four status bytes (n not named stays 0x12):
                             well            12,12,12,12
                             drawer-open     n=1: 16
                             offline         n=1: 1A
                             cover-open      n=2: 16
                             paper-near-end  n=4: 1E
                             paper-out       n=1: 1A, n=2: 32, n=4: 72
  --serial-reply HEX       exact serial-number reply bytes, e.g. 5F4142430000; spaces or
                           colons between bytes allowed; empty string: no answer
  --firmware-reply HEX     exact firmware reply bytes, same form
  --serial-text TEXT       serial reply framed as 5F, TEXT, 00
  --firmware-text TEXT     firmware reply framed as 5F, TEXT, 00
  --silent                 answer nothing at all (still records and logs)
  --reply-delay-ms N       wait N ms before sending each answer (default 0). Requests are
                           served one at a time: an answer leaves N ms after its request
                           arrived or after the previous answer left, whichever is later
                           (the 12-byte status request gets its bytes at N, 2N, 3N, 4N ms);
                           on a pty and with --tcp alike
  --rate N                 answer only while the line runs at N baud, as the client set it
                           (the pty master sees the slave's termios); at any other rate
                           answer nothing, like a printer whose rate switches disagree
  --rate-mismatch MODE     what a wrong rate gets: silent (default) or noise (3 bytes,
                           E5 7F 9C, per chunk received: never a plausible status byte)
  --control FILE           control file, see below
  --log FILE               write the event log to FILE (appended) instead of stdout; the
                           ready line still goes to stdout too
  --tcp PORT               a network printer instead of a pty: listens on 127.0.0.1:PORT
                           only (0: a free port), serves one client at a time, and its
                           ready line reads "virtual_printer: ready tcp:127.0.0.1:PORT";
                           plugged=0 closes the client and refuses connects until plugged=1
  --tcp-drop N             with --tcp: the first connection that has taken N bytes is
                           closed right there, once the answers due are sent (what the
                           client sent after the N bytes is lost)
  --tcp-vanish once|always with --tcp: switched off just after a status exchange. Once a
                           status request was answered on a connection, the next chunk
                           that starts with print data (not DLE or GS) is neither
                           recorded nor answered, the printer reads nothing more from
                           that connection and resets it (RST) 200 ms later; on the
                           first connection this happens on, or on every one. Listens
                           with the smallest receive buffer, so a job of a few KiB is not
                           acknowledged whole before the reset
  --tcp-small-window       with --tcp: listens with the smallest receive buffer, so a
                           printer that stops reading shuts its window after about 1 KiB
                           rather than some 100 KiB (implied on the command line by
                           --reading 0|after-open and --pause-every-ms)
  --preview-dir DIR        show what would have been printed: for each receipt write
                           DIR/receipt-N.png, then DIR/receipt-N.txt (see Previews)
  --paper 58|80            paper width for the previews: 80 mm = 576 dots (default),
                           58 mm = 384 dots
  --receipt-idle-ms N      silence that ends a receipt without a cut (default 1000)

Misbehaving printers, for the network tests (--tcp) and soaks; each is also a key of the
control file. All times in ms, 0 (the default) is off:
  --status-delay-ms N      each status answer leaves N ms after its request arrived (the
                           four answers to one 12-byte request together); everything else
                           is read and recorded at once. Unlike --reply-delay-ms, answers
                           do not wait behind each other; all answers keep their order
                           (an identity reply behind late status answers waits for them).
                           On a pty and with --tcp alike
  --answer-gap-ms N        every answer in a write of its own (with --tcp: a segment of
                           its own, TCP_NODELAY), at least N ms after the one before
  --unsolicited-ms N       sends the --unsolicited bytes on their own every N ms, whoever
                           asked, while a client is connected (a pty: while plugged)
  --unsolicited HEX        what --unsolicited-ms sends (default 12: one byte shaped like
                           a status answer)
  --asb-ms N               sends an automatic status group, 10 00 00 00, every N ms
  --reading 1|0|after-open 1 (default): reads everything. 0: reads nothing more, on this
                           connection and every later one (connects are still taken).
                           after-open: on each connection (each plug of a pty) stops
                           reading once it has read a firmware request (GS I A, the last
                           request of an open's identity query); the answers to what it
                           read still go out. A printer that does not read lets its
                           receive window fill and shut; a client that closes meanwhile
                           is dropped with what it sent
  --pause-every-ms N       with --pause-ms M (0 < M < N): of every N ms, counted from the
  --pause-ms M             start, the last M read nothing; then reading resumes
  --drop-every-ms N        with --tcp: each connection is closed N ms after it was taken
                           (the answers due are sent first; what the printer had not
                           read is lost)
  --close-idle-ms N        with --tcp: a connection no byte went over, either way, for N
                           ms is closed, as print servers and Wi-Fi modules do. Bytes
                           read, answers and unsolicited bytes sent count; bytes the host
                           sent that the printer has not read (reading=0) and answers
                           still waiting for their time do not: those are dropped with it
  --close-idle-reset       with --close-idle-ms: resets the idle connection (RST, the host
                           sees ECONNRESET) instead of closing it
  --close-after-job-ms N   with --tcp: closes the connection N ms after each job. A job is
                           print data (bytes that are no request); it ends at the first
                           status request (DLE EOT n) read after it, or, when none comes,
                           at the last byte read: the close follows N ms after that
                           request, or once N ms passed without a byte read after the
                           data. Bytes read after the request do not put the close off.
                           The answers due by then are sent first. Requests alone (a poll,
                           an identity query) are no job
Never answering status requests, answering only some of them, and answering with bytes
of another shape are --status settings: -,-,-,- (identity requests are still answered),
-,12,-,12 (only n=2 and n=4), 00,FF,00,FF.

Previews: an ESC/POS interpreter reads the same bytes the printer records (commands
split across writes included) and renders each receipt; a receipt ends at a cut
(GS V, ESC i, ESC m), after --receipt-idle-ms of silence, or when the printer stops.
Rendering runs on a thread of its own: answers never wait for it. N counts on after the
highest receipt-N already in DIR. The text has one line per printed line, alignment
applied to the paper's columns (48 or 32), *bold*, _underlined_, [reversed], a
double-wide character followed by a space, images and codes as a box with their dot
size, a cut as "-- cut --"; then a "note: ..." line per limit reached (a receipt is
cut off at 50000 dots) and one "not shown: GS ( L ×2, ESC c 5 ×1" line naming the
commands that were skipped by their length and not drawn; a command the end of the
input (or the printer's stop) cut off is named there as: GS v 0 (cut off). A raster
image wider than the paper or taller than 50000 dots is a 48-dot box stating its size.
The PNG is 1-bit, one pixel per dot. Fonts: Terminus from the console fonts (A 12x24,
B 8x16 in a 9x17 cell); barcodes and QR codes drawn with libzint.
render FILE renders a recorded byte file (--record) offline the same way: all receipts'
text to OUT.txt (to stdout without --txt and --png), and one picture per receipt:
OUT.png, OUT-2.png, OUT-3.png, ... Each is written under a temporary name beside it
and renamed once all are complete: a failed or stopped render leaves none of them
(an earlier file of that name stays as it was). An output that is a device, FIFO or
socket (/dev/stdout, a pipe) is written into directly, never replaced; a symlink to a
file keeps pointing at it. FILE may be a FIFO; at most 64 MiB of it is read. Exit status
1, with one line naming the file, when FILE cannot be read (or is a folder, or is longer
than 64 MiB) or an output cannot be written.

Control file: lines key=value, keys as the options above without "--": status, scenario,
serial-reply, firmware-reply, serial-text, firmware-text, silent (0|1), reply-delay-ms,
status-delay-ms, answer-gap-ms, unsolicited, unsolicited-ms, asb-ms, reading,
pause-every-ms, pause-ms, drop-every-ms, close-idle-ms, close-idle-reset (0|1),
close-after-job-ms, plus plugged (0|1). A new unsolicited-ms or
asb-ms period counts from the reading; reading=0 or after-open set here leaves the
window as the listener gave it (start with --tcp-small-window to have it shut soon). Blank lines and lines starting with # are skipped. The printer checks
the file every 20 ms and re-reads it when its inode, size or mtime changes. Each reading
starts again from the command-line settings and plugged=1, then applies the lines in
order: the file states the whole deviation from the command line. After applying it,
the printer writes FILE.ack (a new file beside it, renamed over it) with exactly the
bytes it read.
If the file has an error nothing is applied and FILE.ack holds "error=<message>" instead.
A stale FILE.ack is removed at start. Write the file via a temp file + rename, then wait
until FILE.ack equals what you wrote.
  plugged=0   unplug: close the pty (the /dev/pts node disappears, clients' fds fail
              with EIO), remove PATH, pending answers are dropped
  plugged=1   plug in again: a new pty, PATH pointed at it (new /dev/pts/N)

Log lines (stdout or --log FILE), one per event, flushed; examples:
  virtual_printer: ready PATH -> /dev/pts/3       (always on stdout)
  virtual_printer: status request n=1 -> 0x12
  virtual_printer: status request n=3 -> no answer
  virtual_printer: serial-number request -> 13 bytes
  virtual_printer: firmware request -> 11 bytes
  virtual_printer: GS I request n=0x42 -> no answer (unknown n)
  virtual_printer: print data: 120 bytes
  virtual_printer: control: applied (2 lines)
  virtual_printer: unplugged PATH
  virtual_printer: plugged PATH -> /dev/pts/4
Log lines that cannot be written at once (a full pipe nobody reads) are dropped rather
than stall the printer.

--show-settings PATH: one-shot, no printer. Opens PATH (O_RDWR|O_NOCTTY|O_NONBLOCK),
reads its termios and prints one line, then exits 0 (1 with a message on stderr if it
cannot open or read it):
  speed=9600 csize=8 parenb=0 parodd=0 cstopb=0 crtscts=0 ixon=0 ixoff=0
(speed is the output rate; a rate without a Bxxx constant prints as speed=unknown)

Examples:
  virtual_printer --link /tmp/printer --record /tmp/printer.rec
  virtual_printer --link /tmp/printer --scenario paper-out --reply-delay-ms 20
  virtual_printer --link /tmp/printer --status 12,12,-,- --serial-reply 5F41424300
  virtual_printer --link /tmp/printer --serial-reply '' --firmware-text 'FW 2.0'
  virtual_printer --link /tmp/printer --control /tmp/printer.ctl
      printf 'plugged=0\n' > /tmp/printer.ctl.tmp && mv /tmp/printer.ctl.tmp /tmp/printer.ctl
  virtual_printer --show-settings /tmp/printer
  virtual_printer --link /tmp/printer --rate 38400 --rate-mismatch noise
  virtual_printer --tcp 0 --status-delay-ms 150 --tcp-vanish always
  virtual_printer --tcp 0 --reading after-open --unsolicited-ms 100
  virtual_printer --tcp 0 --answer-gap-ms 1 --scenario drawer-open
  virtual_printer --tcp 0 --pause-every-ms 60000 --pause-ms 5000 --drop-every-ms 45000
  virtual_printer --tcp 0 --close-idle-ms 1000 --close-idle-reset
  virtual_printer --tcp 0 --close-after-job-ms 120
  virtual_printer --link /tmp/printer --status-delay-ms 300

Exit status: 0 after SIGTERM/SIGINT or --show-settings success, 1 on a run-time failure
(pty, link, files), 2 on a usage error.
)";

// ---------------------------------------------------------------------------------
// Log

int gLogFd = STDOUT_FILENO;

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// One line to the log; dropped if the log cannot take it without blocking.
void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* fmt, ...) {
    char buf[1024];
    int len = std::snprintf(buf, sizeof buf, "virtual_printer: ");
    va_list ap;
    va_start(ap, fmt);
    int more = std::vsnprintf(buf + len, sizeof buf - len - 1, fmt, ap);
    va_end(ap);
    len += more < 0 ? 0 : std::min<int>(more, static_cast<int>(sizeof buf) - len - 2);
    buf[len++] = '\n';
    pollfd p{gLogFd, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) writeAll(gLogFd, buf, len);
}

// ---------------------------------------------------------------------------------
// Pty and link

struct Pty {
    int master = -1;
    int slave = -1;  // kept open so the line never hangs up when a client closes
    std::string slaveName;
    bool open() const { return master >= 0; }
};

void closePty(Pty& pty) {
    if (pty.slave >= 0) ::close(pty.slave);
    if (pty.master >= 0) ::close(pty.master);
    pty = Pty{};
}

// Raw, 9600 8N1, no flow control: the line as a freshly plugged printer has it.
void setLineDefaults(int slave) {
    termios tio{};
    if (::tcgetattr(slave, &tio) != 0) return;
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::tcsetattr(slave, TCSANOW, &tio);
}

bool openPty(Pty& pty, std::string& error) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        error = std::string("posix_openpt: ") + std::strerror(errno);
        return false;
    }
    const char* name = nullptr;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || !(name = ::ptsname(master))) {
        error = std::string("grantpt/unlockpt/ptsname: ") + std::strerror(errno);
        ::close(master);
        return false;
    }
    std::string slaveName = name;
    int slave = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        error = "open " + slaveName + ": " + std::strerror(errno);
        ::close(master);
        return false;
    }
    setLineDefaults(slave);
    // Answers go out without blocking: if nobody reads the line and its buffer fills,
    // an answer is dropped rather than stalling the printer.
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    pty.master = master;
    pty.slave = slave;
    pty.slaveName = slaveName;
    return true;
}

// What is at PATH when it is something the link must not replace ("a regular file",
// "a directory", ...); empty when nothing or a symlink is there.
std::string notALink(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return {};
    if (S_ISREG(st.st_mode)) return "a regular file";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "not a symlink";
}

// Removes the link, but only while it is still a symlink: a file put there meanwhile stays.
void removeLink(const std::string& link) {
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(link.c_str());
}

bool pointLink(const std::string& link, const std::string& target, std::string& error) {
    // Only a symlink is replaced (the one a previous run or plug left): anything else
    // there is somebody's file.
    if (std::string what = notALink(link); !what.empty()) {
        error = "--link " + link + ": exists and is " + what + "; not replaced";
        return false;
    }
    std::string tmp = link + ".tmp";
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0) {
        error = "symlink " + tmp + ": " + std::strerror(errno);
        return false;
    }
    if (::rename(tmp.c_str(), link.c_str()) != 0) {
        error = "rename " + tmp + " -> " + link + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------
// Files

bool readWholeFile(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

void writeFileAtomically(const std::string& path, const std::string& content) {
    // A device or FIFO of that name is written into, never replaced (a FIFO without a
    // reader is skipped: the printer never waits for one).
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            logLine("cannot write %s: %s", path.c_str(), std::strerror(errno));
            return;
        }
        writeAll(fd, content.data(), content.size());
        ::close(fd);
        return;
    }
    std::string error;
    if (!vp::replaceFile(path, content.data(), content.size(), error)) logLine("%s", error.c_str());
}

struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const FileStamp& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

FileStamp stampOf(const std::string& path) {
    FileStamp s;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    return s;
}

std::int64_t nowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------
// --show-settings

const char* speedName(speed_t s) {
    struct Entry {
        speed_t code;
        const char* name;
    };
    static const Entry table[] = {
        {B0, "0"}, {B50, "50"}, {B75, "75"}, {B110, "110"}, {B134, "134"}, {B150, "150"},
        {B200, "200"}, {B300, "300"}, {B600, "600"}, {B1200, "1200"}, {B1800, "1800"},
        {B2400, "2400"}, {B4800, "4800"}, {B9600, "9600"}, {B19200, "19200"},
        {B38400, "38400"}, {B57600, "57600"}, {B115200, "115200"}, {B230400, "230400"},
        {B460800, "460800"}, {B500000, "500000"}, {B576000, "576000"},
        {B921600, "921600"}, {B1000000, "1000000"}, {B1152000, "1152000"},
        {B1500000, "1500000"}, {B2000000, "2000000"}, {B2500000, "2500000"},
        {B3000000, "3000000"}, {B3500000, "3500000"}, {B4000000, "4000000"},
    };
    for (const auto& e : table)
        if (e.code == s) return e.name;
    return "unknown";
}

int showSettings(const char* path) {
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "virtual_printer: cannot open %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        std::fprintf(stderr, "virtual_printer: tcgetattr %s: %s\n", path, std::strerror(errno));
        ::close(fd);
        return 1;
    }
    ::close(fd);
    int csize = 8;
    switch (tio.c_cflag & CSIZE) {
    case CS5: csize = 5; break;
    case CS6: csize = 6; break;
    case CS7: csize = 7; break;
    default: csize = 8; break;
    }
    std::printf("speed=%s csize=%d parenb=%d parodd=%d cstopb=%d crtscts=%d ixon=%d ixoff=%d\n",
                speedName(::cfgetospeed(&tio)), csize, (tio.c_cflag & PARENB) ? 1 : 0,
                (tio.c_cflag & PARODD) ? 1 : 0, (tio.c_cflag & CSTOPB) ? 1 : 0,
                (tio.c_cflag & CRTSCTS) ? 1 : 0, (tio.c_iflag & IXON) ? 1 : 0,
                (tio.c_iflag & IXOFF) ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

// ---------------------------------------------------------------------------------
// The printer

volatile sig_atomic_t gStop = 0;
void onStopSignal(int) { gStop = 1; }

// The line rate the printer runs at, and what it does at any other.
struct LineRate {
    long rate = 0;  // 0: answers at any rate
    bool noise = false;
};

// Bytes a wrong rate turns answers into: bit 0 or bit 7 set in each, so none
// looks like a status byte.
const Bytes kRateNoise{0xE5, 0x7F, 0x9C};

class Printer {
public:
    Printer(std::string link, std::string recordPath, std::string controlPath,
            vp::PrinterConfig baseConfig, LineRate lineRate)
        : link_(std::move(link)),
          recordPath_(std::move(recordPath)),
          controlPath_(std::move(controlPath)),
          base_(baseConfig),
          model_(baseConfig, /*keepRecord=*/false),
          lineRate_(lineRate) {}

    // Serve on 127.0.0.1:port instead of a pty (--tcp, --tcp-drop, --tcp-vanish,
    // --tcp-small-window).
    void serveTcp(std::uint16_t port, std::optional<std::size_t> dropAfter, vp::TcpLine::Vanish vanish,
                  bool smallWindow) {
        tcpPort_ = port;
        if (dropAfter) tcp_.dropAfter(*dropAfter);
        tcp_.vanish(vanish);
        tcp_.smallWindow(smallWindow);
    }

    int run();

private:
    int lineFd() const { return tcpPort_ ? tcp_.clientFd() : pty_.master; }
    void forgetClient(const char* why, bool reset = false);

    bool plug(const char* event);
    void unplug();
    void readFromHost();
    void sendDue();
    void writeToLine(const Bytes& out);
    bool readingNow(std::int64_t now);
    void sendUnsolicited(std::int64_t now);
    bool dropDue(std::int64_t now) const;
    bool idleCloseDue(std::int64_t now) const;
    bool jobCloseDue(std::int64_t now) const;
    void noteJob(const vp::Event& e, std::int64_t now);
    std::int64_t nextTimerUs(std::int64_t now) const;
    void recoverHangup();
    void checkControl();
    void applyControl(const std::string& text);
    bool rateMatches();

public:
    std::unique_ptr<vp::PreviewWriter> preview;  // null without --preview-dir

private:

    std::string link_, recordPath_, controlPath_;
    vp::PrinterConfig base_;
    vp::PrinterModel model_;
    LineRate lineRate_;
    vp::ReplyQueue replies_;
    Pty pty_;
    std::optional<std::uint16_t> tcpPort_;
    vp::TcpLine tcp_;
    int recordFd_ = -1;
    FileStamp controlStamp_;
    std::int64_t nextControlCheck_ = 0;
    // The misbehaving modes' state (times in microseconds of nowUs()).
    std::int64_t startUs_ = nowUs();       // pauses count from here
    bool stoppedAfterOpen_ = false;        // reading=after-open: this connection's open is over
    bool wasReading_ = true;               // for logging when reading stops and starts
    std::int64_t acceptedUs_ = 0;          // when the current connection was taken
    std::int64_t lastTrafficUs_ = 0;       // the last byte either way on this connection
    bool inJob_ = false;                   // close-after-job-ms: print data came
    bool jobEnded_ = false;                // ... and a status request after it
    std::int64_t jobCloseUs_ = 0;          // 0: no job to close after
    std::int64_t nextUnsolicitedUs_ = 0;   // 0: not scheduled
    std::int64_t nextAsbUs_ = 0;
};

// An automatic status group: first byte 0xx1xx00, the others 0xx0xxxx (online,
// nothing to report).
const Bytes kAsbGroup{0x10, 0x00, 0x00, 0x00};

bool Printer::plug(const char* event) {
    std::string error;
    if (tcpPort_) {
        if (!tcp_.listen(*tcpPort_, error)) {
            logLine("%s", error.c_str());
            return false;
        }
        model_.reset();
        replies_.clear();
        std::string line = "virtual_printer: " + std::string(event) + " tcp:127.0.0.1:" +
                           std::to_string(tcp_.port()) + "\n";
        writeAll(STDOUT_FILENO, line.data(), line.size());
        if (gLogFd != STDOUT_FILENO) writeAll(gLogFd, line.data(), line.size());
        return true;
    }
    if (!openPty(pty_, error)) {
        logLine("%s", error.c_str());
        return false;
    }
    if (!pointLink(link_, pty_.slaveName, error)) {
        logLine("%s", error.c_str());
        closePty(pty_);
        return false;
    }
    model_.reset();
    replies_.clear();
    stoppedAfterOpen_ = false;
    if (std::strcmp(event, "ready") == 0) {
        // The one line tests wait for: always on stdout, whatever the log is.
        std::string line = "virtual_printer: ready " + link_ + " -> " + pty_.slaveName + "\n";
        writeAll(STDOUT_FILENO, line.data(), line.size());
        if (gLogFd != STDOUT_FILENO) writeAll(gLogFd, line.data(), line.size());
    } else {
        logLine("%s %s -> %s", event, link_.c_str(), pty_.slaveName.c_str());
    }
    return true;
}

void Printer::forgetClient(const char* why, bool reset) {
    if (reset) tcp_.resetClient();
    else tcp_.closeClient();
    inJob_ = jobEnded_ = false;
    jobCloseUs_ = 0;
    model_.reset();
    replies_.clear();
    stoppedAfterOpen_ = false;
    logLine("%s", why);
}

void Printer::unplug() {
    if (tcpPort_) {
        tcp_.stop();
        model_.reset();
        replies_.clear();
        logLine("unplugged tcp:127.0.0.1:%u", static_cast<unsigned>(tcp_.port()));
        return;
    }
    closePty(pty_);
    removeLink(link_);
    model_.reset();
    replies_.clear();
    logLine("unplugged %s", link_.c_str());
}

void Printer::readFromHost() {
    std::uint8_t buf[4096];
    ssize_t n = ::read(lineFd(), buf, sizeof buf);
    if (tcpPort_ && (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))) {
        forgetClient("client closed the connection");
        return;
    }
    if (tcpPort_ && n > 0 && tcp_.vanishesOn(buf, static_cast<std::size_t>(n), nowUs() / 1000)) {
        logLine("stopped reading after a status answer; resetting the connection (--tcp-vanish)");
        return;
    }
    bool drop = false;
    if (tcpPort_ && n > 0) n = static_cast<ssize_t>(tcp_.takeable(static_cast<std::size_t>(n), &drop));
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return;
        if (errno == EIO) {
            recoverHangup();
            return;
        }
        logLine("read: %s", std::strerror(errno));
        return;
    }
    if (n == 0) return;
    lastTrafficUs_ = nowUs();
    // Record before answering: once a client has an answer, the record holds its request.
    if (recordFd_ >= 0) writeAll(recordFd_, reinterpret_cast<const char*>(buf), n);
    const bool silent = model_.config().silent;
    const bool rateOk = rateMatches();
    const std::int64_t now = nowUs();
    const vp::PrinterConfig& config = model_.config();
    for (const vp::Event& e : model_.feed(buf, static_cast<std::size_t>(n))) {
        logLine("%s", vp::describe(e, silent).c_str());
        const std::int64_t late = e.kind == vp::EventKind::StatusRequest ? config.statusDelayMs * std::int64_t{1000} : 0;
        if (!e.reply.empty() && rateOk) replies_.push(now + late, e.reply, config.replyDelayMs, config.answerGapMs);
        if (e.kind == vp::EventKind::FirmwareRequest && config.reading == vp::PrinterConfig::Reading::AfterOpen)
            stoppedAfterOpen_ = true;
        if (tcpPort_ && e.kind == vp::EventKind::StatusRequest && !e.reply.empty()) tcp_.statusAnswered();
        noteJob(e, now);
    }
    // Quiet counts from the last byte read: a job not yet ended by a request goes on.
    if (inJob_ && !jobEnded_) jobCloseUs_ = now + config.closeAfterJobMs * std::int64_t{1000};
    if (!rateOk && lineRate_.noise && !silent) replies_.push(now, kRateNoise, model_.config().replyDelayMs);
    if (drop) {
        if (preview) preview->push(buf, static_cast<std::size_t>(n));
        // What it has read is answered before it closes, as a printer would.
        sendDue();
        forgetClient("dropped the connection (--tcp-drop)");
        return;
    }
    sendDue();
    if (preview) preview->push(buf, static_cast<std::size_t>(n));
}

// The client's rate, read where it set it: the master shares the slave's termios.
bool Printer::rateMatches() {
    if (lineRate_.rate == 0) return true;
    termios tio{};
    const char* speed = ::tcgetattr(pty_.master, &tio) == 0 ? speedName(::cfgetospeed(&tio)) : "unknown";
    if (std::to_string(lineRate_.rate) == speed) return true;
    logLine("line at %s baud, printer at %ld: %s", speed, lineRate_.rate,
            lineRate_.noise ? "noise" : "no answer");
    return false;
}

void Printer::sendDue() {
    if (lineFd() < 0) return;
    const std::int64_t now = nowUs();
    if (model_.config().answerGapMs > 0) {
        // One write per answer: with TCP_NODELAY each leaves in a segment of its own.
        for (Bytes one = replies_.takeOne(now); !one.empty(); one = replies_.takeOne(now)) writeToLine(one);
        return;
    }
    writeToLine(replies_.takeDue(now));
}

void Printer::writeToLine(const Bytes& out) {
    if (lineFd() < 0) return;
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(lineFd(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            logLine("answer dropped: %zu bytes (%s)", out.size() - done,
                    n < 0 ? std::strerror(errno) : "nothing written");
            return;
        }
        done += static_cast<std::size_t>(n);
        lastTrafficUs_ = nowUs();
    }
}

// Whether the host's bytes are read now (reading=, pause-every-ms=); logs each change.
bool Printer::readingNow(std::int64_t now) {
    const vp::PrinterConfig& config = model_.config();
    bool paused = false;
    if (config.pauseEveryMs > 0) {
        const std::int64_t phase = (now - startUs_) / 1000 % config.pauseEveryMs;
        paused = phase >= config.pauseEveryMs - config.pauseMs;
    }
    const bool reading = !paused && !stoppedAfterOpen_ && config.reading != vp::PrinterConfig::Reading::Never;
    if (reading != wasReading_) {
        logLine("%s", reading ? "reading again"
                      : paused ? "not reading for a while (pause-ms)"
                      : stoppedAfterOpen_ ? "not reading after the open (reading=after-open)"
                               : "not reading (reading=0)");
        wasReading_ = reading;
    }
    return reading;
}

// unsolicited-ms and asb-ms: sent whoever asked, while there is a line to send on.
void Printer::sendUnsolicited(std::int64_t now) {
    const vp::PrinterConfig& config = model_.config();
    const struct {
        int everyMs;
        std::int64_t& next;
        const Bytes& bytes;
    } timers[] = {{config.unsolicitedMs, nextUnsolicitedUs_, config.unsolicited},
                  {config.asbMs, nextAsbUs_, kAsbGroup}};
    for (const auto& t : timers) {
        if (t.everyMs <= 0) {
            t.next = 0;
            continue;
        }
        if (t.next == 0) t.next = now + t.everyMs * std::int64_t{1000};
        if (now < t.next) continue;
        t.next = now + t.everyMs * std::int64_t{1000};
        writeToLine(t.bytes);
    }
}

// drop-every-ms: the connection has been served its time.
bool Printer::dropDue(std::int64_t now) const {
    const int every = model_.config().dropEveryMs;
    return tcpPort_ && tcp_.hasClient() && every > 0 && now >= acceptedUs_ + every * std::int64_t{1000};
}

// close-idle-ms: no byte went either way for that long.
bool Printer::idleCloseDue(std::int64_t now) const {
    const int idle = model_.config().closeIdleMs;
    return tcpPort_ && tcp_.hasClient() && idle > 0 && now >= lastTrafficUs_ + idle * std::int64_t{1000};
}

// close-after-job-ms: a job is print data; it ends at the first status request read
// after it, or (none coming) at the last byte read. The close is due that long after
// the end; a request ends the job for good, more bytes after it do not put it off.
void Printer::noteJob(const vp::Event& e, std::int64_t now) {
    const int after = model_.config().closeAfterJobMs;
    if (!tcpPort_ || after <= 0 || jobEnded_) return;
    if (e.kind == vp::EventKind::PrintData) inJob_ = true;
    if (e.kind == vp::EventKind::StatusRequest && inJob_) {
        jobEnded_ = true;
        jobCloseUs_ = now + after * std::int64_t{1000};
    }
}

bool Printer::jobCloseDue(std::int64_t now) const {
    return tcpPort_ && tcp_.hasClient() && model_.config().closeAfterJobMs > 0 && jobCloseUs_ > 0 &&
           now >= jobCloseUs_;
}

// The earliest time one of the modes' timers needs the loop (INT64_MAX: none).
std::int64_t Printer::nextTimerUs(std::int64_t now) const {
    const vp::PrinterConfig& config = model_.config();
    std::int64_t next = INT64_MAX;
    for (std::int64_t t : {nextUnsolicitedUs_, nextAsbUs_})
        if (t > 0) next = std::min(next, t);
    if (tcpPort_ && tcp_.hasClient() && config.dropEveryMs > 0)
        next = std::min(next, acceptedUs_ + config.dropEveryMs * std::int64_t{1000});
    if (tcpPort_ && tcp_.hasClient() && config.closeIdleMs > 0)
        next = std::min(next, lastTrafficUs_ + config.closeIdleMs * std::int64_t{1000});
    if (tcpPort_ && tcp_.hasClient() && config.closeAfterJobMs > 0 && jobCloseUs_ > 0)
        next = std::min(next, jobCloseUs_);
    if (config.pauseEveryMs > 0) {
        // The next edge of a pause, either way.
        const std::int64_t every = config.pauseEveryMs * std::int64_t{1000};
        const std::int64_t start = every - config.pauseMs * std::int64_t{1000};
        const std::int64_t phase = (now - startUs_) % every;
        next = std::min(next, now + (phase < start ? start - phase : every - phase));
    }
    return next;
}

// The line was hung up under us (a client called vhangup, or made the line its
// controlling tty and its session ended): every fd on it is dead, ours included, and the
// kernel has put the line's settings back to its cooked defaults (echo on, so answers
// would come back as print data). Take a fresh slave fd and set the line up as after
// plugging in; if even that fails, replace the pty.
void Printer::recoverHangup() {
    int fresh = ::open(pty_.slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fresh >= 0) {
        ::close(pty_.slave);
        pty_.slave = fresh;
        setLineDefaults(fresh);
        logLine("line hung up by a client; reopened %s, raw 9600 8N1 again",
                pty_.slaveName.c_str());
        return;
    }
    logLine("line hung up by a client and cannot be reopened (%s); replacing the pty",
            std::strerror(errno));
    closePty(pty_);
    plug("plugged");
}

void Printer::applyControl(const std::string& text) {
    vp::ControlState state;
    std::string error = vp::parseControl(text, base_, state);
    if (!error.empty()) {
        logLine("control: error: %s (nothing applied)", error.c_str());
        writeFileAtomically(controlPath_ + ".ack", "error=" + error + "\n");
        return;
    }
    model_.setConfig(state.config);
    nextUnsolicitedUs_ = nextAsbUs_ = 0;  // new periods count from now
    const bool on = tcpPort_ ? tcp_.listening() : pty_.open();
    if (!state.plugged && on) unplug();
    if (state.plugged && !on) plug("plugged");
    int lines = 0;
    for (char c : text) lines += c == '\n';
    if (!text.empty() && text.back() != '\n') ++lines;
    logLine("control: applied (%d line%s)", lines, lines == 1 ? "" : "s");
    writeFileAtomically(controlPath_ + ".ack", text);
}

void Printer::checkControl() {
    if (controlPath_.empty()) return;
    FileStamp stamp = stampOf(controlPath_);
    if (stamp == controlStamp_) return;
    if (!stamp.exists) {  // removed: keep the current state
        controlStamp_ = stamp;
        return;
    }
    std::string text;
    if (!readWholeFile(controlPath_, text)) return;  // renamed away meanwhile: next time
    // Take the stamp of what was read; if the file changed while reading, the next
    // check sees a different stamp and reads again.
    controlStamp_ = stamp;
    applyControl(text);
}

int Printer::run() {
    if (!recordPath_.empty()) {
        recordFd_ = ::open(recordPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (recordFd_ < 0) {
            std::fprintf(stderr, "virtual_printer: cannot open record file %s: %s\n",
                         recordPath_.c_str(), std::strerror(errno));
            return 1;
        }
    }
    if (!controlPath_.empty()) {
        // Only a stale answer file goes; a device or FIFO of that name is left alone.
        struct stat st {};
        const std::string ack = controlPath_ + ".ack";
        if (::lstat(ack.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
            ::unlink(ack.c_str());
    }

    // Stop signals are blocked except inside ppoll, so one arriving between the check
    // of gStop and the wait is not lost.
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    if (!plug("ready")) {
        if (tcpPort_)
            std::fprintf(stderr, "virtual_printer: cannot listen on 127.0.0.1:%u\n",
                         static_cast<unsigned>(*tcpPort_));
        else
            std::fprintf(stderr, "virtual_printer: cannot create the pty or the link %s\n",
                         link_.c_str());
        return 1;
    }

    while (!gStop) {
        std::int64_t now = nowUs();
        if (now >= nextControlCheck_) {
            checkControl();
            nextControlCheck_ = now + 20000;  // the control file is checked every 20 ms
        }
        sendDue();
        sendUnsolicited(now);
        if (dropDue(now)) {
            sendDue();
            forgetClient("dropped the connection (drop-every-ms)");
        }
        if (jobCloseDue(now)) {
            sendDue();
            forgetClient("closed the connection after a job (close-after-job-ms)");
        }
        if (idleCloseDue(now)) {
            const bool reset = model_.config().closeIdleReset;
            forgetClient(reset ? "reset the idle connection (close-idle-ms, close-idle-reset)"
                               : "closed the idle connection (close-idle-ms)",
                         reset);
        }

        now = nowUs();
        const bool reading = readingNow(now);
        std::int64_t wake = std::min(nextControlCheck_, nextTimerUs(now));
        if (auto due = replies_.nextDue()) wake = std::min(wake, *due);
        std::int64_t waitUs = std::max<std::int64_t>(0, std::min<std::int64_t>(wake - now, 20000));
        timespec timeout{0, static_cast<long>(waitUs) * 1000L};

        // The kept slave fd is watched for nothing but a hang-up (reported regardless).
        pollfd fds[2];
        nfds_t nfds = 0;
        if (tcpPort_ && tcp_.stalled()) {
            // --tcp-vanish: nothing is read any more; the reset is due at its time.
            if (nowUs() / 1000 >= tcp_.resetAtMs()) {
                tcp_.resetClient();
                model_.reset();
                replies_.clear();
                logLine("reset the connection (--tcp-vanish)");
            }
        } else if (tcpPort_) {
            // The listener is watched only while no client is served: one at a time.
            // A printer that does not read still sees the client go.
            if (tcp_.hasClient()) fds[nfds++] = pollfd{tcp_.clientFd(), short(reading ? POLLIN : POLLRDHUP), 0};
            else if (tcp_.listening()) fds[nfds++] = pollfd{tcp_.listenFd(), POLLIN, 0};
        } else if (pty_.open()) {
            fds[nfds++] = pollfd{pty_.master, short(reading ? POLLIN : 0), 0};
            fds[nfds++] = pollfd{pty_.slave, 0, 0};
        }
        int r = ::ppoll(fds, nfds, &timeout, &waitMask);
        if (r < 0) {
            if (errno == EINTR) continue;
            logLine("ppoll: %s", std::strerror(errno));
            break;
        }
        if (r > 0 && tcpPort_) {
            if (tcp_.hasClient() && !reading) {
                // What it never read is dropped with the connection (the host sees a reset).
                if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR))
                    forgetClient("client closed the connection (not reading)");
                continue;
            }
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (tcp_.hasClient()) {
                readFromHost();
            } else if (tcp_.accept()) {
                acceptedUs_ = lastTrafficUs_ = nowUs();
                inJob_ = jobEnded_ = false;
                jobCloseUs_ = 0;
                stoppedAfterOpen_ = false;
                logLine("client connected");
            }
        } else if (r > 0 && pty_.open()) {
            if (fds[0].revents & POLLIN) readFromHost();
            if (pty_.open() && ((fds[1].revents & (POLLHUP | POLLERR)) ||
                                (fds[0].revents & (POLLHUP | POLLERR) && !(fds[0].revents & POLLIN))))
                recoverHangup();
        }
    }

    preview.reset();  // renders the receipt in progress
    if (tcpPort_) {
        tcp_.stop();
        logLine("stopped");
    } else {
        closePty(pty_);
        removeLink(link_);
        logLine("stopped, removed %s", link_.c_str());
    }
    if (recordFd_ >= 0) ::close(recordFd_);
    return 0;
}

// ---------------------------------------------------------------------------------
// Command line

int usageError(const std::string& message) {
    std::fprintf(stderr, "virtual_printer: %s\n(see virtual_printer --help)\n", message.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "render") == 0) return vp::renderCommand(argc - 1, argv + 1);
    std::string link, record, control, logPath;
    std::optional<std::string> tcpPort, tcpDrop, tcpVanish;
    vp::PreviewOptions preview;
    vp::PrinterConfig config = vp::PrinterConfig::defaults();
    LineRate lineRate;

    static const char* const kSettingOptions[] = {
        "status", "scenario", "serial-reply", "firmware-reply", "serial-text", "firmware-text",
        "reply-delay-ms", "status-delay-ms", "answer-gap-ms", "unsolicited", "unsolicited-ms",
        "asb-ms", "reading", "pause-every-ms", "pause-ms", "drop-every-ms", "close-idle-ms",
        "close-after-job-ms",
    };
    bool smallWindow = false;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) return usageError("unexpected argument '" + arg + "'");
        std::string name = arg.substr(2), value;
        bool inlineValue = false;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inlineValue = true;
        }
        if (name == "help") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (name == "silent") {
            if (inlineValue) return usageError("--silent takes no value");
            config.silent = true;
            continue;
        }
        if (name == "close-idle-reset") {
            if (inlineValue) return usageError("--close-idle-reset takes no value");
            config.closeIdleReset = true;
            continue;
        }
        if (name == "tcp-small-window") {
            if (inlineValue) return usageError("--tcp-small-window takes no value");
            smallWindow = true;
            continue;
        }
        auto takeValue = [&]() -> bool {
            if (inlineValue) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        bool isSetting = false;
        for (const char* s : kSettingOptions) isSetting |= name == s;
        if (isSetting || name == "link" || name == "record" || name == "control" ||
            name == "log" || name == "show-settings" || name == "rate" || name == "rate-mismatch" ||
            name == "tcp" || name == "tcp-drop" || name == "tcp-vanish" || name == "preview-dir" || name == "paper" ||
            name == "receipt-idle-ms") {
            if (!takeValue()) return usageError("--" + name + " needs a value");
        } else {
            return usageError("unknown option '" + arg + "'");
        }
        if (name == "show-settings") return showSettings(value.c_str());
        if (name == "link") link = value;
        else if (name == "record") record = value;
        else if (name == "control") control = value;
        else if (name == "log") logPath = value;
        else if (name == "rate") {
            char* end = nullptr;
            lineRate.rate = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || lineRate.rate <= 0 || std::to_string(lineRate.rate) != value)
                return usageError("--rate needs a rate in baud, got '" + value + "'");
        } else if (name == "rate-mismatch") {
            if (value != "silent" && value != "noise")
                return usageError("--rate-mismatch is silent or noise, got '" + value + "'");
            lineRate.noise = value == "noise";
        } else if (name == "tcp") {
            tcpPort = value;
        } else if (name == "tcp-drop") {
            tcpDrop = value;
        } else if (name == "tcp-vanish") {
            tcpVanish = value;
        } else if (name == "preview-dir") {
            preview.dir = value;
        } else if (name == "paper") {
            if (!(preview.paperWidth = vp::paperDots(value))) return usageError("--paper is 58 or 80");
        } else if (name == "receipt-idle-ms") {
            char* end = nullptr;
            long ms = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end || ms < 1 || ms > 3600000)
                return usageError("--receipt-idle-ms needs 1..3600000");
            preview.idleMs = static_cast<int>(ms);
        } else if (std::string error = vp::applySetting(config, name, value); !error.empty())
            return usageError(error);
    }
    std::optional<std::uint16_t> port;
    std::optional<std::size_t> dropAfter;
    const auto isNumber = [](const std::string& text, std::size_t maxDigits) {
        return !text.empty() && text.size() <= maxDigits &&
               text.find_first_not_of("0123456789") == std::string::npos;
    };
    if (tcpPort) {
        if (!isNumber(*tcpPort, 5) || std::stoul(*tcpPort) > 65535)
            return usageError("--tcp needs a port number 0-65535");
        port = static_cast<std::uint16_t>(std::stoul(*tcpPort));
        if (!link.empty()) return usageError("--tcp and --link exclude each other");
        if (lineRate.rate != 0) return usageError("--rate needs a pty line, not --tcp");
    }
    if (tcpDrop) {
        if (!port) return usageError("--tcp-drop needs --tcp");
        if (!isNumber(*tcpDrop, 12)) return usageError("--tcp-drop needs a byte count");
        dropAfter = static_cast<std::size_t>(std::stoull(*tcpDrop));
    }
    vp::TcpLine::Vanish vanish = vp::TcpLine::Vanish::Never;
    if (tcpVanish) {
        if (!port) return usageError("--tcp-vanish needs --tcp");
        if (*tcpVanish != "once" && *tcpVanish != "always") return usageError("--tcp-vanish is once or always");
        vanish = *tcpVanish == "once" ? vp::TcpLine::Vanish::Once : vp::TcpLine::Vanish::Always;
    }
    if (link.empty() && !port) return usageError("--link PATH or --tcp PORT is required");
    if (std::string error = vp::checkConfig(config); !error.empty()) return usageError(error);
    if (!port) {
        const std::pair<bool, const char*> networkOnly[] = {
            {smallWindow, "--tcp-small-window"},
            {config.dropEveryMs > 0, "--drop-every-ms"},
            {config.closeIdleMs > 0, "--close-idle-ms"},
            {config.closeAfterJobMs > 0, "--close-after-job-ms"},
        };
        for (const auto& [set, option] : networkOnly)
            if (set) return usageError(std::string(option) + " needs --tcp");
    }
    // A printer started to stop reading shuts its window soon, as a real one does.
    smallWindow |= config.reading != vp::PrinterConfig::Reading::Always || config.pauseEveryMs > 0;
    if (!link.empty()) {
        if (std::string what = notALink(link); !what.empty()) {
            std::fprintf(stderr, "virtual_printer: --link %s: exists and is %s; not replaced\n",
                         link.c_str(), what.c_str());
            return 2;
        }
    }

    // A test may close the pipe it read the ready line from; the printer carries on.
    ::signal(SIGPIPE, SIG_IGN);
    if (!logPath.empty()) {
        gLogFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (gLogFd < 0) {
            std::fprintf(stderr, "virtual_printer: cannot open log %s: %s\n", logPath.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    Printer printer(link, record, control, config, lineRate);
    if (port) printer.serveTcp(*port, dropAfter, vanish, smallWindow);
    if (!preview.dir.empty()) {
        std::string error;
        printer.preview = vp::PreviewWriter::start(
            preview, [](const std::string& line) { logLine("%s", line.c_str()); }, error);
        if (!printer.preview) {
            std::fprintf(stderr, "virtual_printer: previews: %s\n", error.c_str());
            return 1;
        }
    }
    return printer.run();
}
