// The previews through the real binary: --preview-dir on a live pty (receipts ended by a
// cut, by silence and by the stop; commands split across writes; answers unchanged),
// and `virtual_printer render` on a recorded file.

#include <gtest/gtest.h>
#include <png.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const std::string kBinary = VIRTUAL_PRINTER_BINARY;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Waits up to `limit` for a file to appear.
bool waitFor(const std::string& path, std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct PngSize {
    int width = -1, height = -1;
};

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

void send(int fd, const Bytes& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

void send(int fd, const std::string& s) { send(fd, Bytes(s.begin(), s.end())); }

Bytes receive(int fd, std::size_t count) {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        std::uint8_t buf[64];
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
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        ASSERT_EQ(::posix_spawn(&pid_, kBinary.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string ready;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') ready.push_back(c);
        ::close(out[0]);
        ASSERT_EQ(ready.rfind("virtual_printer: ready", 0), 0u) << ready << slurp(dir_ + "/log");
        client_ = ::open((dir_ + "/p").c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(client_, 0);
    }

    int stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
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

const Bytes kStatusQuery{0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04};

TEST_F(Previews, EachReceiptGetsTextAndPicture) {
    start({"--paper", "58", "--receipt-idle-ms", "300"});
    // A receipt with a 16x2 image, written in pieces that split commands, with the status
    // query between them: the answers come as without previews.
    send(client_, kStatusQuery);
    send(client_, Bytes{0x1B, 0x61});
    EXPECT_EQ(receive(client_, 4), (Bytes{0x12, 0x12, 0x12, 0x12}));
    send(client_, Bytes{0x01, 0x1B, 0x45, 0x01});
    send(client_, "SHOP\n");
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
    EXPECT_EQ(slurp(receipt(1, "txt")),
              std::string(14, ' ') + "*SHOP*\n"
              "      +-----------------+\n"
              "      | image 16x2 dots |\n"
              "      +-----------------+\n"
              "tea 1.10\n"
              "-- cut --\n");
    PngSize size = pngSize(receipt(1, "png"));
    EXPECT_EQ(size.width, 384);
    EXPECT_EQ(size.height, 30 + 2 + 30);

    // No cut: the receipt ends after the idle time.
    auto sent = std::chrono::steady_clock::now();
    send(client_, "no cut\n");
    ASSERT_TRUE(waitFor(receipt(2, "txt")));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
    EXPECT_EQ(slurp(receipt(2, "txt")), "no cut\n");
    EXPECT_EQ(stop(), 0);
    const std::string log = slurp(dir_ + "/log");
    EXPECT_NE(log.find("preview: " + previews_ + "/receipt-1.txt, " + previews_ + "/receipt-1.png (384x62 dots, cut)"),
              std::string::npos) << log;
    EXPECT_FALSE(exists(receipt(3, "txt")));
}

TEST_F(Previews, StoppingWritesTheReceiptInProgressAndNumberingGoesOn) {
    ASSERT_EQ(::mkdir(previews_.c_str(), 0755), 0);
    std::ofstream(previews_ + "/receipt-7.txt") << "an earlier run\n";
    start({"--receipt-idle-ms", "600000"});
    send(client_, "unfinished\n");
    send(client_, kStatusQuery);
    EXPECT_EQ(receive(client_, 4).size(), 4u);  // the printer has read the text
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(slurp(receipt(8, "txt")), "unfinished\n");
    EXPECT_EQ(pngSize(receipt(8, "png")).width, 576);
    EXPECT_EQ(slurp(receipt(7, "txt")), "an earlier run\n");
}

TEST(RenderCommand, RendersARecordedFile) {
    char tmpl[] = "/tmp/vp-render-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        std::ofstream job(dir + "/job.bin", std::ios::binary);
        job << "one\n\x1dV" << '\0' << "\x1b" "a" "\x02" "two\n\x1d(L\x01" << '\0' << "x";
    }
    auto run = [&](const std::string& args) {
        return WEXITSTATUS(std::system((kBinary + " render " + args + " > '" + dir + "/out' 2>&1").c_str()));
    };
    ASSERT_EQ(run("'" + dir + "/job.bin' --txt '" + dir + "/r.txt' --png '" + dir + "/r.png'"), 0);
    EXPECT_EQ(slurp(dir + "/r.txt"), "one\n-- cut --\n" + std::string(45, ' ') + "two\nnot shown: GS ( L \u00D71\n");
    EXPECT_EQ(slurp(dir + "/out"), "virtual_printer render: 2 receipts: " + dir + "/r.txt " + dir + "/r.png " + dir +
                                       "/r-2.png\n");
    EXPECT_EQ(pngSize(dir + "/r.png").width, 576);
    EXPECT_EQ(pngSize(dir + "/r.png").height, 30);
    EXPECT_EQ(pngSize(dir + "/r-2.png").height, 30);

    ASSERT_EQ(run("'" + dir + "/job.bin' --paper 58"), 0);  // text to stdout
    EXPECT_EQ(slurp(dir + "/out"), "one\n-- cut --\n" + std::string(29, ' ') + "two\nnot shown: GS ( L \u00D71\n");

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

}  // namespace
