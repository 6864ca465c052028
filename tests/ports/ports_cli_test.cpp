// "orvel-cli ports" and the advice on orvel-cli's failed opens: the command's lines and JSON
// over a fake machine in process, then the real program as a subprocess on this machine.
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_args.h"
#include "cli/ports_command.h"
#include "ports/ports.h"
#include "tests/ports/device_holder.h"
#include "tests/ports/fake_tree.h"
#include "tests/support/pty_pair.h"
#include "tests/support/run_cli.h"
#include "tests/support/scratch_dir.h"

using namespace orvel::ports;
using nlohmann::json;
using portstest::FakeSource;
using portstest::FakeTree;
using testing_support::RunCli;
using testing_support::RunResult;

namespace {

// Tests the ports command on two levels. RunPortsHere calls RunPorts in this process with a fake
// source and a scratch folder, catching the status and both streams, so that output can be
// compared to the letter. RunCli starts the real program, whose listing is compared with one that
// Discover makes here, and whose failed opens are provoked with a missing path and with a device
// held by another process. The constant ends the advice for a missing device and must match the
// program's text exactly.
constexpr const char* kListHint = " `orvel-cli ports` lists the serial devices of this machine.";

struct Captured {
    // Stays -1 until RunPorts has returned, a value that no test expects.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the command in this process, its streams caught in memory.
// stop_signal: the signal that asked the command to stop before it ran (0: none).
Captured RunPortsHere(IPortSource& source, const DiscoveryOptions& options, bool as_json,
                      int stop_signal = 0) {
    const std::atomic<int> signal{stop_signal};
    // Set together with the signal before the command starts, so the stop is already pending when
    // RunPorts first looks; without a signal both stay clear.
    const std::atomic<bool> abort{stop_signal != 0};
    char* out_text = nullptr;
    char* err_text = nullptr;
    std::size_t out_size = 0;
    std::size_t err_size = 0;
    FILE* out = ::open_memstream(&out_text, &out_size);
    FILE* err = ::open_memstream(&err_text, &err_size);
    orvel::cli::Args args;
    args.command = orvel::cli::Command::Ports;
    // The JSON choice is set twice, here for the command's arguments and below for its streams,
    // and the two must agree.
    args.json = as_json;
    orvel::cli::Io io;
    io.out = out;
    io.err = err;
    io.json = as_json;
    io.abort = &abort;
    io.stop_signal = &signal;
    Captured c;
    c.status = orvel::cli::RunPorts(args, io, source, options);
    // open_memstream brings the pointer and the size up to date only on a flush or a close, so the
    // text is copied after this. The buffers belong to the caller and are released with free.
    std::fclose(out);
    std::fclose(err);
    c.out.assign(out_text, out_size);
    c.err.assign(err_text, err_size);
    std::free(out_text);
    std::free(err_text);
    return c;
}

// Keeps empty parts: "a\t\tb" gives three, and "x\n" gives "x" and an empty one. Empty text gives
// no parts at all.
std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) {
        parts.push_back(part);
    }
    // After a final separator getline reports the end and does not yield the empty part behind it,
    // so that part is added here.
    if (!text.empty() && text.back() == sep) {
        parts.push_back("");
    }
    return parts;
}

// Sets up a USB adapter with every field known and a native port with hardly any, so one listing
// shows both the filled and the unknown form of the columns.
class PortsCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        ftdi = tree.Device("ttyUSB0");
        uart = tree.Device("ttyS0");
        link = tree.ById("usb-FTDI_FT232R_USB_UART_A10K1ABC-if00-port0", "ttyUSB0");
        tree.Latency("ttyUSB0", "1\n");
        RawPort usb;
        usb.device = ftdi;
        usb.description = "FT232R USB UART";
        usb.transport = Transport::Usb;
        usb.usb_vid = 0x0403;
        usb.usb_pid = 0x6001;
        usb.manufacturer = "FTDI";
        usb.product = "FT232R\tUSB UART";  // a tab from the device must not split the line
        usb.serial_number = "A10K1ABC";
        RawPort native;
        native.device = uart;
        native.description = "ttyS0";
        native.transport = Transport::Native;
        // The adapter is put first on purpose for the order check: the output must have ttyS0
        // before ttyUSB0.
        source.list = {usb, native};
    }

    FakeTree tree;
    FakeSource source;
    std::string ftdi, uart, link;
};

}  // namespace

// The nine columns are device, stable name, transport, USB id, manufacturer, product, serial
// number, latency timer and access, with "-" for the unknown. The tab in the product comes out as
// a space, and the description is not printed. Access is "ok" because the scratch files can be
// opened.
TEST_F(PortsCommand, PrintsOneTabSeparatedLinePerDevice) {
    const Captured c = RunPortsHere(source, tree.Options(true), false);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.out, uart + "\t-\tnative\t-\t-\t-\t-\t-\tok\n" + ftdi + "\t" + link +
                         "\tusb\t0403:6001\tFTDI\tFT232R USB UART\tA10K1ABC\t1\tok\n");
}

