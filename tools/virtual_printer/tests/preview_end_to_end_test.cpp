// The previews through the real binary: --preview-dir on a live pty (receipts ended by a
// cut, by silence and by the stop; commands split across writes; answers unchanged),
// and `virtual_printer render` on a recorded file.

#include <gtest/gtest.h>
#include <png.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs the printer binary as a separate process and judges it by what can be seen from outside:
// answer bytes on the link, files, the log, standard output and exit codes. A test on the fixture
// must call start() before it sends anything, since that spawns the process, waits for its ready
// line and opens the link; stop() ends the process and hands back its exit code. The render tests
// use no fixture: they write a byte file, run the command through the shell and compare the
// results. Expected texts and picture sizes are exact, so a change of layout, wording or line
// height fails here.
extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Has to be an absolute path: the scripts of the render table change into the temp folder before
// they run it.
const std::string kBinary = VIRTUAL_PRINTER_BINARY;

// A missing file reads as an empty string, which the render table uses to expect "no such file"
// and file contents with one comparison.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Waits up to `limit` for a file to appear.
bool waitFor(const std::string& path, std::chrono::milliseconds limit = 5000ms) {
    // The steady clock keeps the limit right when the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The -1 defaults stand for "no readable PNG", so a size check on a missing or broken picture
// fails instead of passing by chance.
struct PngSize {
    int width = -1, height = -1;
};

// Reads only the PNG header through libpng's simplified API. The pixels are never fetched, so the
// image has to be freed by hand after a successful begin.
PngSize pngSize(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    PngSize size;
    if (png_image_begin_read_from_file(&image, path.c_str())) {
        size.width = static_cast<int>(image.width);
        size.height = static_cast<int>(image.height);
        png_image_free(&image);
    }
    return size;
}

// A short write counts as a failure. The ASSERT leaves only this helper, not the test that called
// it, so the test runs on to its next check.
void send(int fd, const Bytes& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

void send(int fd, const std::string& s) { send(fd, Bytes(s.begin(), s.end())); }

// Returns early with fewer than `count` bytes once 3 seconds are over; callers compare the result,
// so a silent printer shows as a mismatch and not as a hang.
Bytes receive(int fd, std::size_t count) {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop look at its deadline even when no byte ever
        // comes.
        if (::poll(&p, 1, 100) != 1) continue;
        std::uint8_t buf[64];
        // Never asks for more than is still missing, so bytes beyond `count` stay in the pty for
        // the next call.
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - out.size()));
        if (n > 0) out.insert(out.end(), buf, buf + n);
    }
    return out;
}

