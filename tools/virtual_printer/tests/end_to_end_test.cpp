// The real binary on a real pty: link, answers, record file, control file, unplug and
// replug, --show-settings, clean stop.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Four requests in one write, DLE EOT n for n = 1 to 4; each is answered by one byte.
const Bytes kStatusQuery{0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04};
const Bytes kSerialRequest{0x1D, 0x49, 0x44};
// 0x5F, eleven characters and a closing NUL: the 13 bytes the log line is checked for.
const Bytes kSerialDefault{0x5F, 'V', 'P', '2', '0', '2', '6', '-', '0', '0', '0', '1', 0x00};

// A file that does not exist reads as empty, so the polling loops may call this before the printer
// has created it.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The rename lets the printer see either the old content or the new, never a half-written file. A
// failed ASSERT ends only this function, not the test that called it.
void writeFileAtomically(const std::string& path, const std::string& content) {
    std::string tmp = path + ".writing";
    {
        // The inner scope closes the stream, and so flushes it, before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
}

// Reads until `count` bytes arrived or `timeoutMs` passed.
Bytes readFor(int fd, std::size_t count, int timeoutMs) {
    Bytes out;
    // One deadline for the whole call, so bytes trickling in cannot extend the wait.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        std::uint8_t buf[256];
        // Never takes more than was asked for; surplus bytes stay in the line, where a later read
        // can find them.
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - out.size()));
        // End of file, or the error a hung-up terminal gives, ends the read with what has arrived
        // so far.
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

void writeBytes(int fd, const Bytes& bytes) {
    // Expects a single write to take everything, which suits the few bytes these tests send.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Runs a program, returns its exit status and its stdout (stderr is discarded).
int runCommand(const std::vector<std::string>& args, std::string& out) {
    int pipeFd[2];
    if (::pipe(pipeFd) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFd[1], STDOUT_FILENO);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDERR_FILENO);
        ::close(pipeFd[0]);
        // execv wants a null-terminated array of non-const pointers, though it does not change the
        // strings. If it fails, the child leaves with 127 through _exit, which skips the test
        // process's own exit handlers and buffered output.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFd[1]);
    // The parent's write end had to be closed first: while it is open, the read below would never
    // see end of file.
    out.clear();
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipeFd[0], buf, sizeof buf)) > 0) out.append(buf, n);
    ::close(pipeFd[0]);
    // The output is drained before waiting, so a child with much to print cannot block on a full
    // pipe. A child ended by a signal gives -1.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test gets a printer process of its own and a temporary directory holding its link, record,
// control file and log. A test that stops the printer or closes the client itself must set pid_ or
// client_ to -1, or TearDown acts on it again.
class VirtualPrinter : public ::testing::Test {
protected:
    void SetUp() override {
        // An array rather than a pointer to a literal, because mkdtemp writes the final name into
        // it.
        char tmpl[] = "/tmp/vp-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        link_ = dir_ + "/printer";
        record_ = dir_ + "/printer.rec";
        control_ = dir_ + "/printer.ctl";
        log_ = dir_ + "/printer.log";
        start({});
    }