// In JSON an unknown field is null and not "-", the description is included, and the tab in the
// product survives, since a JSON string can hold it escaped.
TEST_F(PortsCommand, JsonHasEveryFieldWithNullForTheUnknown) {
    const Captured c = RunPortsHere(source, tree.Options(true), true);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "");
    const json doc = json::parse(c.out);
    EXPECT_EQ(doc.at("ok"), true);
    const json expected = json::parse(R"([
        {"device": "UART", "by_id": null, "description": "ttyS0", "transport": "native",
         "usb_id": null, "manufacturer": null, "product": null, "serial_number": null,
         "latency_timer_ms": null, "access": "ok"},
        {"device": "FTDI", "by_id": "LINK", "description": "FT232R USB UART", "transport": "usb",
         "usb_id": "0403:6001", "manufacturer": "FTDI", "product": "FT232R\tUSB UART",
         "serial_number": "A10K1ABC", "latency_timer_ms": 1, "access": "ok"}])");
    json want = expected;
    // The scratch folder's paths are known only at run time, so they are put in after parsing.
    // Comparing whole arrays then also catches a missing or an extra key.
    want[0]["device"] = uart;
    want[1]["device"] = ftdi;
    want[1]["by_id"] = link;
    EXPECT_EQ(doc.at("ports"), want);
}

TEST_F(PortsCommand, NoDeviceIsSaidPlainlyAndIsNoFailure) {
    source.list.clear();
    const Captured text = RunPortsHere(source, tree.Options(true), false);
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, "No serial devices found.\n");
    EXPECT_EQ(text.err, "");

    const Captured js = RunPortsHere(source, tree.Options(true), true);
    EXPECT_EQ(js.status, 0);
    const json doc = json::parse(js.out);
    EXPECT_EQ(doc.at("ok"), true);
    EXPECT_EQ(doc.at("ports"), json::array());
    // In JSON mode the sentence moves into "messages", so stdout remains one document that parses.
    EXPECT_EQ(doc.at("messages"), json::array({"No serial devices found."}));
}

TEST_F(PortsCommand, AListThatCannotBeHadFails) {
    source.failure = "no sysfs";
    const Captured text = RunPortsHere(source, tree.Options(true), false);
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "orvel-cli: the serial devices cannot be listed: no sysfs\n");

    const Captured js = RunPortsHere(source, tree.Options(true), true);
    EXPECT_EQ(js.status, 1);
    // With --json a failure writes to both streams: a document with "ok" false on stdout and the
    // message as a JSON object on stderr.
    EXPECT_EQ(json::parse(js.out).at("ok"), false);
    EXPECT_EQ(json::parse(js.err).at("message"),
              "orvel-cli: the serial devices cannot be listed: no sysfs");
}

// A signal while the devices are looked at: nothing is listed, the stop is said, and the status
// tells the signal; --json still gives its document.
TEST_F(PortsCommand, AStopEndsWithTheSignalsStatus) {
    const Captured text = RunPortsHere(source, tree.Options(true), false, SIGTERM);
    // The shell's convention for a process ended by a signal: SIGTERM is 15 and gives 143, SIGINT
    // is 2 and gives 130.
    EXPECT_EQ(text.status, 128 + SIGTERM);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "orvel-cli: stopped while the serial devices were being looked at.\n");

    const Captured js = RunPortsHere(source, tree.Options(true), true, SIGINT);
    EXPECT_EQ(js.status, 128 + SIGINT);
    const json doc = json::parse(js.out);
    EXPECT_EQ(doc.at("ok"), false);
    // Empty although the source holds two devices: a stopped run does not hand out a partial list.
    EXPECT_EQ(doc.at("ports"), json::array());
    EXPECT_EQ(doc.at("error").at("kind"), "stopped");
    EXPECT_EQ(doc.at("error").at("status"), 128 + SIGINT);
}

