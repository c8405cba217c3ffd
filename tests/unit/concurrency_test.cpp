// Several threads writing, polling, reading the identity and changing serial
// settings at once, on the fake platform with real threads. At each printer
// every job must arrive whole, right after its own status request, and never
// interleaved with another job or a poll's request. Run under ThreadSanitizer
// by the sanitizer script, this is also where data races would show.
#include <atomic>
#include <functional>
#include <set>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "port_test.h"
#include "serial_settings.h"
#include "status_polling.h"

namespace porttest {
namespace {

// A job no printer command can be read into: '{' id ':' filler '}', with no
// DLE and no GS byte in it.
Bytes job(int thread, int sequence) {
    std::string body = "{" + std::to_string(thread) + "." + std::to_string(sequence) + ":";
    body.append(static_cast<std::size_t>(20 + (thread * 7 + sequence * 13) % 200), static_cast<char>('a' + thread));
    body += "}";
    return text(body);
}

// Splits what a printer received into status requests and jobs; returns
// false at the first byte that is neither a whole request nor a whole job.
bool parseStream(const Bytes& received, std::vector<std::string>* jobs, int* requests, std::string* error) {
    std::size_t i = 0;
    bool afterRequest = false;
    while (i < received.size()) {
        if (received.size() - i >= kStatusRequest.size() &&
            std::equal(kStatusRequest.begin(), kStatusRequest.end(), received.begin() + static_cast<std::ptrdiff_t>(i))) {
            ++*requests;
            i += kStatusRequest.size();
            afterRequest = true;
            continue;
        }
        if (received[i] == '{' && afterRequest) {
            const auto end = std::find(received.begin() + static_cast<std::ptrdiff_t>(i), received.end(), '}');
            if (end == received.end()) break;
            jobs->emplace_back(received.begin() + static_cast<std::ptrdiff_t>(i), end + 1);
            i = static_cast<std::size_t>(end - received.begin()) + 1;
            afterRequest = false;
            continue;
        }
        *error = "unexpected byte at offset " + std::to_string(i);
        return false;
    }
    if (i != received.size()) *error = "a job cut off at offset " + std::to_string(i);
    return i == received.size();
}

class ConcurrencyTest : public PortTest {};

TEST_F(ConcurrencyTest, WritesPollsGettersAndSettingsNeverInterleave) {
    const std::string usb = addUsbPrinter(os, "0055", "5&abc&0&1", "Port_#0001.Hub_#0002");
    ASSERT_EQ(tessvik::findUsbPrinter("0055", "Port_#0001.Hub_#0002"), 1);
    os.device("LPT1");
    ASSERT_EQ(tessvik::openLptDevice("LPT1"), 1);
    os.device("COM3").serialNumber = fake::Answers::always(text("_SERIAL") + bytes({0}));
    ASSERT_EQ(tessvik::openComDevice("COM3"), 1);
    ASSERT_EQ(serialText(), "_SERIAL");
    for (const std::string& name : {usb, std::string("COM3"), std::string("LPT1")}) os.device(name).received.clear();

    constexpr int kJobsPerWriter = 400;
    constexpr int kPolls = 400;
    const PortKind writerPorts[] = {PortKind::Com, PortKind::Com, PortKind::Lpt, PortKind::Usb};
    std::map<std::string, Bytes> expected;  // job text -> its bytes
    for (int t = 0; t < 4; ++t)
        for (int s = 0; s < kJobsPerWriter; ++s) {
            const Bytes b = job(t, s);
            expected[std::string(b.begin(), b.end())] = b;
        }

    std::atomic<int> failedWrites{0}, deliveries{0}, badIdentity{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int s = 0; s < kJobsPerWriter; ++s)
                if (write(writerPorts[t], job(t, s)) != 1) ++failedWrites;
        });
    for (PortKind kind : {PortKind::Com, PortKind::Lpt, PortKind::Usb})
        threads.emplace_back([&, kind] {
            for (int p = 0; p < kPolls; ++p) {
                std::uint8_t status[4] = {};
                tessvik::pollStatus(kind, status, sizeof status, [&](const std::uint8_t*, std::size_t count) {
                    if (count == 4) ++deliveries;
                    // A write from inside the delivery, on the polling thread.
                    if (p % 10 == 0 && kind == PortKind::Com) write(PortKind::Com, text("{cb}"));
                    return 0;
                });
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
            const std::string serial = serialText();
            if (serial != "_SERIAL") ++badIdentity;
            tessvik::setBaudRate(i % 2 ? 9600 : 19200);
            tessvik::setFlowControl(i % 3 ? "hardware" : "xon/xoff");
        }
    });
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(failedWrites, 0);
    EXPECT_EQ(deliveries, 3 * kPolls);
    EXPECT_EQ(badIdentity, 0);
    EXPECT_FALSE(os.lockHeldByThisThread());