    void TearDown() override {
        if (client_ >= 0) ::close(client_);
        if (pid_ > 0) {
            // SIGTERM ends the printer cleanly: exit 0 and the link removed.
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            // lstat looks at the link itself. stat would also fail on a link whose terminal is
            // gone, and a leftover would go unnoticed.
            struct stat st {};
            EXPECT_NE(::lstat(link_.c_str(), &st), 0) << "link left behind";
        }
        if (stdout_ >= 0) ::close(stdout_);
        std::string rm = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(rm.c_str()), 0);
    }

    // Returns once the printer has printed its ready line, so the link exists by then and tests
    // can open it without polling.
    void start(const std::vector<std::string>& extra) {
        int pipeFd[2];
        ASSERT_EQ(::pipe(pipeFd), 0);
        std::vector<std::string> args{VIRTUAL_PRINTER_BINARY, "--link", link_, "--record",
                                      record_, "--control", control_, "--log", log_};
        // The extra options follow the defaults, so a test that passes --record or --control again
        // relies on the later one taking effect.
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::dup2(pipeFd[1], STDOUT_FILENO);
            ::close(pipeFd[0]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipeFd[1]);
        // With the parent's copy of the write end closed, a printer that dies early ends the read
        // below at once instead of after the timeout.
        stdout_ = pipeFd[0];
        std::string line;
        Bytes got;
        // Reads byte by byte to stop exactly at the newline. The five seconds apply to each byte,
        // not to the line.
        while ((got = readFor(stdout_, 1, 5000)).size() == 1 && got[0] != '\n')
            line.push_back(static_cast<char>(got[0]));
        const std::string prefix = "virtual_printer: ready " + link_ + " -> /dev/pts/";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << "first line: " << line;
        slave_ = line.substr(line.find("-> ") + 3);
        // readlink adds no terminator; the zeroed array, with one byte held back, supplies it.
        char target[256] = {};
        ASSERT_GT(::readlink(link_.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(slave_, target);
    }

    // Stops the printer and starts it again with `extra` options.
    void restart(const std::vector<std::string>& extra) {
        // The old process is waited for before the new one starts, so its removal of the link
        // cannot hit the link the new one makes.
        if (client_ >= 0) ::close(client_);
        client_ = -1;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::close(stdout_);
        start(extra);
    }

    // Writes the control file and waits until the printer acknowledged exactly it.
    void control(const std::string& content) {
        writeFileAtomically(control_, content);
        auto deadline = Clock::now() + std::chrono::seconds(5);
        // The ack repeats the accepted content, so equality shows that this very file was applied.
        // Sending the same content twice in a row would match the earlier ack at once and prove
        // nothing, so consecutive calls should differ.
        while (readFile(control_ + ".ack") != content) {
            ASSERT_LT(Clock::now(), deadline) << "no ack for: " << content
                                              << "; ack: " << readFile(control_ + ".ack");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // O_NOCTTY keeps the terminal from becoming the test's controlling one, where a hang-up could
    // send the test process SIGHUP.
    int openLink() { return ::open(link_.c_str(), O_RDWR | O_NOCTTY); }

    std::string dir_, link_, record_, control_, log_, slave_;
    pid_t pid_ = -1;
    int stdout_ = -1;
    int client_ = -1;
};

TEST_F(VirtualPrinter, AnswersRecordsAndSurvivesClientClose) {
    client_ = openLink();
    ASSERT_GE(client_, 0) << std::strerror(errno);

    // ESC @ and a short line: five bytes that are no request, matching "print data: 5 bytes" in
    // the log.
    const Bytes print = {0x1B, 0x40, 'H', 'i', '\n'};
    writeBytes(client_, print);
    writeBytes(client_, kStatusQuery);
    EXPECT_EQ(readFor(client_, 4, 2000), (Bytes{0x12, 0x12, 0x12, 0x12}));
    writeBytes(client_, kSerialRequest);
    EXPECT_EQ(readFor(client_, kSerialDefault.size(), 2000), kSerialDefault);
    // A pause of 100 ms with nothing read shows that print data and requests drew no further
    // answers.
    EXPECT_EQ(readFor(client_, 1, 100), Bytes{}) << "more than was asked for";

    // Closing the client's fd does not hang up the line: a new open is answered.
    ::close(client_);
    client_ = openLink();
    ASSERT_GE(client_, 0);
    // Cuts two requests apart: 10 | 04 02 completes a status request, and 1D 49 | 42 a GS I. The
    // pauses give the printer time to read each part by itself, so it has to remember the
    // beginning. The 'x' between them is plain print data.
    const Bytes split1{0x10}, split2{0x04, 0x02, 'x', 0x1D, 0x49};
    writeBytes(client_, split1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    writeBytes(client_, split2);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    writeBytes(client_, {0x42});  // GS I with unknown n: no answer
    writeBytes(client_, {0x10, 0x04, 0x04});
    // One answer for the split request n = 2 and one for n = 4.
    EXPECT_EQ(readFor(client_, 2, 1000), (Bytes{0x12, 0x12}));
    EXPECT_EQ(readFor(client_, 1, 100), Bytes{});

    // The record must hold every byte in the order sent, requests included, across both openings
    // of the link.
    const Bytes sent = cat({print, kStatusQuery, kSerialRequest, split1, split2, {0x42},
                            {0x10, 0x04, 0x04}});
    auto deadline = Clock::now() + std::chrono::seconds(2);
    std::string record;
    // The printer writes the record at its own pace. On a timeout the loop merely ends, and the
    // comparison below then shows what differs.
    while ((record = readFile(record_)).size() < sent.size() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Bytes(record.begin(), record.end()), sent);

    const std::string log = readFile(log_);
    for (const char* line : {"status request n=1 -> 0x12\n", "serial-number request -> 13 bytes\n",
                             "print data: 5 bytes\n", "GS I request n=0x42 -> no answer"})
        EXPECT_NE(log.find(std::string("virtual_printer: ") + line), std::string::npos)
            << line << " missing from log:\n" << log;
}

TEST_F(VirtualPrinter, ControlFileChangesAnswersAndUnplugs) {
    client_ = openLink();
    ASSERT_GE(client_, 0);

    // The serial reply is given in hex and sent as it is: 41424344 comes back as ABCD, without the
    // leading 0x5F and closing NUL of the default.
    control("scenario=paper-out\nserial-reply=41424344\n");
    writeBytes(client_, cat({kStatusQuery, kSerialRequest}));
    EXPECT_EQ(readFor(client_, 8, 2000), (Bytes{0x1A, 0x32, 0x12, 0x72, 'A', 'B', 'C', 'D'}));

    control("silent=1\n");
    writeBytes(client_, kStatusQuery);
    // Silence can only be shown by waiting; 150 ms is the time an unwanted answer has to turn up.
    EXPECT_EQ(readFor(client_, 1, 150), Bytes{});

    // Answers are held back by the delay, never sent early.
    control("reply-delay-ms=120\n");
    // Taken before the write, so the measured time cannot come out shorter than the printer's own
    // delay. That an answer is expected at all also shows that silent=1 from the previous file no
    // longer holds.
    auto sent = Clock::now();
    writeBytes(client_, {0x10, 0x04, 0x01});
    // Half the delay: nothing may have arrived yet.
    EXPECT_EQ(readFor(client_, 1, 60), Bytes{});
    EXPECT_EQ(readFor(client_, 1, 2000), Bytes{0x12});
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(120));

    // A bad file changes nothing and says why in the ack.
    writeFileAtomically(control_, "status=1,2\n");
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // control() would not do here, as it waits for the content to be repeated while a rejected
    // file is answered with an error line.
    while (readFile(control_ + ".ack").rfind("error=line 1: status", 0) != 0) {
        ASSERT_LT(Clock::now(), deadline) << readFile(control_ + ".ack");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Unplug: the link and the pts node go, the client's fd fails.
    control("plugged=0\n");
    struct stat st {};
    // lstat for the link itself, then stat for the terminal's node: both have to be gone.
    EXPECT_NE(::lstat(link_.c_str(), &st), 0);
    EXPECT_NE(::stat(slave_.c_str(), &st), 0) << slave_ << " still exists";
    EXPECT_LT(openLink(), 0);
    // The descriptor is still open, but the other end of its terminal is closed, so writing gives
    // EIO.
    EXPECT_LT(::write(client_, kStatusQuery.data(), kStatusQuery.size()), 0);
    EXPECT_EQ(errno, EIO);
    ::close(client_);
    client_ = -1;

    // Plug in again: same link, a working line with the command-line settings.
    control("plugged=1\n");
    // The link is read afresh because the new terminal may have another number; slave_ still names
    // the old one, so only the directory is compared.
    char target[256] = {};
    ASSERT_GT(::readlink(link_.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u);
    client_ = openLink();
    ASSERT_GE(client_, 0) << std::strerror(errno);
    writeBytes(client_, cat({kStatusQuery, kSerialRequest}));
    EXPECT_EQ(readFor(client_, 4 + kSerialDefault.size(), 2000),
              cat({{0x12, 0x12, 0x12, 0x12}, kSerialDefault}));

    const std::string log = readFile(log_);
    EXPECT_NE(log.find("virtual_printer: unplugged " + link_ + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("virtual_printer: plugged " + link_ + " -> /dev/pts/"), std::string::npos)
        << log;
}

// A hang-up kills every fd on the line, the printer's own included, and resets the line
// to cooked mode (echo on). The printer must notice, keep the line and make it raw again.
// A record file and a control answer that are FIFOs (or devices) are written into,
// never replaced by a regular file.
TEST_F(VirtualPrinter, RecordAndAnswerFifosAreWrittenIntoNotReplaced) {
    const std::string rec = dir_ + "/rec.fifo", ctl = dir_ + "/other.ctl";
    // The shell makes both FIFOs and starts a background `cat` on each before the printer runs.
    // The process ids go into a file so that the guard below can end them.
    ASSERT_EQ(std::system(("cd '" + dir_ + "' && mkfifo rec.fifo other.ctl.ack && "
                           "{ cat rec.fifo > rec.got 2>&1 & echo $! > readers; "
                           "cat other.ctl.ack > ack.got 2>&1 & echo $! >> readers; }").c_str()), 0);
    // A reader whose FIFO went away would wait for ever.
    struct Readers {
        std::string list;
        // Runs on a failed ASSERT too. Readers that have already finished make kill complain,
        // which is discarded.
        ~Readers() { std::system(("kill $(cat '" + list + "') 2> /dev/null").c_str()); }
    } readers{dir_ + "/readers"};
    // Held open for reading until the end, so that what the printer writes
    // waits in the FIFO for a `cat` the machine has not started yet.
    const int heldAck = ::open((dir_ + "/other.ctl.ack").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(heldAck, 0) << std::strerror(errno);
    struct Held {
        int fd;
        ~Held() { ::close(fd); }
    } held{heldAck};
    // Repeats two options that start() has already passed; the later values are the ones meant.
    restart({"--record", rec, "--control", ctl});
    client_ = openLink();
    ASSERT_GE(client_, 0);
    writeBytes(client_, {'h', 'i'});
    writeFileAtomically(ctl, "silent=1\n");
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // Looks at the copy made by `cat`, not at the FIFO: reading that here would take bytes away
    // from its reader or block.
    while (readFile(dir_ + "/ack.got") != "silent=1\n") {
        ASSERT_LT(Clock::now(), deadline) << "ack: " << readFile(dir_ + "/ack.got");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(client_);
    client_ = -1;
    ::kill(pid_, SIGTERM);  // closes the record: its reader ends
    ::waitpid(pid_, nullptr, 0);
    // The printer has been stopped and waited for here, so TearDown must not signal or await that
    // process id again.
    pid_ = -1;
    deadline = Clock::now() + std::chrono::seconds(5);
    while (readFile(dir_ + "/rec.got") != "hi") {
        ASSERT_LT(Clock::now(), deadline) << "record: " << readFile(dir_ + "/rec.got");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    struct stat st {};
    // Had the printer renamed a new file over the path, lstat would now report a regular one.
    ASSERT_EQ(::lstat(rec.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(::lstat((ctl + ".ack").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The answer file is written under a name nobody can guess, then renamed: a link
// planted where it once was written (FILE.ack.tmp) keeps its target as it was.
TEST_F(VirtualPrinter, AnswerFileNeverFollowsAPlantedLink) {
    const std::string victim = dir_ + "/victim";
    { std::ofstream(victim) << "keep me\n"; }
    // Planted before the first control file is written, so the link is in place when the answer is
    // made.
    ASSERT_EQ(::symlink(victim.c_str(), (control_ + ".ack.tmp").c_str()), 0);
    control("silent=1\n");
    EXPECT_EQ(readFile(victim), "keep me\n");
    struct stat st {};
    // lstat rather than stat, so an answer that was itself a link would be seen as one and fail
    // the check.
    ASSERT_EQ(::lstat((control_ + ".ack").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(control_ + ".ack"), "silent=1\n");
}

TEST_F(VirtualPrinter, RecoversFromAHangup) {
    int fd = openLink();
    ASSERT_GE(fd, 0);
    // The ioctl needs a privilege that test machines often withhold, so a refusal skips the test
    // instead of failing it.
    if (::ioctl(fd, TIOCVHANGUP) != 0) {
        ::close(fd);
        GTEST_SKIP() << "TIOCVHANGUP not permitted here: " << std::strerror(errno);
    }
    ::close(fd);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // Opens the link again only after the printer has logged the hang-up, so the new descriptor
    // does not belong to the line's earlier state.
    while (readFile(log_).find("line hung up") == std::string::npos) {
        ASSERT_LT(Clock::now(), deadline) << readFile(log_);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    client_ = openLink();
    ASSERT_GE(client_, 0);
    writeBytes(client_, cat({kStatusQuery, kSerialRequest}));
    EXPECT_EQ(readFor(client_, 4 + kSerialDefault.size(), 2000),
              cat({{0x12, 0x12, 0x12, 0x12}, kSerialDefault}));
    // Only requests were sent, so print data in the log could only be the printer's own answers,
    // echoed back to it by a line still in cooked mode.
    EXPECT_EQ(readFile(log_).find("print data"), std::string::npos) << "answers echoed back";
}

TEST_F(VirtualPrinter, ShowSettingsReadsWhatAClientSet) {
    std::string out;
    EXPECT_EQ(runCommand({VIRTUAL_PRINTER_BINARY, "--show-settings", link_}, out), 0);
    // The state before any client has changed it: 9600 baud, 8 data bits, no parity, one stop bit,
    // no flow control.
    EXPECT_EQ(out, "speed=9600 csize=8 parenb=0 parodd=0 cstopb=0 crtscts=0 ixon=0 ixoff=0\n");

    client_ = openLink();
    ASSERT_GE(client_, 0);
    termios tio{};
    // Starts from the current settings and changes just some, so the unchanged fields in the
    // second output must stay as before.
    ASSERT_EQ(::tcgetattr(client_, &tio), 0);
    ::cfsetispeed(&tio, B19200);
    ::cfsetospeed(&tio, B19200);
    tio.c_cflag |= CSTOPB | CRTSCTS;
    tio.c_iflag |= IXON | IXOFF;
    ASSERT_EQ(::tcsetattr(client_, TCSANOW, &tio), 0);
    EXPECT_EQ(runCommand({VIRTUAL_PRINTER_BINARY, "--show-settings", link_}, out), 0);
    EXPECT_EQ(out, "speed=19200 csize=8 parenb=0 parodd=0 cstopb=1 crtscts=1 ixon=1 ixoff=1\n");

    // A path that does not exist is a failure at run time, exit 1, unlike the usage errors with
    // exit 2; stdout stays empty so a script cannot mistake anything for settings.
    EXPECT_EQ(runCommand({VIRTUAL_PRINTER_BINARY, "--show-settings", dir_ + "/nothing"}, out), 1);
    EXPECT_EQ(out, "");
}

// --rate: answers only at the client's rate; a wrong one gets nothing, or
// noise that no status byte looks like.
TEST_F(VirtualPrinter, AnswersOnlyAtItsRate) {
    for (const char* mismatch : {"silent", "noise"}) {
        SCOPED_TRACE(mismatch);
        // Closes the client of the previous round too, so each mode starts with a new printer and
        // a new line.
        restart({"--rate", "38400", "--rate-mismatch", mismatch});
        client_ = openLink();
        ASSERT_GE(client_, 0);
        writeBytes(client_, kStatusQuery);  // the line starts at 9600
        const Bytes wrong = readFor(client_, 4, 300);
        if (std::string(mismatch) == "silent") {
            EXPECT_EQ(wrong, Bytes{});
        } else {
            ASSERT_FALSE(wrong.empty());
            // The mask picks bits 7, 4, 1 and 0, which in a status byte are 0, 1, 1 and 0. The
            // replies 0x12, 0x1A, 0x32 and 0x72 used above all give 0x12 under it, so noise must
            // give something else.
            for (std::uint8_t b : wrong) EXPECT_NE(b & 0x93, 0x12) << "plausible noise byte " << int(b);
        }
        termios tio{};
        ASSERT_EQ(::tcgetattr(client_, &tio), 0);
        ::cfsetispeed(&tio, B38400);
        ::cfsetospeed(&tio, B38400);
        // The new speed has to be in place before the next request. The flush that follows drops
        // noise not yet read, which would otherwise be counted among the four answer bytes.
        ASSERT_EQ(::tcsetattr(client_, TCSANOW, &tio), 0);
        ::tcflush(client_, TCIFLUSH);
        writeBytes(client_, kStatusQuery);
        EXPECT_EQ(readFor(client_, 4, 2000), (Bytes{0x12, 0x12, 0x12, 0x12}));
    }
}

// Late answers on a pty, as with --tcp: the request is read and recorded at once, the
// answers leave late. status-delay-ms: every status answer N ms after its request (the
// four together, the serial reply behind them); reply-delay-ms: one request at a time,
// each answer N ms after the previous one.
TEST_F(VirtualPrinter, LateAnswersOnAPty) {
    const Bytes data{'a', 'b', 'c'};
    const struct {
        std::vector<std::string> options;
        Bytes sent;
        Bytes answers;
        std::vector<long> earliestMs;  // per answer byte
        long lastBeforeMs;             // the last answer byte arrives before this
    } rows[] = {
        {{"--status-delay-ms", "150"}, cat({data, kStatusQuery, kSerialRequest}),
         cat({{0x12, 0x12, 0x12, 0x12}, kSerialDefault}), std::vector<long>(4 + kSerialDefault.size(), 150), 450},
        {{"--reply-delay-ms", "60"}, cat({data, kStatusQuery}), {0x12, 0x12, 0x12, 0x12}, {60, 120, 180, 240}, 600},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.options[0]);
        restart(row.options);
        client_ = openLink();
        ASSERT_GE(client_, 0);
        const std::size_t before = readFile(record_).size();  // the record file is appended to
        const auto t0 = Clock::now();
        writeBytes(client_, row.sent);
        std::vector<long> at;
        Bytes got;
        bool recordedAt = false;
        long recordedMs = -1;
        while (got.size() < row.answers.size() && Clock::now() - t0 < std::chrono::seconds(2)) {
            if (!recordedAt && readFile(record_).size() >= before + row.sent.size()) {
                recordedAt = true;
                recordedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
            }
            const Bytes one = readFor(client_, 1, 5);
            if (one.empty()) continue;
            got.push_back(one[0]);
            at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
        }
        EXPECT_EQ(got, row.answers);
        EXPECT_EQ(readFile(record_).substr(before), std::string(row.sent.begin(), row.sent.end()));
        EXPECT_TRUE(recordedAt && recordedMs < 120) << "the request was not read at once: " << recordedMs << " ms";
        for (std::size_t i = 0; i < at.size() && i < row.earliestMs.size(); ++i)
            EXPECT_GE(at[i], row.earliestMs[i]) << "answer byte " << i << " early";
        if (!at.empty()) {
            EXPECT_LT(at.back(), row.lastBeforeMs);
        }
    }
}

// The seeded printer on a pty: each plug is a connection of its own, which the printer
// never ends itself, and every answered request is decided in the log. A seed from the
// control file draws again for the plug in progress.
TEST_F(VirtualPrinter, SeededOnAPty) {
    restart({"--seed", "9"});
    const auto awaitLog = [this](const std::string& text) {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (readFile(log_).find(text) == std::string::npos) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    };
    for (int plug = 1; plug <= 3; ++plug) {
        SCOPED_TRACE(plug);
        const std::string connection = "virtual_printer: seed 9: connection " + std::to_string(plug);
        EXPECT_TRUE(awaitLog(connection + ": no end\n")) << readFile(log_);
        if (client_ >= 0) ::close(client_);
        client_ = openLink();
        ASSERT_GE(client_, 0);
        writeBytes(client_, kStatusQuery);
        EXPECT_TRUE(awaitLog(connection + " request 4 (status n=4): ")) << readFile(log_);
        control("plugged=0\n");
        control("plugged=1\n");
    }
    control("seed=4\n");
    EXPECT_TRUE(awaitLog("virtual_printer: seed 4: connection 4: no end\n")) << readFile(log_);
}

// A slow printer (read-every-ms, read-bytes), from the command line or the control file:
// at most its block a read, and no faster than a block a period, so the pty fills and a
// writer meets a full line; what the line held still all arrives.
TEST_F(VirtualPrinter, ASlowPrinterFillsItsLineAndReadsItInBlocks) {
    constexpr std::size_t kBlock = 1000;
    constexpr long kEveryMs = 50;
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string control;
    } rows[] = {
        {"command line", {"--read-every-ms", "50", "--read-bytes", "1000"}, ""},
        {"control file", {}, "read-every-ms=50\nread-bytes=1000\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        restart(row.options);
        if (!row.control.empty()) control(row.control);
        client_ = ::open(link_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(client_, 0);
        const std::size_t before = readFile(record_).size();  // the record file is appended to
        // Print data only ('x'), so each read is one "print data" line of the log.
        const Bytes chunk(4096, 'x');
        std::size_t sent = 0;
        bool full = false;
        for (auto deadline = Clock::now() + std::chrono::seconds(2); !full && Clock::now() < deadline;) {
            const ssize_t n = ::write(client_, chunk.data(), chunk.size());
            if (n > 0) sent += static_cast<std::size_t>(n);
            full = n < 0 && errno == EAGAIN;
        }
        ASSERT_TRUE(full) << "the line took " << sent << " bytes in 2 s without filling";
        // Read in a window: no more than a block a period (and one at its start).
        const std::size_t start = readFile(record_).size();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::size_t inWindow = readFile(record_).size() - start;
        EXPECT_LE(inWindow, kBlock * (500 / kEveryMs + 1));
        EXPECT_GT(inWindow, 0u) << "the printer stopped reading";
        // All of it arrives.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (readFile(record_).size() < before + sent && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(readFile(record_).size(), before + sent);
        std::istringstream log(readFile(log_));
        std::size_t reads = 0;
        for (std::string line; std::getline(log, line);) {
            std::size_t bytes = 0;
            if (std::sscanf(line.c_str(), "virtual_printer: print data: %zu bytes", &bytes) != 1) continue;
            ++reads;
            EXPECT_LE(bytes, kBlock) << line;
        }
        EXPECT_GE(reads, sent / kBlock) << "reads of the line";
        ::close(client_);
        client_ = -1;
    }
}

// --link replaces only a symlink (one a previous run left, or its own on a replug):
// anything else at the path is somebody's and stays as it was.
TEST(VirtualPrinterCli, LinkReplacesOnlyASymlink) {
    char tmpl[] = "/tmp/vp-link-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, path = dir + "/p";
    const std::string binary = VIRTUAL_PRINTER_BINARY;
    // One case: what lies at the path, how the run should end and what must hold afterwards.
    struct Row {
        const char* name;
        std::string make;   // shell: what is at the path beforehand
        int exit;           // timeout's 124: it ran until stopped
        std::string what;   // in "exists and is ...; not replaced", empty when it started
        std::string after;  // shell test that holds afterwards
    };
    // Refusals exit with 2. A dangling symlink is replaced and the printer runs until timeout
    // stops it, after which the path must be empty; -e follows links, so -L is needed as well to
    // show that no dangling one remains.
    const std::vector<Row> rows = {
        {"a regular file", "echo important > p", 2, "a regular file", "test \"$(cat p)\" = important"},
        {"a directory", "mkdir p && touch p/keep", 2, "a directory", "test -f p/keep"},
        {"a FIFO", "mkfifo p", 2, "a FIFO", "test -p p"},
        {"a stale symlink", "ln -s /nowhere p", 124, "", "! test -e p && ! test -L p"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears what the previous row left, then runs for at most one second, so a printer that
        // starts cannot hold up the test.
        const std::string run = "cd '" + dir + "' && rm -rf p err && " + row.make + " && timeout 1 '" + binary +
                                "' --link '" + path + "' > /dev/null 2> err";
        // system() returns a wait status, from which the exit code still has to be extracted.
        const int status = std::system(run.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), row.exit);
        std::ifstream in(dir + "/err");
        std::stringstream err;
        err << in.rdbuf();
        // All of stderr is compared, so a printer that starts must write nothing there.
        EXPECT_EQ(err.str(), row.what.empty() ? ""
                                              : "virtual_printer: --link " + path + ": exists and is " + row.what +
                                                    "; not replaced\n");
        EXPECT_EQ(std::system(("cd '" + dir + "' && { " + row.after + "; }").c_str()), 0) << row.after;
    }
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(VirtualPrinterCli, UsageErrors) {
    std::string out;
    for (std::vector<std::string> args : {
             std::vector<std::string>{"--scenario", "well"},  // no --link
             {"--link", "/tmp/x", "--status", "12,12"},
             {"--link", "/tmp/x", "--bogus"},
             {"--link"},
             {"--link", "/tmp/x", "--rate", "fast"},
             {"--link", "/tmp/x", "--rate", "9600", "--rate-mismatch", "loud"},
             {"--tcp", "0", "--reading", "sometimes"},
             {"--tcp", "0", "--pause-ms", "100"},
             {"--tcp", "0", "--pause-every-ms", "100", "--pause-ms", "100"},
             {"--tcp", "0", "--unsolicited", ""},
             {"--link", "/tmp/x", "--drop-every-ms", "100"},
             {"--link", "/tmp/x", "--tcp-small-window"},
             {"--link", "/tmp/x", "--close-idle-ms", "100"},
             {"--link", "/tmp/x", "--close-after-job-ms", "100"},
             {"--tcp", "0", "--close-idle-reset"},
             {"--tcp", "0", "--close-idle-ms", "100", "--close-idle-reset=1"},
             {"--tcp", "0", "--seed", "18446744073709551616"},
             {"--tcp", "0", "--seed", "-1"},
             {"--tcp", "0", "--seed"},
             {"--link", "/tmp/x", "--read-every-ms", "50"},
             {"--link", "/tmp/x", "--read-bytes", "1000"},
             {"--link", "/tmp/x", "--read-every-ms", "50", "--read-bytes", "4097"},
             {"--link", "/tmp/x", "--read-every-ms", "50", "--read-bytes", "-1"},
             {"--link", "/tmp/x", "--read-every-ms", "fast", "--read-bytes", "1000"},
         }) {
        args.insert(args.begin(), VIRTUAL_PRINTER_BINARY);
        EXPECT_EQ(runCommand(args, out), 2) << args[1] << " " << args.back();
    }
    EXPECT_EQ(runCommand({VIRTUAL_PRINTER_BINARY, "--help"}, out), 0);
    for (const char* flag : {"--link", "--record", "--status", "--scenario", "--serial-reply",
                             "--firmware-reply", "--serial-text", "--firmware-text", "--silent",
                             "--reply-delay-ms", "--control", "--log", "--show-settings", "--rate",
                             "--rate-mismatch", "--tcp-drop", "--tcp-vanish", "--tcp-small-window",
                             "--status-delay-ms", "--answer-gap-ms", "--unsolicited-ms", "--unsolicited",
                             "--asb-ms", "--reading", "--pause-every-ms", "--pause-ms", "--drop-every-ms",
                             "--close-idle-ms", "--close-idle-reset", "--close-after-job-ms", "--seed",
                             "--read-every-ms", "--read-bytes"})
        EXPECT_NE(out.find(flag), std::string::npos) << flag;
}

}  // namespace
