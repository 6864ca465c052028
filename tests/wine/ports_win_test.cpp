// The port listing, the access check and the advice on Windows, where no serial device is
// needed: names the serial binding refuses, ports that do not exist, a device without a line,
// and the order and fields of a listing. Runs under Wine as on Windows.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "ports/advice.h"
#include "ports/ports.h"
#include "serial/serial_port.h"
#include "tests/support/fake_port_source.h"

using namespace orvel::ports;

namespace {

using portstest::FakeSource;
using portstest::Raw;

constexpr char kListHint[] = " `orvel-cli ports` lists the serial devices of this machine.";

}  // namespace

TEST(AccessCheckWin, EachOutcomeOfAFreshLookKeepsTheSystemsCode) {
    struct Case {
        const char* name;
        Access access;
        int os_error;
    } cases[] = {
        {"COM253", Access::Missing, ERROR_FILE_NOT_FOUND},
        {"\\\\.\\OrvelNoSuchDevice", Access::Missing, ERROR_FILE_NOT_FOUND},
        {"\\\\.\\NUL", Access::Ok, 0},  // it opens; the advice tells it has no line
        {"C:\\Windows\\win.ini", Access::Unavailable, ERROR_INVALID_NAME},
        {"\\\\server\\share\\f", Access::Unavailable, ERROR_INVALID_NAME},
        {"\\\\.\\pipe\\orvel", Access::Unavailable, ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        int os_error = -1;
        EXPECT_EQ(CheckAccess(c.name, &os_error), c.access) << c.name;
        EXPECT_EQ(os_error, c.os_error) << c.name;
    }
}

TEST(AdviceWin, NamesThePortAsTypedAndSaysWhatToDo) {
    struct Case {
        const char* name;
        std::string advice;
    } cases[] = {
        {"COM253",
         "COM253 does not exist: check Device Manager, under Ports (COM & LPT), for the port "
         "of the adapter." +
             std::string(kListHint)},
        {"com254",
         "com254 does not exist: check Device Manager, under Ports (COM & LPT), for the port "
         "of the adapter." +
             std::string(kListHint)},
        {"\\\\.\\NUL", "\\\\.\\NUL is not a serial device." + std::string(kListHint)},
        // The binding's own error names the names it takes; nothing is looked at.
        {"C:\\Windows\\win.ini", ""},
        {"COM0", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OpenFailureAdviceForPort(c.name), c.advice) << c.name;
    }
    EXPECT_EQ(
        WithAdvice("Unable to open communications port : COM253", "COM253"),
        "Unable to open communications port : COM253\n\n" + OpenFailureAdviceForPort("COM253"));
    // A refused name: the binding's reason, for callers that have only a code.
    EXPECT_EQ(WithAdvice("text", "COM0"),
              "text\n\nCOM0 (not a COM port: COM1 to COM256, or \\\\.\\NAME)");
}

TEST(DiscoveryWin, PortsAreOrderedByNumberWithNothingFromPosixFolders) {
    FakeSource source;
    source.list = {Raw("COM10"), Raw("COM2", Transport::Usb, 0x0403, 0x6001),
                   Raw("COM1", Transport::Native)};
    DiscoveryOptions options;
    EXPECT_EQ(options.by_id_dir, "");
    EXPECT_EQ(options.sysfs_root, "");
    options.check_access = false;
    std::vector<PortInfo> found;
    std::string error;
    ASSERT_TRUE(Discover(source, options, &found, &error)) << error;
    ASSERT_EQ(found.size(), 3u);
    const char* order[] = {"COM1", "COM2", "COM10"};
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].device, order[i]);
        EXPECT_EQ(found[i].by_id, "");
        EXPECT_FALSE(found[i].latency_timer_ms.has_value());
        EXPECT_EQ(found[i].access, Access::Unchecked);
    }
    EXPECT_EQ(found[1].usb_id, "0403:6001");
    EXPECT_EQ(CompletionNames(found), (std::vector<std::string>{"COM1", "COM2", "COM10"}));
}

TEST(DiscoveryWin, TheSystemListHoldsOnlyComPortsTheBindingOpens) {
    std::vector<RawPort> ports;
    std::string error;
    ASSERT_TRUE(SystemPortSource()->List(&ports, &error)) << error;
    for (const RawPort& p : ports) {
        EXPECT_EQ(p.device.rfind("COM", 0), 0u) << p.device;
        EXPECT_EQ(serial::SerialPort::DevicePath(p.device), "\\\\.\\" + p.device);
        EXPECT_FALSE(p.description.empty()) << p.device;
    }
}
