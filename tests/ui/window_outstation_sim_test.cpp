// The window's Out Station road against the Out Station simulator on a pseudo-terminal, the
// Base Station's direct port on another: both flows through the real worker and link library,
// and closing the window while a firmware write runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_window.h"
#include "image_builder.h"
#include "orvel_updater_dlg.h"
#include "outsim.h"
#include "pty_pair.h"
#include "scratch_dir.h"

using namespace orvel::ui;
using orvel::ui::testing::FakeWindow;

namespace {

class WindowOutStationSim : public ::testing::Test {
  protected:
    void TearDown() override {
        dlg_.OnDestroy();
        sim_.reset();
    }
    void Start(outsim::Options o) {
        sim_ = std::make_unique<outsim::OutStationSim>(std::move(o));
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
        orvel::firmware::OutStationTimings t;
        t.route_reset_pause_ms = 50;
        t.route_start_pause_ms = 150;
        t.after_read_version_ms = 50;
        t.after_load_ms = 50;
        t.between_stages_ms = 50;
        t.second_stage_pause_ms = 100;
        dlg_.UseOutStationLink(orvel::trans::VexcomLink(), t);
        win_.answers.push_back(IDNO);
        dlg_.SetStartupPort(direct_.slave_path());
        dlg_.SetOutStationAllowed(true);
        dlg_.SetOutStationPort(sim_->device_path());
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
    void ChooseImage(int n1, int n2) {
        fwtest::ImageLayout l;
        l.count1 = static_cast<std::uint16_t>(n1);
        l.count2 = static_cast<std::uint16_t>(n2);
        for (int i = 0; i < n1; ++i)
            l.section1 = fwtest::Cat({l.section1, fwtest::Record(2, fwtest::Bytes(20, 7))});
        for (int i = 0; i < n2; ++i)
            l.section2 = fwtest::Cat({l.section2, fwtest::Record(2, fwtest::Bytes(20, 9))});
        win_.open_answers.push_back(dir_.Write("fw.zfw", fwtest::BuildImage(l)));
        dlg_.OnBrowseFirmware();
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

}  // namespace
