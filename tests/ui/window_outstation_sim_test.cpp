// The window's Out Station road against the Out Station simulator on a pseudo-terminal, the
// Base Station's direct port on another: both flows through the real worker and link library,
// and closing the window while a firmware write runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "sim/outstation/outsim.h"
#include "tests/support/fake_window.h"
#include "tests/support/image_builder.h"
#include "tests/support/pty_pair.h"
#include "tests/support/scratch_dir.h"
#include "tests/ui/quick_timings.h"
#include "ui/orvel_updater_dlg.h"

using namespace orvel::ui;
using orvel::ui::testing::FakeWindow;

namespace {

class WindowOutStationSim : public ::testing::Test {
  protected:
    void TearDown() override {
        dlg_.OnDestroy();
        sim_.reset();
    }
    static orvel::firmware::OutStationTimings Quick() { return orvel::ui::testing::QuickPauses(); }
    // out_station_port: the device the Out Station road opens; empty: the simulator's.
    void Start(outsim::Options o, const orvel::firmware::OutStationTimings& t = Quick(),
               const std::optional<std::string>& out_station_port = std::nullopt) {
        sim_ = std::make_unique<outsim::OutStationSim>(std::move(o));
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
        dlg_.UseOutStationLink(orvel::trans::VexcomLink(), t);
        win_.answers.push_back(IDNO);
        dlg_.SetStartupPort(direct_.slave_path());
        dlg_.SetOutStationAllowed(true);
        dlg_.SetOutStationPort(out_station_port.value_or(sim_->device_path()));
        dlg_.OnInitDialog();
        win_.boxes.clear();
        win_.checks[IDC_BASE_STATION] = false;
        win_.checks[IDC_OUT_STATION] = true;
        dlg_.SelectOutStation();
    }
    template <typename Pred>
    bool PumpUntil(Pred pred) {
        return win_.PumpUntil(pred);
    }
    bool Shown(const std::string& text) const { return win_.BoxShown(text); }
    // An image whose section 2 records hold `mark`.
    static fwtest::Bytes Image(int n1, int n2, std::uint8_t mark = 9) {
        fwtest::ImageLayout l;
        l.count1 = static_cast<std::uint16_t>(n1);
        l.count2 = static_cast<std::uint16_t>(n2);
        for (int i = 0; i < n1; ++i)
            l.section1 = fwtest::Cat({l.section1, fwtest::Record(2, fwtest::Bytes(20, 7))});
        for (int i = 0; i < n2; ++i)
            l.section2 = fwtest::Cat({l.section2, fwtest::Record(2, fwtest::Bytes(20, mark))});
        return fwtest::BuildImage(l);
    }
    std::string ChooseImage(int n1, int n2, std::uint8_t mark = 9,
                            const std::string& name = "fw.zfw") {
        const std::string path = dir_.Write(name, Image(n1, n2, mark));
        win_.open_answers.push_back(path);
        dlg_.OnBrowseFirmware();
        return path;
    }
    // Pumps until no Out Station command is left, then a little longer: a box that would
    // come late would come now.
    bool Settle() {
        if (!PumpUntil([&] { return !dlg_.OutStationBusy(); })) {
            return false;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < end) {
            win_.RunPosted();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    int BoxesSaying(const std::string& text) const {
        int n = 0;
        for (const auto& b : win_.boxes) {
            n += b.text == text;
        }
        return n;
    }

    testing_support::ScratchDir dir_;
    testing_support::PtyPair direct_;
    std::unique_ptr<outsim::OutStationSim> sim_;
    FakeWindow win_;
    COrvelUpdaterDlg dlg_{win_};
};

TEST_F(WindowOutStationSim, ReadsVersionsAndWritesFirmware) {
    outsim::Options o;
    o.boot_version = "BL 9.9";
    Start(o);
    dlg_.OnReadVersions();
    ASSERT_TRUE(PumpUntil([&] { return Shown("Version information received ok."); }));
    EXPECT_EQ(win_.texts[IDC_BOOT_VERSION], "BL 9.9");
    EXPECT_EQ(win_.texts[IDC_FIRMWARE_VERSION_BOX], "V1.05.C - OS-MAIN - DSP-4");
    EXPECT_EQ(win_.texts[IDC_SOFTWARE_VERSION_BOX], "Unavailable");

    ChooseImage(3, 4);
    dlg_.OnWriteFirmware();
    ASSERT_TRUE(PumpUntil([&] { return Shown("Firmware updated successfully."); }));
    EXPECT_EQ(sim_->StageRecords(1).size(), 4u);
    EXPECT_EQ(sim_->StageRecords(2).size(), 3u);
    EXPECT_EQ(win_.steps_taken, 4 + 1 + 4 + 3);
    EXPECT_TRUE(win_.enabled[IDC_WRITE_FIRMWARE]);
}

TEST_F(WindowOutStationSim, ClosingDuringAFirmwareWriteStopsItPromptly) {
    outsim::Options o;
    o.record_delay_ms = 50;
    Start(o);
    ChooseImage(50, 50);
    dlg_.OnWriteFirmware();
    ASSERT_TRUE(PumpUntil([&] { return win_.steps_taken >= 3; }));
    win_.answers.push_back(IDYES);
    ASSERT_TRUE(dlg_.OnCloseRequest());
    const auto t0 = std::chrono::steady_clock::now();
    dlg_.OnDestroy();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(2)) << "the worker stops at its next check";
    EXPECT_FALSE(orvel::trans::VexcomLink().comm_is_open());
    EXPECT_LT(sim_->StageRecords(1).size(), 50u);
    win_.RunPosted();
    EXPECT_TRUE(win_.boxes.size() == 1) << "only the question: no failure box while closing";
}

// A read that fails while a write waits behind it ends only itself: the write keeps every
// control off and the close question until it has ended.
TEST_F(WindowOutStationSim, AReadFailingWhileAWriteIsQueuedBehindItKeepsTheWindowBusy) {
    outsim::Options o;
    o.no_version_reply = true;
    o.record_delay_ms = 60;
    auto t = Quick();
    t.version_reply_ms = 300;
    Start(o, t);
    ChooseImage(3, 4);
    dlg_.OnReadVersions();
    dlg_.OnWriteFirmware();
    ASSERT_TRUE(PumpUntil([&] {
        return Shown("Timout encountered while waiting for message") && win_.steps_taken >= 3;
    }));
    for (int id :
         {IDC_WRITE_FIRMWARE, IDC_BROWSE_FIRMWARE, IDC_READ, IDC_BASE_STATION, IDC_COMM_SETTINGS}) {
        EXPECT_FALSE(win_.enabled[id]) << "control " << id << " while the write runs";
    }
    win_.answers.push_back(IDNO);
    EXPECT_FALSE(dlg_.OnCloseRequest()) << "the close question is still asked";
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(Shown("Firmware updated successfully."));
    EXPECT_EQ(sim_->StageRecords(1).size(), 4u);
    EXPECT_EQ(sim_->StageRecords(2).size(), 3u);
    for (int id : {IDC_WRITE_FIRMWARE, IDC_READ, IDC_BASE_STATION, IDC_COMM_SETTINGS}) {
        EXPECT_TRUE(win_.enabled[id]) << "control " << id << " after the write";
    }
}

// Two writes queued one behind the other each program the image chosen for them.
TEST_F(WindowOutStationSim, EachQueuedWriteProgramsItsOwnImage) {
    auto t = Quick();
    t.route_start_pause_ms = 1000;  // room to look at the first write before the second
    Start({}, t);
    ChooseImage(0, 3, 0xA1, "a.zfw");
    dlg_.OnWriteFirmware();
    ChooseImage(0, 2, 0xB2, "b.zfw");
    dlg_.OnWriteFirmware();  // what a second click runs
    const auto marks = [&] {
        std::string m;
        for (const auto& r : sim_->StageRecords(1)) {
            m += r[2] == 0xA1 ? 'A' : r[2] == 0xB2 ? 'B' : '?';
        }
        return m;
    };
    ASSERT_TRUE(PumpUntil([&] { return BoxesSaying("Firmware updated successfully.") == 1; }));
    EXPECT_EQ(marks(), "AAA");
    ASSERT_TRUE(Settle());
    EXPECT_EQ(BoxesSaying("Firmware updated successfully."), 2);
    EXPECT_EQ(marks(), "BB");
}

// An image replaced before the first stage, or cut between the stages, is refused before
// anything of it reaches the DSP, in the validator's words.
TEST_F(WindowOutStationSim, AnImageChangedAfterValidationNeverReachesTheDsp) {
    auto t = Quick();
    t.between_stages_ms = 1500;  // room to cut the file between the stages
    Start({}, t);
    std::string path = ChooseImage(2, 3);
    dir_.Write("fw.zfw", Image(2, 3, 0x55));
    dlg_.OnWriteFirmware();
    ASSERT_TRUE(Settle());
    ASSERT_EQ(win_.boxes.size(), 1u);
    EXPECT_EQ(win_.boxes[0].text, orvel::firmware::kImageChangedText);
    EXPECT_TRUE(sim_->StageRecords(1).empty());

    win_.boxes.clear();
    path = ChooseImage(2, 3);
    dlg_.OnWriteFirmware();
    ASSERT_TRUE(PumpUntil([&] { return win_.steps_taken >= 1 + 3; }));
    const fwtest::Bytes whole = Image(2, 3);
    dir_.Write("fw.zfw", fwtest::Bytes(whole.begin(), whole.end() - 5));
    ASSERT_TRUE(Settle());
    ASSERT_EQ(win_.boxes.size(), 1u);
    EXPECT_EQ(win_.boxes[0].text, orvel::firmware::kShortImageText);
    EXPECT_EQ(sim_->StageRecords(1).size(), 3u);
    EXPECT_TRUE(sim_->StageRecords(2).empty());
}

// Communication Settings is off while a command is queued or running; between commands,
// the device the worker holds can be chosen without the program's own hold refusing it.
TEST_F(WindowOutStationSim, SettingsWaitForTheWorkerAndTakeTheDeviceItHeld) {
    outsim::Options o;
    o.reply_delay_ms = 400;
    Start(o);
    dlg_.OnReadVersions();
    EXPECT_FALSE(win_.enabled[IDC_COMM_SETTINGS]);
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(Shown("Version information received ok."));
    EXPECT_TRUE(win_.enabled[IDC_COMM_SETTINGS]);

    win_.boxes.clear();
    win_.com_result = IDOK;
    win_.com_port_typed = sim_->device_path();
    dlg_.OnCommunicationSettings();
    ASSERT_EQ(win_.boxes.size(), 1u);
    EXPECT_EQ(win_.boxes[0].text, sim_->device_path() + " : Opened successfully");
    // The next Out Station command takes the device back from the direct port.
    win_.boxes.clear();
    dlg_.OnReadVersions();
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(Shown("Version information received ok."));
}

// With the road on the window's own port, a device chosen between commands is the one the
// next command opens.
TEST_F(WindowOutStationSim, TheNextCommandOpensTheDeviceChosenBetweenCommands) {
    Start({}, Quick(), "");
    dlg_.OnReadVersions();  // nothing answers on the window's first device
    ASSERT_TRUE(Settle());
    EXPECT_FALSE(Shown("Version information received ok."));

    win_.boxes.clear();
    win_.com_result = IDOK;
    win_.com_port_typed = sim_->device_path();
    dlg_.OnCommunicationSettings();
    dlg_.OnReadVersions();
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(Shown("Version information received ok."));
    EXPECT_EQ(win_.texts[IDC_FIRMWARE_VERSION_BOX], "V1.05.C - OS-MAIN - DSP-4");
}

// A device that will not open ends the commands queued behind the open: one box, nothing
// run on a closed port.
TEST_F(WindowOutStationSim, AFailedOpenEndsTheCommandsBehindIt) {
    Start({}, Quick(), "/dev/no-such-orvel-port");
    ChooseImage(1, 1);
    dlg_.OnReadVersions();
    dlg_.OnWriteFirmware();
    ASSERT_TRUE(Settle());
    ASSERT_EQ(win_.boxes.size(), 1u);
    EXPECT_EQ(win_.boxes[0].text.rfind("Unable to open communications port.", 0), 0u);
    EXPECT_TRUE(win_.enabled[IDC_WRITE_FIRMWARE]);
    EXPECT_TRUE(win_.enabled[IDC_COMM_SETTINGS]);
}

// Base Station is off while a command runs and comes back after it; the window does not wait
// for a command to end should the road be left all the same.
TEST_F(WindowOutStationSim, BaseStationDuringACommand) {
    outsim::Options o;
    o.reply_delay_ms = 400;
    o.record_delay_ms = 50;
    Start(o);
    dlg_.OnReadVersions();
    EXPECT_FALSE(win_.enabled[IDC_BASE_STATION]);
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(win_.enabled[IDC_BASE_STATION]);

    ChooseImage(50, 50);
    dlg_.OnWriteFirmware();
    ASSERT_TRUE(PumpUntil([&] { return win_.steps_taken >= 4 + 3; }));
    win_.checks[IDC_OUT_STATION] = false;
    win_.checks[IDC_BASE_STATION] = true;
    const auto t0 = std::chrono::steady_clock::now();
    dlg_.SelectBaseStation();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_FALSE(dlg_.m_bWorkerRunning);
    EXPECT_TRUE(dlg_.PortOpen());
    EXPECT_LT(sim_->StageRecords(1).size(), 50u);
}

}  // namespace
