// The window's message for a port that will not open ends with the same advice as the
// command line: the window logic with a recording fake window, real device nodes behind it.
#include <gtest/gtest.h>

#include <string>

#include "tests/ports/device_holder.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_window.h"
#include "tests/support/pty_pair.h"
#include "tests/support/scratch_dir.h"
#include "ui/orvel_updater_dlg.h"

using namespace orvel::ui;
using orvel::ui::testing::FakeWindow;

namespace {

// The expected texts append the device path, a blank line and the advice to this; comparison is
// exact, so the space before the colon counts.
constexpr const char* kOpenFailed = "Unable to open communications port : ";

// dlg is built from win and clock, so both must stay declared above it: members are initialised in
// declaration order and destroyed in reverse.
struct Window {
    FakeWindow win;
    testing_support::FakeClock clock;
    COrvelUpdaterDlg dlg{win, clock};
};

}  // namespace

TEST(WindowOpenAdvice, AMissingDeviceAtStartUpPointsToTheList) {
    testing_support::ScratchDir dir;
    // The node is sought inside the scratch folder, so adapters plugged into the machine cannot
    // change the result.
    const std::string missing = dir.path() + "/ttyUSB0";
    Window w;
    w.dlg.SetStartupPort(missing);
    w.dlg.OnInitDialog();
    ASSERT_EQ(w.win.boxes.size(), 2u);  // the user guide question, then the port
    EXPECT_EQ(w.win.boxes[1].text, kOpenFailed + missing + "\n\n" + missing +
                                       " does not exist. `orvel-cli ports` lists the serial "
                                       "devices of this machine.");
    EXPECT_FALSE(w.dlg.PortOpen());
}

TEST(WindowOpenAdvice, ADeviceInUseChosenInTheSettingsNamesItsHolder) {
    testing_support::PtyPair start_line;
    testing_support::PtyPair held_line;
    portstest::DeviceHolder holder(held_line.slave_path(), portstest::Hold::SerialBinding);
    // Without the holder the second open could succeed, and the test would fail for an unrelated
    // reason.
    ASSERT_TRUE(holder.held());
    Window w;
    w.dlg.SetStartupPort(start_line.slave_path());
    w.dlg.OnInitDialog();
    ASSERT_TRUE(w.dlg.PortOpen());
    // Clearing the start-up boxes makes the count and index below refer to the settings change
    // alone.
    w.win.boxes.clear();

    w.win.com_result = IDOK;
    w.win.com_port_typed = held_line.slave_path();
    w.dlg.OnCommunicationSettings();
    // The start-up line was open before, so a failed change leaves no port open instead of falling
    // back to it.
    EXPECT_FALSE(w.dlg.PortOpen());
    ASSERT_EQ(w.win.boxes.size(), 1u);
    EXPECT_EQ(w.win.boxes[0].text, kOpenFailed + held_line.slave_path() + "\n\n" +
                                       held_line.slave_path() + " is in use by process " +
                                       std::to_string(holder.pid()) + " (" +
                                       portstest::kHolderName + ").");
}
