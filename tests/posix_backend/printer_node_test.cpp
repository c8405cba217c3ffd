// A write to a printer node that is no tty (usblp's /dev/usb/lpN): the
// driver takes each write(2) as a transfer still under way when the call
// returns, and a close cancels a transfer under way, so the write returns
// only once the node says writable again (the last transfer ended), or at
// its deadline. A stream socket stands in for such a node here: it takes
// the bytes at once and says writable only once its reader has taken most
// of them, and it is no tty, as the node is not.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

namespace platform = tessvik::platform;
using namespace std::chrono_literals;

// Both ends of a stream socket whose sender has a small buffer: a job of
// kJob bytes fits in it and leaves it not writable.
struct NodeFixture {
    static constexpr std::size_t kJob = 8192;
    int node = -1;     // the library's side
    int printer = -1;  // the printer's side

    NodeFixture() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        node = ends[0];
        printer = ends[1];
        const int small = 16384;
        ::setsockopt(node, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        // 10 ms a byte plus 50 ms, as the library gives a port.
        platform::applyTimeouts(node, platform::Timeouts{0, 0, 0, 10, 50});
    }
    ~NodeFixture() {
        if (node >= 0) ::close(node);
        if (printer >= 0) ::close(printer);
    }

    // Reads everything the node was sent, until it has `count` bytes.
    std::size_t take(std::size_t count) const {
        std::vector<std::uint8_t> buffer(count);
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::read(printer, buffer.data() + got, count - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }
};

TEST(PrinterNodeTest, AWriteReturnsOnceTheNodeTookTheLastTransfer) {
    NodeFixture f;
    ASSERT_GE(f.node, 0);
    std::atomic<bool> printerTook{false};
    std::thread printer([&] {
        std::this_thread::sleep_for(300ms);
        printerTook = true;  // before the read: the node says writable only after it
        EXPECT_EQ(f.take(NodeFixture::kJob), NodeFixture::kJob);
    });
    const std::vector<std::uint8_t> job(NodeFixture::kJob, 'x');
    std::size_t written = 0;
    const bool ok = platform::writeDevice(f.node, job.data(), job.size(), &written);
    const bool tookFirst = printerTook;
    printer.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(written, job.size());
    EXPECT_TRUE(tookFirst) << "the write returned while its transfer was still under way";
}

TEST(PrinterNodeTest, AWriteToANodeThatNeverFinishesEndsAtItsDeadline) {
    NodeFixture f;
    ASSERT_GE(f.node, 0);
    // A printer that never finishes the transfer: the write has every byte
    // taken and ends at its write timeout (500 ms here), success with the
    // full count, as a Windows write that timed out reports it.
    platform::applyTimeouts(f.node, platform::Timeouts{0, 0, 0, 0, 500});
    const std::vector<std::uint8_t> job(NodeFixture::kJob, 'x');
    std::size_t written = 0;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = platform::writeDevice(f.node, job.data(), job.size(), &written);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(ok);
    EXPECT_EQ(written, job.size());
    EXPECT_GE(took, 490ms) << "returned before the transfer ended or the deadline came";
    EXPECT_EQ(f.take(NodeFixture::kJob), NodeFixture::kJob);
}

// A printer unplugged while the node still holds the last transfer: the
// node hangs up, the bytes of that transfer are gone with the device, and
// no later call would say so. The write fails and counts them as not taken,
// so that the write's ladder sends them again.
TEST(PrinterNodeTest, AWriteWhoseNodeHangsUpBeforeTheLastTransferEndedFails) {
    NodeFixture f;
    ASSERT_GE(f.node, 0);
    std::thread printer([&] {
        std::this_thread::sleep_for(300ms);
        ::close(f.printer);  // nothing read
        f.printer = -1;
    });
    const std::vector<std::uint8_t> job(NodeFixture::kJob, 'x');
    std::size_t written = 0;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = platform::writeDevice(f.node, job.data(), job.size(), &written);
    const auto took = std::chrono::steady_clock::now() - start;
    printer.join();
    EXPECT_FALSE(ok) << "reported written, though the printer got none of it";
    EXPECT_EQ(written, 0u);
    // At the hang-up, not at the write's timeout (10 ms a byte plus 50 ms).
    EXPECT_LT(took, 30s);
}

}  // namespace
