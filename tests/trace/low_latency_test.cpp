// Low-latency mode on open, through the port's serial-information seam: a fake driver
// stands in for a USB adapter (pseudo-terminals have no such mode), while the port itself
// opens a real pseudo-terminal.
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <vector>

#include "serial/serial_port.h"
#include "tests/support/pty_pair.h"

using testing_support::PtyPair;

namespace {

struct Call {
    unsigned long request;
    int flags;  // what was asked to be set, or what was handed out
    bool operator==(const Call&) const = default;
};

// One driver at a time: the seam is a plain function.
struct FakeDriver {
    int flags = 0;
    int get_error = 0;  // errno of a refused TIOCGSERIAL, 0: answered
    int set_error = 0;  // errno of a refused TIOCSSERIAL
    std::vector<Call> calls;
};
FakeDriver g_driver;

int FakeSerialInfo(int, unsigned long request, void* arg) {
    auto* info = static_cast<serial_struct*>(arg);
    if (request == TIOCGSERIAL) {
        g_driver.calls.push_back({request, g_driver.flags});
        if (g_driver.get_error != 0) {
            errno = g_driver.get_error;
            return -1;
        }
        *info = serial_struct{};
        info->flags = g_driver.flags;
        return 0;
    }
    g_driver.calls.push_back({request, info->flags});
    if (g_driver.set_error != 0) {
        errno = g_driver.set_error;
        return -1;
    }
    g_driver.flags = info->flags;
    return 0;
}

constexpr int kOther = ASYNC_SKIP_TEST;  // a flag of the driver's that must survive
constexpr int kLow = ASYNC_LOW_LATENCY;

}  // namespace

TEST(LowLatency, SetOnOpenAndPutBackOnCloseOnlyWhenItWasChanged) {
    struct Case {
        const char* driver;
        int flags_before;
        int get_error;
        int set_error;
        std::vector<Call> open_calls;
        int flags_open;
        std::vector<Call> close_calls;
        int flags_closed;
    };
    const Case cases[] = {
        {"USB adapter without the mode set",
         kOther,
         0,
         0,
         {{TIOCGSERIAL, kOther}, {TIOCSSERIAL, kOther | kLow}},
         kOther | kLow,
         {{TIOCGSERIAL, kOther | kLow}, {TIOCSSERIAL, kOther}},
         kOther},
        {"adapter already in low-latency mode",
         kOther | kLow,
         0,
         0,
         {{TIOCGSERIAL, kOther | kLow}},
         kOther | kLow,
         {},
         kOther | kLow},
        {"pseudo-terminal: no serial information (ENOTTY)",
         kOther,
         ENOTTY,
         0,
         {{TIOCGSERIAL, kOther}},
         kOther,
         {},
         kOther},
        {"driver refuses the change (EINVAL)",
         kOther,
         0,
         EINVAL,
         {{TIOCGSERIAL, kOther}, {TIOCSSERIAL, kOther | kLow}},
         kOther,
         {},
         kOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        g_driver = FakeDriver{c.flags_before, c.get_error, c.set_error, {}};
        PtyPair pty;
        serial::SerialPort port(&FakeSerialInfo);
        ASSERT_TRUE(port.Open(pty.slave_path())) << port.LastError();
        EXPECT_EQ(g_driver.calls, c.open_calls);
        EXPECT_EQ(g_driver.flags, c.flags_open);
        g_driver.calls.clear();
        port.Close();
        EXPECT_EQ(g_driver.calls, c.close_calls);
        EXPECT_EQ(g_driver.flags, c.flags_closed);
        g_driver.calls.clear();
        port.Close();
        EXPECT_TRUE(g_driver.calls.empty()) << "a second close changes nothing";
    }
}

// Reopening without a close in between (Open closes first) puts the flags back before it
// takes them again, so the value kept is the driver's own, not the port's last one.
TEST(LowLatency, ReopeningKeepsTheDriversOriginalFlags) {
    g_driver = FakeDriver{kOther, 0, 0, {}};
    PtyPair pty;
    serial::SerialPort port(&FakeSerialInfo);
    ASSERT_TRUE(port.Open(pty.slave_path()));
    ASSERT_TRUE(port.Open(pty.slave_path()));
    EXPECT_EQ(g_driver.flags, kOther | kLow);
    port.Close();
    EXPECT_EQ(g_driver.flags, kOther);
}

// The real driver call on a pseudo-terminal: refused, and the port works all the same.
TEST(LowLatency, APseudoTerminalRefusesAndStillOpens) {
    PtyPair pty;
    serial::SerialPort port;
    ASSERT_TRUE(port.Open(pty.slave_path())) << port.LastError();
    const std::uint8_t b = 0x41;
    EXPECT_EQ(port.Write(&b, 1), serial::IoResult::Ok);
    EXPECT_EQ(pty.Read(1, 2000), std::vector<std::uint8_t>{0x41});
}
