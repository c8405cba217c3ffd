// The seam keeps the system's error of the last failed operation for the
// probe; the natives' results stay what they were.
#include <thread>

#include "port_test.h"
#include "serial_settings.h"

namespace porttest {
namespace {

using namespace tessvik;
using tessvik::platform::ErrorKind;
using tessvik::platform::lastError;
using tessvik::platform::SystemError;

using LastErrorTest = PortTest;

// Each way an open fails leaves its own error, and openComDevice still
// answers only 0.
TEST_F(LastErrorTest, FailedOpenLeavesItsReason) {
    struct Case {
        const char* what;
        void (*arrange)(fake::FakePlatform&);
        SystemError expected;
    };
    const Case cases[] = {
        {"missing port", [](fake::FakePlatform&) {}, fake::kFileNotFound},
        {"unplugged", [](fake::FakePlatform& os) { os.device("COM4").present = false; }, fake::kFileNotFound},
        {"held by another program",
         [](fake::FakePlatform& os) { os.device("COM4").openError = fake::kAccessDenied; }, fake::kAccessDenied},
        {"injected fault", [](fake::FakePlatform& os) { os.device("COM4"), os.failCall(fake::Op::Open, 1); },
         fake::kGeneralFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.arrange(os);
        EXPECT_EQ(openComDevice("COM4"), 0);
        EXPECT_EQ(lastError().code, c.expected.code);
        EXPECT_EQ(lastError().kind, c.expected.kind);
    }
}

// A second open of a device this process holds is a sharing violation.
TEST_F(LastErrorTest, SecondOpenOfAHeldDeviceIsInUse) {
    os.device("COM4");
    const Handle held = platform::openDevice("COM4", platform::OpenMode::Exclusive);
    ASSERT_NE(held, kNotOpen);
    EXPECT_EQ(openComDevice("COM4"), 0);
    EXPECT_EQ(lastError().kind, ErrorKind::InUse);
    platform::closeDevice(held);
}

// Later operations that work keep the error; the next failure replaces it;
// another thread has its own.
TEST_F(LastErrorTest, KeptUntilTheNextFailureOnTheSameThread) {
    EXPECT_EQ(openComDevice("COM9"), 0);
    os.device("COM3");
    EXPECT_EQ(openComDevice("COM3"), 1);
    EXPECT_EQ(setBaudRate(9600), 9600);
    EXPECT_EQ(lastError().kind, ErrorKind::NotFound);

    os.failCall(fake::Op::SetSettings, 1);
    EXPECT_EQ(setBaudRate(9600), 0);
    EXPECT_EQ(lastError().code, fake::kGeneralFailure.code);

    SystemError seenElsewhere{99, ErrorKind::InUse};
    std::thread([&] { seenElsewhere = lastError(); }).join();
    EXPECT_EQ(seenElsewhere.kind, ErrorKind::None);
    closeComDevice();
}

}  // namespace
}  // namespace porttest
