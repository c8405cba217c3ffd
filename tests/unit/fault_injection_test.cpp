// Every seam operation failing at every point of a whole session, once or
// for good, with the closes of both systems (a failed close keeps the handle
// on Win32, releases it on POSIX): nothing may crash, leak a handle or key,
// close anything twice, keep portLock, or report success for data that did
// not reach the printer.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "port_test.h"
#include "serial_settings.h"
#include "status_polling.h"

namespace porttest {
namespace {

using namespace tessvik;

struct SessionResults {
    // Per device: the data of every write that reported 1, in order.
    std::map<std::string, Bytes> reportedWritten;
    std::map<std::string, std::vector<std::string>> reportedJobs;
    std::vector<std::string> lies;
};

class FaultInjectionTest : public PortTest, public ::testing::WithParamInterface<fake::Op> {
protected:
    std::string usbA, usbB;
    const std::string network = "printer.lan:9100";

    void prepare(bool posixCloses) {
        SetUp();
        os.setCloseReleasesOnFailure(posixCloses);
        usbA = addUsbPrinter(os, "0055", "5&a&0&1", "Port_A");
        usbB = addUsbPrinter(os, "0055", "5&b&0&2", "Port_B");
        for (const std::string& name : {std::string("COM3"), std::string("LPT1"), usbA, usbB, network}) {
            fake::Device& d = os.device(name);
            d.serialNumber = fake::Answers::always(text("SN-7"));
            d.firmware = fake::Answers::always(text("FW-1"));
        }
        // The serial printer stopped taking data with some still queued:
        // every close of it lets the queue drain, then throws it away.
        os.queueOutput("COM3", 300, 0);
    }

    void expect(bool truth, const std::string& what, SessionResults& r) {
        if (!truth) r.lies.push_back(what);
    }

    void write(PortKind kind, const std::string& device, const std::string& data, SessionResults& r) {
        const int result = PortTest::write(kind, text(data));
        if (result == 1) r.reportedWritten[device] = r.reportedWritten[device] + text(data);
        if (result == 1) r.reportedJobs[device].push_back(data);
        expect(result == 1 || result == -1, "write result " + std::to_string(result), r);
    }

    void poll(PortKind kind, SessionResults& r) {
        std::uint8_t status[4] = {};
        const int result = pollStatus(kind, status, sizeof status, [&](const std::uint8_t* bytes, std::size_t count) {
            expect(count >= 1 && count <= 4 && bytes[0] != 0, "delivered an empty or zero-led status", r);
            expect(os.lockHeldByThisThread(), "delivered without portLock", r);
            return 0;
        });
        expect(result == 0, "poll result", r);
    }

    SessionResults session() {
        SessionResults r;
        const int com = openComDevice("COM3");
        expect(com == isOpen(PortKind::Com), "openComDevice result vs slot", r);
        const std::size_t before = os.device("COM3").settingsWritten.size();
        const int rate = setBaudRate(9600);
        expect((rate == 9600) == (os.device("COM3").settingsWritten.size() == before + 1), "setBaudRate result", r);
        setFlowControl("hardware");
        write(PortKind::Com, "COM3", "com-1;", r);
        poll(PortKind::Com, r);

        listUsbPrinters("0055");
        const int usb = findUsbPrinter("0055", "Port_B");
        expect(usb == 0 || isOpen(PortKind::Usb), "findUsbPrinter 1 without an open port", r);
        write(PortKind::Usb, usbB, "usb-1;", r);
        poll(PortKind::Usb, r);

        const int lpt = openLptDevice("LPT1");
        expect(lpt == isOpen(PortKind::Lpt), "openLptDevice result vs slot", r);
        write(PortKind::Lpt, "LPT1", "lpt-1;", r);
        poll(PortKind::Lpt, r);

        closeComDevice();
        write(PortKind::Com, "COM3", "com-2;", r);
        closeUsbDevice();
        closeLptDevice();
        closeComDevice();

        // The serial slot on a network printer that drops the connection
        // between two jobs.
        const int net = openComDevice("tcp:printer.lan:9100");
        expect(net == isOpen(PortKind::Com), "openComDevice(tcp:) result vs slot", r);
        expect(setBaudRate(9600) == 0, "setBaudRate on a connection", r);
        write(PortKind::Com, network, "net-1;", r);
        poll(PortKind::Com, r);
        os.dropConnections(network);
        write(PortKind::Com, network, "net-2;", r);
        closeComDevice();
        return r;
    }

    void check(const SessionResults& r) {
        EXPECT_EQ(r.lies, std::vector<std::string>{});
        // A network job whose delivery was not confirmed goes again whole, so
        // the printer may hold a job (or its start) twice; every job reported
        // written must be there, whole and in order.
        const Bytes printed = os.device(network).printed();
        std::size_t at = 0;
        const auto jobs = r.reportedJobs.find(network);
        for (const std::string& job : jobs == r.reportedJobs.end() ? std::vector<std::string>{} : jobs->second) {
            const auto found = std::search(printed.begin() + static_cast<std::ptrdiff_t>(at), printed.end(), job.begin(),
                                           job.end());
            EXPECT_NE(found, printed.end()) << "job " << job << " reported written is not at the printer";
            if (found == printed.end()) break;
            at = static_cast<std::size_t>(found - printed.begin()) + job.size();
        }
        for (const std::string& name : {std::string("COM3"), std::string("LPT1"), usbA, usbB}) {
            const auto it = r.reportedWritten.find(name);
            const Bytes reported = it == r.reportedWritten.end() ? Bytes{} : it->second;
            EXPECT_EQ(os.device(name).printed(), reported) << name << ": printed differs from what writes reported";
        }
    }
};

TEST_P(FaultInjectionTest, WholeSessionSurvivesEveryFailure) {
    prepare(false);
    check(session());
    const int calls = os.calls(GetParam());
    ASSERT_GT(calls, 0) << "the session does not use " << fake::opName(GetParam());
    TearDown();

    for (int n = 1; n <= calls; ++n) {
        for (const bool forGood : {false, true}) {
            for (const bool posixCloses : {false, true}) {
                SCOPED_TRACE(std::string(fake::opName(GetParam())) + " call " + std::to_string(n) +
                             (forGood ? " and every later one" : " once") + (posixCloses ? ", POSIX closes" : ""));
                prepare(posixCloses);
                os.failCall(GetParam(), n, forGood);
                check(session());
                TearDown();
                if (HasFatalFailure() || testing::Test::HasFailure()) return;  // one report per operation is enough
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, FaultInjectionTest, ::testing::ValuesIn(fake::kAllOps),
                         [](const ::testing::TestParamInfo<fake::Op>& info) { return fake::opName(info.param); });

}  // namespace
}  // namespace porttest