    int callbackJobs = 0;
    std::map<std::string, int> seen;
    for (const std::string& name : {usb, std::string("COM3"), std::string("LPT1")}) {
        std::vector<std::string> jobs;
        int requests = 0;
        std::string error;
        EXPECT_TRUE(parseStream(os.device(name).received, &jobs, &requests, &error)) << name << ": " << error;
        for (const std::string& j : jobs) {
            if (j == "{cb}") {
                ++callbackJobs;
                continue;
            }
            EXPECT_EQ(expected.count(j), 1u) << name << " received a job that was never sent whole: " << j;
            ++seen[j];
        }
        // Every job and every poll sent exactly one request.
        EXPECT_EQ(requests, static_cast<int>(jobs.size()) + kPolls) << name;
    }
    EXPECT_EQ(callbackJobs, kPolls / 10);
    EXPECT_EQ(seen.size(), expected.size());
    for (const auto& [j, count] : seen) EXPECT_EQ(count, 1) << j;
}

// Identity reads on one thread while another opens printers whose replies
// differ in every byte and in length: each string read must be one printer's
// whole reply (or the first printer's, opened before), never a mix, never
// the empty buffer an open clears before it reads.
TEST_F(ConcurrencyTest, IdentityReadsDuringOpensAreWholeReplies) {
    struct Printer {
        const char* port;
        std::string serial, firmware;
    };
    const Printer printers[] = {{"COM3", "_SERIAL-AAAAAAAAAAAAAAAAAAAAAAAA", "_FW-A.1"},
                                {"COM4", "_S-bb", "_FIRMWARE-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}};
    for (const Printer& p : printers) {
        os.device(p.port).serialNumber = fake::Answers::always(text(p.serial) + bytes({0}));
        os.device(p.port).firmware = fake::Answers::always(text(p.firmware) + bytes({0}));
    }
    ASSERT_EQ(tessvik::openComDevice("COM3"), 1);

    constexpr int kOpens = 2000;
    std::atomic<bool> opening{true};
    std::atomic<int> failedOpens{0};
    std::thread opener([&] {
        for (int i = 1; i <= kOpens; ++i)
            if (tessvik::openComDevice(printers[i % 2].port) != 1) ++failedOpens;
        opening = false;
    });
    int reads = 0, torn = 0;
    std::vector<std::string> examples;
    while (opening || reads == 0) {
        const std::string serial = serialText(), firmware = firmwareText();
        ++reads;
        for (const auto& [got, isSerial] : {std::pair{serial, true}, std::pair{firmware, false}}) {
            bool whole = false;
            for (const Printer& p : printers) whole = whole || got == (isSerial ? p.serial : p.firmware);
            if (whole) continue;
            if (++torn <= 5) examples.push_back(::testing::PrintToString(got));
        }
    }
    opener.join();

    EXPECT_EQ(failedOpens, 0);
    EXPECT_GT(reads, 100);
    EXPECT_EQ(torn, 0) << "of " << 2 * reads << " strings read were no printer's whole reply, such as "
                       << ::testing::PrintToString(examples);
}

// openUSBDevice for printer B while USB printer A was the connection: the
// lookup closes the slot and walks the registry without portLock. A poll or
// a write on another thread in that window opens A again into the slot by
// its remembered path; storing B's handle must close that one, not lose it.
// The other thread runs exactly when the lookup opens B.
TEST_F(ConcurrencyTest, LookupBesidePollOrWriteLosesNoHandle) {
    const struct {
        const char* what;
        std::function<void()> run;
    } rows[] = {
        {"poll",
         [] {
             std::uint8_t status[4] = {};
             tessvik::pollStatus(PortKind::Usb, status, sizeof status, [](const std::uint8_t*, std::size_t) { return 0; });
         }},
        {"write", [] { write(PortKind::Usb, text("{job}")); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        os.reset();
        tessvik::resetSlotsForTesting();
        const std::string a = addUsbPrinter(os, "0055", "5&abc&0&1", "Port_#0001.Hub_#0002");
        const std::string b = addUsbPrinter(os, "0055", "5&abc&0&2", "Port_#0002.Hub_#0002");
        ASSERT_EQ(tessvik::findUsbPrinter("0055", "Port_#0001.Hub_#0002"), 1);

        bool ran = false;
        os.device(b).beforeOpen = [&] {
            if (std::exchange(ran, true)) return;
            std::thread other(row.run);
            other.join();
        };
        EXPECT_EQ(tessvik::findUsbPrinter("0055", "Port_#0002.Hub_#0002"), 1);
        os.device(b).beforeOpen = nullptr;

        EXPECT_TRUE(ran);
        EXPECT_GE(os.device(a).opens, 2) << "the " << row.what << " did not open A again";
        EXPECT_EQ(os.device(a).closes, os.device(a).opens) << "a handle to A was lost";
        EXPECT_EQ(os.deviceOf(slotHandle(PortKind::Usb)), b);
        EXPECT_EQ(remembered(PortKind::Usb), b);
        std::set<Handle> held{slotHandle(PortKind::Usb)};
        EXPECT_EQ(os.leakedHandles(held), std::vector<Handle>{});
        EXPECT_EQ(os.misuse(), Log{});
        tessvik::closeUsbDevice();
    }
}

}  // namespace
}  // namespace porttest