// The real program on this machine: whatever devices it has, the text and the JSON list the
// same ones as the listing does in this process.
TEST(PortsProgram, ListsThisMachinesDevicesAsTextAndJson) {
    std::vector<PortInfo> here;
    std::string error;
    DiscoveryOptions no_access;
    // This list is the reference for names and transports alone, so the devices need not be opened
    // here; the program does its own access check.
    no_access.check_access = false;
    ASSERT_TRUE(Discover(*SystemPortSource(), no_access, &here, &error)) << error;

    const RunResult text = RunCli({"ports"});
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_EQ(text.err, "");
    if (here.empty()) {
        EXPECT_EQ(text.out, "No serial devices found.\n");
    } else {
        // Lines are matched with the reference by index, which relies on both listings having the
        // same sorted order.
        const std::vector<std::string> lines = Split(text.out, '\n');
        ASSERT_EQ(lines.size(), here.size() + 1) << text.out;  // and the final line end
        for (std::size_t i = 0; i < here.size(); ++i) {
            const std::vector<std::string> fields = Split(lines[i], '\t');
            ASSERT_EQ(fields.size(), 9u) << lines[i];
            EXPECT_EQ(fields[0], here[i].device);
            EXPECT_EQ(fields[1], here[i].by_id.empty() ? "-" : here[i].by_id);
            EXPECT_EQ(fields[2], TransportName(here[i].transport));
        }
    }

    const RunResult js = RunCli({"--json", "ports"});
    EXPECT_EQ(js.exit_code, 0);
    EXPECT_EQ(js.err, "");
    const json doc = json::parse(js.out);
    ASSERT_TRUE(doc.at("ports").is_array());
    ASSERT_EQ(doc.at("ports").size(), here.size());
    const std::set<std::string> keys = {
        "device",       "by_id",   "description",   "transport",        "usb_id",
        "manufacturer", "product", "serial_number", "latency_timer_ms", "access"};
    // The word for an unchecked device is left out, because the program must have looked at each
    // one it lists.
    const std::set<std::string> access_words = {"ok", "no permission", "busy", "missing",
                                                "unavailable"};
    for (std::size_t i = 0; i < here.size(); ++i) {
        const json& p = doc.at("ports")[i];
        std::set<std::string> got;
        for (const auto& [key, value] : p.items()) {
            got.insert(key);
        }
        // Equal sets mean that each key is there even when its value is null, and that no other
        // key has crept in.
        EXPECT_EQ(got, keys);
        EXPECT_EQ(p.at("device"), here[i].device);
        EXPECT_TRUE(access_words.count(p.at("access").get<std::string>())) << p.dump();
        EXPECT_TRUE(p.at("latency_timer_ms").is_null() || p.at("latency_timer_ms").is_number());
    }
}

// The ports command takes no argument, so an extra word is a usage error and gets the hint about
// --help.
TEST(PortsProgram, UsageErrors) {
    const RunResult r = RunCli({"ports", "extra"});
    EXPECT_EQ(r.exit_code, orvel::cli::kExitUsage);
    EXPECT_EQ(r.err,
              "orvel-cli: unexpected argument 'extra'\n"
              "Try 'orvel-cli --help' for more information.\n");
}

// A failed open on either road ends with the same advice the window shows.
TEST(PortsProgram, AFailedOpenSaysWhatToDo) {
    testing_support::ScratchDir dir;
    const std::string missing = dir.path() + "/ttyUSB0";
    testing_support::PtyPair line;
    // The serial binding takes a lock, and a lock leads the advice to its holder alone. That is
    // why the sentence below can be expected in full, with this child's pid.
    portstest::DeviceHolder holder(line.slave_path(), portstest::Hold::SerialBinding);
    ASSERT_TRUE(holder.held());
    const std::string busy_advice = line.slave_path() + " is in use by process " +
                                    std::to_string(holder.pid()) + " (" + portstest::kHolderName +
                                    ").";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string err;
    };
    // The two roads word the failure differently. The Base Station text names the path and the
    // system's error and puts the advice on the next line; the Out Station text is fixed and sets
    // the advice off with a blank line. The advice itself is the same for both.
    const Case cases[] = {
        {"Base Station, missing device",
         {"--port", missing, "list"},
         "Unable to open communications port : " + missing + "\n" + missing +
             ": No such file or directory\n" + missing + " does not exist." + kListHint + "\n"},
        {"Base Station, device in use",
         {"--port", line.slave_path(), "read-versions"},
         "Unable to open communications port : " + line.slave_path() + "\n" + line.slave_path() +
             ": Device or resource busy\n" + busy_advice + "\n"},
        {"Out Station, missing device",
         {"--port", missing, "outstation", "read-versions"},
         "Unable to open communications port.\n\nCouldn't open device.\n\n" + missing +
             " does not exist." + kListHint + "\n"},
        {"Out Station, device in use",
         {"--port", line.slave_path(), "outstation", "read-versions"},
         "Unable to open communications port.\n\nCouldn't open device.\n\n" + busy_advice + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = RunCli(c.args);
        // Missing or busy, on either road, the status is the same, so a script can tell a port
        // failure from a usage error without reading the text.
        EXPECT_EQ(r.exit_code, orvel::cli::kExitPort);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}