class Previews : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vp-pv-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        previews_ = dir_ + "/previews";
    }
    // Also runs after a failed ASSERT, so the process is stopped here even when the test never
    // reached its own stop().
    void TearDown() override {
        if (client_ >= 0) ::close(client_);
        stop();
        EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }

    // Starts the printer with --preview-dir and the given options; opens the link.
    void start(std::vector<std::string> options) {
        std::vector<std::string> args{kBinary, "--link", dir_ + "/p", "--log", dir_ + "/log",
                                      "--preview-dir", previews_};
        args.insert(args.end(), options.begin(), options.end());
        // argv points into the strings of `args`, so `args` must not change between here and the
        // spawn.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The child's standard output becomes this pipe. The parent closes its own write end after
        // the spawn: otherwise a child that died before its ready line would never give end of
        // file, and the read loop below would block for good.
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        ASSERT_EQ(::posix_spawn(&pid_, kBinary.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // Read byte by byte up to the newline or the end of file. An early exit leaves `ready`
        // short, and the check below then prints it together with the log.
        std::string ready;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') ready.push_back(c);
        ::close(out[0]);
        ASSERT_EQ(ready.rfind("virtual_printer: ready", 0), 0u) << ready << slurp(dir_ + "/log");
        // The link is opened only after the ready line. O_NOCTTY keeps the pty from becoming the
        // test's controlling terminal.
        client_ = ::open((dir_ + "/p").c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(client_, 0);
    }

    // Returns the exit code, or -1 when no process is running or a signal killed it. A result of 0
    // thus proves that the printer handled SIGTERM and left in an orderly way.
    int stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Makes a second call harmless: TearDown calls stop() again after tests that did so
        // themselves, and must not signal a pid that may by then belong to another process.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string receipt(int n, const char* ext) const {
        return previews_ + "/receipt-" + std::to_string(n) + "." + ext;
    }

    std::string dir_, previews_;
    pid_t pid_ = -1;
    int client_ = -1;
};

// Four real-time status requests, DLE EOT with n from 1 to 4. Each draws one byte, so one send of
// this is matched by receive(client_, 4).
const Bytes kStatusQuery{0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04};

TEST_F(Previews, EachReceiptGetsTextAndPicture) {
    start({"--paper", "58", "--receipt-idle-ms", "300"});
    // A receipt with a 16x2 image, written in pieces that split commands, with the status
    // query between them: the answers come as without previews.
    send(client_, kStatusQuery);
    // ESC a without its parameter: the 0x01 that selects centring comes only in the send after the
    // answers are read, so the printer has to keep the half command.
    send(client_, Bytes{0x1B, 0x61});
    EXPECT_EQ(receive(client_, 4), (Bytes{0x12, 0x12, 0x12, 0x12}));
    send(client_, Bytes{0x01, 0x1B, 0x45, 0x01});
    send(client_, "SHOP\n");
    // Bold off, then GS v 0 with mode 0, a width of 2 bytes and the low byte of the height, 2. The
    // high byte follows in the next send, then 2 x 2 = 4 data bytes: FF 00 and 81 18.
    send(client_, Bytes{0x1B, 0x45, 0x00, 0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x02});
    std::this_thread::sleep_for(50ms);  // the raster header's last byte comes later
    send(client_, Bytes{0x00, 0xFF, 0x00});
    send(client_, Bytes{0x81, 0x18});
    send(client_, kStatusQuery);
    EXPECT_EQ(receive(client_, 4), (Bytes{0x12, 0x12, 0x12, 0x12}));
    send(client_, Bytes{0x1B, 0x61, 0x00});
    send(client_, "tea 1.10\n");
    send(client_, Bytes{0x1D, 0x56, 0x42, 0x00});
    ASSERT_TRUE(waitFor(receipt(1, "txt")));
    // The PNG is written first, so it is there once the text is.
    ASSERT_TRUE(exists(receipt(1, "png")));
    // A 384-dot line holds 32 characters. SHOP is centred by its own four, (32 - 4) / 2 = 14
    // spaces, with the asterisks for bold not counted. The image box is 19 wide, so it gets (32 -
    // 19) / 2 = 6 after rounding down. The tea line is back at the left.
    EXPECT_EQ(slurp(receipt(1, "txt")),
              std::string(14, ' ') + "*SHOP*\n"
              "      +-----------------+\n"
              "      | image 16x2 dots |\n"
              "      +-----------------+\n"
              "tea 1.10\n"
              "-- cut --\n");
    PngSize size = pngSize(receipt(1, "png"));
    EXPECT_EQ(size.width, 384);
    // Two text lines of 30 dots each with the 2 image rows between them.
    EXPECT_EQ(size.height, 30 + 2 + 30);

    // No cut: the receipt ends after the idle time.
    auto sent = std::chrono::steady_clock::now();
    send(client_, "no cut\n");
    ASSERT_TRUE(waitFor(receipt(2, "txt")));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
    EXPECT_EQ(slurp(receipt(2, "txt")), "no cut\n");
    EXPECT_EQ(stop(), 0);
    // The log is read after stop(), when the process can no longer add to it.
    const std::string log = slurp(dir_ + "/log");
    EXPECT_NE(log.find("preview: " + previews_ + "/receipt-1.txt, " + previews_ + "/receipt-1.png (384x62 dots, cut)"),
              std::string::npos) << log;
    // Neither the idle time after the cut nor the stop with nothing pending may produce an empty
    // receipt.
    EXPECT_FALSE(exists(receipt(3, "txt")));
}

TEST_F(Previews, StoppingWritesTheReceiptInProgressAndNumberingGoesOn) {
    ASSERT_EQ(::mkdir(previews_.c_str(), 0755), 0);
    // The highest number already in the folder is 7, so the next receipt has to be 8. The
    // temporary stream closes at the end of the statement, before the printer starts.
    std::ofstream(previews_ + "/receipt-7.txt") << "an earlier run\n";
    // Ten minutes of idle time, so only the stop can end this receipt.
    start({"--receipt-idle-ms", "600000"});
    send(client_, "unfinished\n");
    send(client_, kStatusQuery);
    EXPECT_EQ(receive(client_, 4).size(), 4u);  // the printer has read the text
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(slurp(receipt(8, "txt")), "unfinished\n");
    // Without --paper the picture is 576 dots wide.
    EXPECT_EQ(pngSize(receipt(8, "png")).width, 576);
    EXPECT_EQ(slurp(receipt(7, "txt")), "an earlier run\n");
}

// A link planted, while the printer runs, under the name the next preview was once
// written through (receipt-N.png.tmp) is neither followed nor replaced: its target
// keeps its bytes.
TEST_F(Previews, PlantedLinksAtTheTemporaryNamesAreNotFollowed) {
    // This test does not create the previews folder. The links below can be made only because the
    // printer has created it by the time start() returns.
    start({});
    const std::string victim = dir_ + "/victim";
    std::ofstream(victim) << "keep me\n";
    for (const char* ext : {"png", "txt"})
        ASSERT_EQ(::symlink(victim.c_str(), (receipt(1, ext) + ".tmp").c_str()), 0);
    send(client_, "linked\n");
    send(client_, Bytes{0x1D, 0x56, 0x42, 0x00});
    ASSERT_TRUE(waitFor(receipt(1, "txt")));
    EXPECT_EQ(slurp(receipt(1, "txt")), "linked\n-- cut --\n");
    EXPECT_EQ(pngSize(receipt(1, "png")).width, 576);
    EXPECT_EQ(slurp(victim), "keep me\n");
    // lstat looks at the name itself; stat would follow a link and report its target as a regular
    // file.
    struct stat st {};
    for (const char* ext : {"png", "txt"}) {
        ASSERT_EQ(::lstat(receipt(1, ext).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << ext;
        ASSERT_EQ(::lstat((receipt(1, ext) + ".tmp").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << ext;
    }
}

// One recorded job with two receipts goes to files, then to standard output, followed by calls
// that must fail with the exit code for their kind of error.
TEST(RenderCommand, RendersARecordedFile) {
    char tmpl[] = "/tmp/vp-render-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        // The inner block closes the file, so all its bytes are on disk before the command reads
        // it.
        std::ofstream job(dir + "/job.bin", std::ios::binary);
        // Zero bytes are streamed as single characters, because a C string would end at them. The
        // literal is split after \x1b because the "a" would otherwise be read as a further hex
        // digit. The bytes are: one, cut, align right, two, then GS ( L with a length of 1 and its
        // one byte.
        job << "one\n\x1dV" << '\0' << "\x1b" "a" "\x02" "two\n\x1d(L\x01" << '\0' << "x";
    }
    auto run = [&](const std::string& args) {
        return WEXITSTATUS(std::system((kBinary + " render " + args + " > '" + dir + "/out' 2>&1").c_str()));
    };
    ASSERT_EQ(run("'" + dir + "/job.bin' --txt '" + dir + "/r.txt' --png '" + dir + "/r.png'"), 0);
    // One text holds both receipts. Right alignment on 48 columns puts 48 - 3 = 45 spaces before
    // "two"; the run with --paper 58 below has 32 columns and so 29.
    EXPECT_EQ(slurp(dir + "/r.txt"), "one\n-- cut --\n" + std::string(45, ' ') + "two\nnot shown: GS ( L \u00D71\n");
    // Each receipt has a picture of its own: the first takes the given name, the second gets -2
    // before the extension.
    EXPECT_EQ(slurp(dir + "/out"), "virtual_printer render: 2 receipts: " + dir + "/r.txt " + dir + "/r.png " + dir +
                                       "/r-2.png\n");
    EXPECT_EQ(pngSize(dir + "/r.png").width, 576);
    EXPECT_EQ(pngSize(dir + "/r.png").height, 30);
    EXPECT_EQ(pngSize(dir + "/r-2.png").height, 30);

    ASSERT_EQ(run("'" + dir + "/job.bin' --paper 58"), 0);  // text to stdout
    EXPECT_EQ(slurp(dir + "/out"), "one\n-- cut --\n" + std::string(29, ' ') + "two\nnot shown: GS ( L \u00D71\n");

    // Exit code 2 is for a wrong command line, here a bad paper width and then no input file; 1 is
    // for an input that cannot be read.
    EXPECT_EQ(run("'" + dir + "/job.bin' --paper 60"), 2);
    EXPECT_EQ(run("--txt x"), 2);
    EXPECT_EQ(run("'" + dir + "/missing.bin'"), 1);
    // --preview-dir naming a file: the printer refuses to start, saying why.
    std::string start = kBinary + " --link '" + dir + "/p' --preview-dir '" + dir + "/job.bin' > '" + dir +
                        "/out' 2>&1";
    EXPECT_EQ(WEXITSTATUS(std::system(start.c_str())), 1);
    EXPECT_NE(slurp(dir + "/out").find("is not a folder"), std::string::npos) << slurp(dir + "/out");
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// The end of the file cuts off a raster image: named as cut off, like any command.
TEST(RenderCommand, ACommandCutOffByTheEndOfTheFileIsNoted) {
    char tmpl[] = "/tmp/vp-render-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // The header announces 2 bytes by 2 rows, so 4 data bytes, but only one follows.
    std::ofstream(dir + "/job.bin", std::ios::binary) << "a\n\x1dv0" << '\0' << "\x02" << '\0' << "\x02" << '\0' << "\xff";
    ASSERT_EQ(std::system(("'" + kBinary + "' render '" + dir + "/job.bin' > '" + dir + "/out'").c_str()), 0);
    EXPECT_EQ(slurp(dir + "/out"), "a\nnot shown: GS v 0 (cut off) \u00D71\n");
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// What a render leaves behind when it cannot finish: its outputs appear whole or not at
// all (an earlier file of the same name stays as it was), no temporary file remains,
// and one line on stderr names the file at fault.
TEST(RenderCommand, OutputsAppearWholeOrNotAtAll) {
    char tmpl[] = "/tmp/vp-render-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        std::ofstream job(dir + "/job.bin", std::ios::binary);
        job << "one\n\x1dV" << '\0' << "two\n";
        // A receipt whose picture does not compress: 576 x 400 dots of noise.
        std::ofstream big(dir + "/big.bin", std::ios::binary);
        // Width 0x48 = 72 bytes, so 576 dots; height 0x90 + 0x01 * 256 = 400 rows. The loop below
        // supplies the 72 * 400 = 28800 data bytes.
        big << "\x1dv0" << '\0' << "\x48" << '\0' << "\x90\x01";
        std::uint32_t x = 12345;
        // A fixed seed gives the same noise in each run. Unsigned arithmetic wraps without
        // undefined behaviour, and the shift skips the low bits, which repeat after short periods
        // in such a generator.
        for (int i = 0; i < 72 * 400; ++i) big.put(static_cast<char>((x = x * 1103515245 + 12345) >> 16));
    }
    const std::string txt = dir + "/r.txt", png = dir + "/r.png";
    struct Row {
        const char* name;
        std::string shell;     // before the command: limits, traps
        std::string args;      // after "render"
        // When a signal is expected, exit is -1, as the loop below sets it.
        int exit, signal;      // what ends it
        std::string stderrText;
        bool earlier;          // r.txt and r.png exist beforehand, and must stay as they were
        std::string check;     // a shell test that must hold afterwards (in the temp folder)
        bool needsRoot;        // the row makes a device node
    };
    const std::string outs = " --txt '" + txt + "' --png '" + png + "'";
    // An ignored signal stays ignored in the child, so with the trap the write fails with "File
    // too large", while without it SIGXFSZ kills the process. In bash, ulimit -f 8 means 8 KiB,
    // far below the 28800 bytes of noise. /proc/self/mem opens but cannot be read at address 0.
    // Rows that succeed write to names other than r.txt and r.png, because the loop expects those
    // two to be absent or unchanged in every row.
    const std::vector<Row> rows = {
        {"a folder as input", "", "'" + dir + "/sub'" + outs, 1, 0,
         "virtual_printer render: " + dir + "/sub is a folder, not a recorded file\n", true, "", false},
        {"a missing input", "", "'" + dir + "/missing.bin'" + outs, 1, 0,
         "virtual_printer render: cannot read " + dir + "/missing.bin: No such file or directory\n", false, "", false},
        {"an input whose reading fails", "", "/proc/self/mem" + outs, 1, 0,
         "virtual_printer render: cannot read /proc/self/mem: Input/output error\n", false, "", false},
        {"the picture's folder is missing", "", "'" + dir + "/job.bin' --txt '" + txt + "' --png '" + dir + "/no/r.png'",
         1, 0, "virtual_printer render: cannot write " + dir + "/no/r.png: No such file or directory\n", false, "", false},
        {"the second picture's name is a folder", "mkdir '" + dir + "/r-2.png'; ", "'" + dir + "/job.bin'" + outs, 1, 0,
         "virtual_printer render: cannot write " + dir + "/r-2.png: Is a directory\n", true, "", false},
        {"a write fails part way (file size limit)", "trap '' XFSZ; ulimit -f 8; ", "'" + dir + "/big.bin'" + outs, 1, 0,
         "virtual_printer render: cannot write " + png + ": File too large\n", true, "", false},
        {"killed part way (file size limit's signal)", "ulimit -f 8; ", "'" + dir + "/big.bin'" + outs, -1, SIGXFSZ,
         "", true, "", false},
        {"the standard output fails", "exec > /dev/full; ", "'" + dir + "/job.bin'", 1, 0,
         "virtual_printer render: cannot write the standard output: No space left on device\n", false, "", false},
        {"an endless input", "", "/dev/zero" + outs, 1, 0,
         "virtual_printer render: cannot render /dev/zero: longer than 64 MiB, the most render reads\n", true, "",
         false},
        // Outputs that are not plain files are written into, never replaced.
        {"a full device as the text", "", "'" + dir + "/job.bin' --txt /dev/full --png '" + png + "'", 1, 0,
         "virtual_printer render: cannot write /dev/full: No space left on device\n", true, "test -c /dev/full",
         false},
        {"a full device as the picture", "", "'" + dir + "/job.bin' --png /dev/full", 1, 0,
         "virtual_printer render: cannot write /dev/full: No space left on device\n", false, "test -c /dev/full",
         false},
        {"a device node of one's own", "mknod r-null c 1 3; ", "'" + dir + "/job.bin' --txt r-null --png r-null", 0, 0,
         "", false, "test -c r-null && ! ls | grep -q tmp", true},
        {"a FIFO with a reader", "mkfifo r-fifo; cat r-fifo > r-got & ", "'" + dir + "/job.bin' --txt r-fifo", 0, 0, "",
         false, "test -p r-fifo && '" + kBinary + "' render job.bin | cmp - r-got", false},
        {"a symlink to a file", "echo old > r-real; ln -s r-real r-link; ", "'" + dir + "/job.bin' --txt r-link", 0, 0,
         "", false, "test -L r-link && '" + kBinary + "' render job.bin | cmp - r-real", false},
        {"the standard output appended to a file", "echo before > r-app; exec >> r-app; ",
         "'" + dir + "/job.bin' --txt /dev/stdout", 0, 0, "", false,
         "{ echo before; '" + kBinary + "' render job.bin; echo 'virtual_printer render: 2 receipts: /dev/stdout'; } | "
         "cmp - r-app",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && ::geteuid() != 0) {
            std::printf("skipped \"%s\": mknod needs root\n", row.name);
            continue;
        }
        // Only names that start with r, and sub, are cleared between rows; job.bin and big.bin
        // must survive. A new row's own files therefore need names that start with r.
        ASSERT_EQ(std::system(("rm -rf '" + dir + "'/r* '" + dir + "'/sub; mkdir '" + dir + "/sub'").c_str()), 0);
        if (row.earlier) {
            std::ofstream(txt) << "earlier";
            std::ofstream(png) << "earlier";
        }
        // Waits for what the row started in the background (a FIFO's reader).
        std::ofstream(dir + "/run.sh") << "cd '" << dir << "'; " << row.shell << "'" << kBinary << "' render "
                                       << row.args << "; status=$?; wait; exit $status\n";
        const int status = std::system(("bash '" + dir + "/run.sh' > '" + dir + "/out' 2> '" + dir + "/err'").c_str());
        int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        int exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // The shell turns death by a signal into 128 plus its number: where SIGXFSZ is 25, 153
        // becomes signal 25 and exit -1.
        if (exit > 128) signal = exit - 128, exit = -1;  // as the shell reports it
        EXPECT_EQ(exit, row.exit);
        EXPECT_EQ(signal, row.signal);
        // After a kill the shell may print a message of its own, so stderr is compared only for
        // normal exits.
        if (row.signal == 0) {
            EXPECT_EQ(slurp(dir + "/err"), row.stderrText);
        }
        EXPECT_EQ(slurp(txt), row.earlier ? "earlier" : "");
        EXPECT_EQ(slurp(png), row.earlier ? "earlier" : "");
        // job.bin makes two pictures, so the second must not be left behind either. Rows with
        // earlier files are exempt, since one of them makes a folder of this name.
        EXPECT_FALSE(exists(dir + "/r-2.png") && !row.earlier);
        if (!row.check.empty()) {
            EXPECT_EQ(std::system(("cd '" + dir + "' && { " + row.check + "; }").c_str()), 0) << row.check;
        }
        // ls prints only the names inside the folder, so the "tmp" in the folder's own path cannot
        // match.
        EXPECT_EQ(std::system(("! ls '" + dir + "' | grep -q tmp").c_str()), 0) << "a temporary file remains";
    }

    // And when it succeeds, nothing but the outputs.
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'/r* '" + dir + "/sub'").c_str()), 0);
    ASSERT_EQ(std::system(("'" + kBinary + "' render '" + dir + "/big.bin'" + outs + " > /dev/null").c_str()), 0);
    // The job has no text lines, so the height is that of the image alone.
    EXPECT_EQ(pngSize(png).height, 400);
    EXPECT_TRUE(exists(txt));
    EXPECT_EQ(std::system(("! ls '" + dir + "' | grep -q tmp").c_str()), 0) << "a temporary file remains";
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
