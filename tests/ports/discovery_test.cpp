// The listing over a fake system list, a by-id folder of real symlinks and a fake sysfs tree;
// the access column over real pseudo-terminals.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ports/ports.h"
#include "tests/ports/device_holder.h"
#include "tests/ports/fake_tree.h"
#include "tests/support/pty_pair.h"

using namespace orvel::ports;
using portstest::FakeSource;
using portstest::FakeTree;
using portstest::Raw;

namespace {

// Lists made-up devices through Discover: a test fills the source with raw entries, the tree
// supplies matching device files, by-id links and sysfs values, and the resulting PortInfo records
// are compared with what the two together should give. gtest builds a new fixture for each test,
// so nothing carries over. Find returns a pointer into the vector it is given, which must outlive
// that pointer. Access stays unchecked unless a test asks for it, and the one that does uses real
// pseudo-terminals for the free and the held device.
class Discovery : public ::testing::Test {
  protected:
    std::vector<PortInfo> Run(const DiscoveryOptions& options) {
        std::vector<PortInfo> found;
        std::string error;
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns
        // void.
        EXPECT_TRUE(Discover(source, options, &found, &error)) << error;
        return found;
    }
    // Looks up by path and not by position, since Discover sorts its result and the order may
    // differ from the source's.
    const PortInfo* Find(const std::vector<PortInfo>& found, const std::string& device) {
        for (const PortInfo& p : found) {
            if (p.device == device) {
                return &p;
            }
        }
        return nullptr;
    }

    FakeTree tree;
    FakeSource source;
};

}  // namespace

TEST_F(Discovery, EachDeviceGetsItsStableNameUsbIdentityAndLatencyTimer) {
    const std::string ftdi = tree.Device("ttyUSB0");
    const std::string slow = tree.Device("ttyUSB1");
    const std::string uart = tree.Device("ttyS0");
    const std::string bt = tree.Device("rfcomm0");
    const std::string cdc = tree.Device("ttyACM0");
    // Two links will lead to ttyUSB0. This one is the expected by_id; it sorts before
    // "usb-zz-alias", whatever order the folder is read in.
    const std::string ftdi_link =
        tree.ById("usb-FTDI_FT232R_USB_UART_A10K1ABC-if00-port0", "ttyUSB0");
    // A second name for the same adapter, a link whose adapter is gone, and a stray file.
    tree.ById("usb-zz-alias", "ttyUSB0");
    tree.ById("usb-Gone_Adapter_123-if00-port0", "ttyUSB9");
    std::ofstream(tree.by_id_dir() + "/README").flush();
    // The value is read despite its line feed, so "16\n" gives 16. Text that is no number must
    // give no value at all, not 0.
    tree.Latency("ttyUSB0", "16\n");
    tree.Latency("ttyUSB1", "not a number\n");

    struct Case {
        const char* what;
        RawPort raw;
        std::string by_id;
        Transport transport;
        // Vendor and product as four lower-case hex digits each, zeros kept: 0x0403 and 0x6001
        // give "0403:6001". Empty when the ids are unknown, as for ttyACM0.
        std::string usb_id;
        // nullopt stands both for a device without a timer file, such as ttyS0, and for a file
        // that does not parse.
        std::optional<int> latency;
    };
    const Case cases[] = {
        {"USB adapter with a by-id name and a latency timer",
         Raw(ftdi, Transport::Usb, 0x0403, 0x6001, "FTDI", "FT232R USB UART", "A10K1ABC"),
         ftdi_link, Transport::Usb, "0403:6001", 16},
        {"USB adapter whose latency timer does not read as a number",
         Raw(slow, Transport::Usb, 0x10c4, 0xea60, "Silicon Labs", "CP2102", "0001"), "",
         Transport::Usb, "10c4:ea60", std::nullopt},
        {"native UART", Raw(uart, Transport::Native), "", Transport::Native, "", std::nullopt},
        {"Bluetooth channel", Raw(bt, Transport::Bluetooth), "", Transport::Bluetooth, "",
         std::nullopt},
        {"USB device whose vendor and product the system could not read", Raw(cdc, Transport::Usb),
         "", Transport::Usb, "", std::nullopt},
    };
    for (const Case& c : cases) {
        source.list.push_back(c.raw);
    }
    const std::vector<PortInfo> found = Run(tree.Options());
    // An equal count also shows that the dangling link, the alias and the README added no entry of
    // their own.
    ASSERT_EQ(found.size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PortInfo* p = Find(found, c.raw.device);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->by_id, c.by_id);
        EXPECT_EQ(p->transport, c.transport);
        EXPECT_EQ(p->usb_id, c.usb_id);
        EXPECT_EQ(p->latency_timer_ms, c.latency);
        EXPECT_EQ(p->manufacturer, c.raw.manufacturer);
        EXPECT_EQ(p->product, c.raw.product);
        EXPECT_EQ(p->serial_number, c.raw.serial_number);
        EXPECT_EQ(p->description, c.raw.description);
        EXPECT_EQ(p->access, Access::Unchecked);
    }
    // The dialog offers the stable name before any device path.
    std::vector<std::string> names = {ftdi_link};
    // Every device path follows the stable names in listing order, so ttyUSB0 is offered under
    // both of its names.
    for (const PortInfo& p : found) {
        names.push_back(p.device);
    }
    EXPECT_EQ(CompletionNames(found), names);
}

