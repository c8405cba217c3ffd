/*
 * Holds the whole --help text as one constant array, with no code that runs. The build does not
 * tie the text to the behaviour it describes, so a change elsewhere needs a matching edit here.
 * Examples are the 576 and 384 dots of paperDots, the render usage line and 64 MiB limit in
 * preview.cpp, and the open flags and output line of showSettings. Including the header matters: a
 * const array at namespace scope is private to its file unless an extern declaration comes first,
 * and users of kHelpText would then fail to link.
 */
#include "help_text.h"

namespace vp {

// A raw string that ends only at the closing parenthesis followed by help and a quote, so quotes
// and backslashes inside stand for themselves: the \n in the printf example is printed as two
// characters. A source comment placed inside would be printed as help. The text contains percent
// signs, as in "none (55%)", so it must be printed as data and not as a printf format. Its
// examples depend on each other: the default serial reply is 1 + 11 + 1 = 13 bytes and the
// firmware reply 1 + 9 + 1 = 11, the sizes shown in the sample log lines.
const char kHelpText[] = R"help(Usage:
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
  --reply-stall-ms N       each identity reply's last two bytes (its last text byte and its
                           NUL) leave N ms after the rest, as from firmware that pauses
                           before it ends a reply; on a pty and with --tcp alike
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
  --read-every-ms N        with --read-bytes M (1..4096): a slow printer, that reads at
  --read-bytes M           most M bytes at a time, each read at least N ms after the one
                           before (some M bytes every N ms while the host sends). What it
                           has not read waits in the line: a pty's fills, and the host's
                           writes find room only as the printer reads, a block at a time,
                           as on a slow printer's line; with --tcp the receive window
                           shuts once the buffer is full (soon with --tcp-small-window).
                           Between reads the line is not watched: a client that closes
                           meanwhile has its bytes read first. On a pty and with --tcp alike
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
  --seed N                 the seeded printer (N: 0 to 18446744073709551615): its
                           misbehaviour is drawn from N, per connection and per answered
                           request, and is the same for the same N and the same bytes
                           from the host however they were cut into writes (see Seeded
                           printer below)
Never answering status requests, answering only some of them, and answering with bytes
of another shape are --status settings: -,-,-,- (identity requests are still answered),
-,12,-,12 (only n=2 and n=4), 00,FF,00,FF.

Seeded printer (--seed N, control key seed): connections count from 1 (each TCP client,
or each plug of the pty), requests (DLE EOT n, GS I n) from 1 on each connection. Each
connection draws, before its first byte:
  an end (with --tcp only): none (55%), or after byte K (1..4096, counted on the
    connection) a drop (15%: orderly close, the answers due sent first; bytes the
    host sent after byte K are unread, so its stack may see a reset), a reset (15%:
    RST, the answers waiting dropped) or an idle close (15%: from byte K on, closed
    once no byte went either way for 200..2000 ms)
  a pause (30%): after byte K (1..4096) reading stops for 100..2000 ms
Each answered request draws:
  a delay after its request: 0 (55%), 1..200 ms (25%), 201..1000 (12%), 1001..3000 (8%);
    answers keep their order (with --status-delay-ms and --reply-delay-ms on top)
  a shape: as asked (88%), another shape (4%: a status byte with bit 7 set and bit 4
    clear, 0x12 -> 0x82; an identity reply without its 5F ... 00 frame), missing (4%),
    doubled (4%)
  a delivery: whole (80%), split (10%: each byte in a write of its own, 10 ms apart),
    merged (10%: in one write with the answer before it, at that one's time)
  an automatic status group, 10 00 00 00, just before it (5%)
The printer reads exactly up to a drawn byte, however the host's bytes came. Every
decision is one log line, before it acts:
  virtual_printer: seed 7: connection 2: drop after byte 1534
  virtual_printer: seed 7: connection 2: reading pauses after byte 612 for 900 ms
  virtual_printer: seed 7: connection 2 request 5 (status n=1): 1361 ms late, doubled
  virtual_printer: seed 7: connection 2 request 6 (firmware): as asked
and what it does then: "reading paused after byte 612 for 900 ms (seed)", "dropped the
connection after byte 1534 (seed)", "reset the connection after byte K (seed)", "closes
the connection once idle M ms (seed)", "closed the idle connection (seed)". A seed set
in the control file draws again for the connection in progress (its bytes still counted
from its start).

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
status-delay-ms, answer-gap-ms, reply-stall-ms, unsolicited, unsolicited-ms, asb-ms, reading,
pause-every-ms, pause-ms, read-every-ms, read-bytes, drop-every-ms, close-idle-ms,
close-idle-reset (0|1), close-after-job-ms, seed, plus plugged (0|1). A new unsolicited-ms,
asb-ms or read-every-ms period counts from the reading; reading=0 or after-open set here leaves the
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
  virtual_printer --link /tmp/printer --read-every-ms 400 --read-bytes 1024
  virtual_printer --tcp 0 --seed 7 --log /tmp/printer.log

Exit status: 0 after SIGTERM/SIGINT or --show-settings success, 1 on a run-time failure
(pty, link, files), 2 on a usage error.
)help";

}  // namespace vp