// Digits inside a name compare as a number: ttyS2 comes before ttyS10, which plain string order
// would reverse.
TEST_F(Discovery, DevicesComeInNumericOrder) {
    for (const char* name : {"ttyS10", "ttyUSB0", "ttyS2", "ttyS1", "ttyACM0"}) {
        source.list.push_back(Raw(tree.Device(name), Transport::Native));
    }
    std::vector<std::string> order;
    for (const PortInfo& p : Run(tree.Options())) {
        order.push_back(p.device.substr(tree.root().size() + 5));  // after "<root>/dev/"
    }
    EXPECT_EQ(order, (std::vector<std::string>{"ttyACM0", "ttyS1", "ttyS2", "ttyS10", "ttyUSB0"}));
}

TEST_F(Discovery, WithoutAByIdFolderOrSysfsTheDevicesAreStillListed) {
    // A machine with no adapter plugged in has no /dev/serial at all.
    source.list.push_back(Raw(tree.Device("ttyS0"), Transport::Native));
    DiscoveryOptions options = tree.Options();
    // Neither folder exists. Run expects success, so their absence must mean "no stable name, no
    // timer" and not an error.
    options.by_id_dir = tree.root() + "/no-such-folder";
    options.sysfs_root = tree.root() + "/no-sysfs";
    const std::vector<PortInfo> found = Run(options);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].by_id, "");
    EXPECT_EQ(found[0].latency_timer_ms, std::nullopt);
}

TEST_F(Discovery, AFailingSourceIsReportedNotAnEmptyList) {
    source.failure = "permission denied on /sys/class/tty";
    // Starts with a stale entry, which shows that a failing Discover empties the list and does not
    // leave old results behind.
    std::vector<PortInfo> found = {PortInfo{}};
    std::string error;
    EXPECT_FALSE(Discover(source, tree.Options(), &found, &error));
    EXPECT_EQ(error, source.failure);
    EXPECT_TRUE(found.empty());
}

// The access column, each device a real pseudo-terminal in the state the case puts it in.
TEST_F(Discovery, AccessSaysWhetherEachDeviceCanBeOpenedNow) {
    testing_support::PtyPair free_line;
    testing_support::PtyPair held_line;
    portstest::DeviceHolder holder(held_line.slave_path(), portstest::Hold::SerialBinding);
    ASSERT_TRUE(holder.held());
    // This file is never created, so the entry exists in the source's list alone.
    const std::string missing = tree.root() + "/dev/ttyUSB7";  // listed, then pulled
    source.list = {Raw(free_line.slave_path(), Transport::Usb),
                   Raw(held_line.slave_path(), Transport::Usb), Raw(missing, Transport::Usb)};

    const std::vector<PortInfo> found = Run(tree.Options(true));
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(Find(found, free_line.slave_path())->access, Access::Ok);
    EXPECT_EQ(Find(found, held_line.slave_path())->access, Access::Busy);
    EXPECT_EQ(Find(found, missing)->access, Access::Missing);

    // Looking did not take the device from its holder, nor keep it from the next user.
    serial::SerialPort port;
    EXPECT_FALSE(port.Open(held_line.slave_path()));
    // Open takes the lock and the exclusive mode itself, so a lock that Discover had left behind
    // in this process would make this call fail.
    EXPECT_TRUE(port.Open(free_line.slave_path())) << port.LastError();
}
