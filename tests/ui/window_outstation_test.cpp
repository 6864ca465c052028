// The window's Out Station road against a recording fake window, with the real worker thread
// over a scripted link: the two flows, their notifications, failures shown and controls
// restored, the port handed back and forth, and closing while the worker runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "errors.h"
#include "fake_clock.h"
#include "fake_link.h"
#include "fake_window.h"
#include "image_builder.h"
#include "mini_boot_loader.h"
#include "orvel_updater_dlg.h"
#include "pty_pair.h"
#include "scratch_dir.h"

using namespace orvel::ui;
using orvel::MsgIcon;
using orvel::ui::testing::FakeWindow;
using outstation_testing::Bytes;
using outstation_testing::FakeLink;
using outstation_testing::MiniBootLoader;

namespace {

class WindowOutStation : public ::testing::Test {
  protected:
    void SetUp() override {
        link_.on_message = [this](const Bytes& m) {
            Bytes r(m[0] == 0x00 ? 32 : 8, 0);
            r[0] = m[0];
            if (m[0] == 0x00) {
                r[2] = 4;
                r[3] = 2;
                r[4] = 1;
                r[10] = 'M';
                r[22] = 'D';
            } else {
                r[6] = charger_;
            }
            link_.QueueMessage(r, 10);
        };
        win_.answers.push_back(IDNO);  // no user guide
        dlg_.m_strPortName = pty_.slave_path();
        dlg_.SetStartupPort(pty_.slave_path());
        dlg_.SetOutStationAllowed(true);
        dlg_.UseOutStationLink(link_, {});
        dlg_.OnInitDialog();
        ASSERT_TRUE(dlg_.PortOpen());
        win_.boxes.clear();
        win_.checks[IDC_BASE_STATION] = false;
        win_.checks[IDC_OUT_STATION] = true;
        dlg_.SelectOutStation();
    }
    void TearDown() override { dlg_.OnDestroy(); }
    // Chooses a valid image with n1 records in section 1 and n2 in section 2.
    void ChooseImage(int n1, int n2) {
        fwtest::ImageLayout l;
        l.count1 = static_cast<std::uint16_t>(n1);
        l.count2 = static_cast<std::uint16_t>(n2);
        for (int i = 0; i < n1; ++i)
            l.section1 = fwtest::Cat({l.section1, fwtest::Record(2, {1, 2})});
        for (int i = 0; i < n2; ++i) l.section2 = fwtest::Cat({l.section2, fwtest::Record(2, {3})});
        const std::string path = dir_.Write("fw.zfw", fwtest::BuildImage(l));
        win_.open_answers.push_back(path);
        dlg_.OnBrowseFirmware();
        ASSERT_EQ(dlg_.m_fw.m_strFirmwarePath, path);
    }
    template <typename Pred>
    bool PumpUntil(Pred pred, int timeout_ms = 20000) {
        return win_.PumpUntil(pred, timeout_ms);
    }
    bool BoxShown(const std::string& text) const { return win_.BoxShown(text); }

    testing_support::ScratchDir dir_;
    testing_support::PtyPair pty_;
    FakeWindow win_;
    testing_support::FakeClock clock_;
    FakeLink link_{clock_};
    MiniBootLoader bl_{link_};
    std::uint8_t charger_ = 1;
    COrvelUpdaterDlg dlg_{win_, clock_};
};

TEST_F(WindowOutStation, ButtonIsOfferedOnlyWhenAllowed) {
    dlg_.EnableControls();
    EXPECT_TRUE(win_.enabled[IDC_OUT_STATION]);
    dlg_.SetOutStationAllowed(false);
    dlg_.EnableControls();
    EXPECT_FALSE(win_.enabled[IDC_OUT_STATION]);
}

TEST_F(WindowOutStation, ReadVersions) {
    dlg_.OnReadVersions();
    EXPECT_FALSE(dlg_.PortOpen()) << "the worker's link has the device";
    EXPECT_TRUE(dlg_.m_bWorkerRunning);
    EXPECT_EQ(win_.progress_lo, 0);
    EXPECT_EQ(win_.progress_hi, 4);
    EXPECT_EQ(win_.texts[IDC_SOFTWARE_VERSION_BOX], "Unavailable");
    EXPECT_EQ(win_.texts[IDC_BOOT_VERSION], "");
    EXPECT_TRUE(win_.enabled[IDC_READ]);
    ASSERT_TRUE(PumpUntil([&] { return BoxShown("Version information received ok."); }));
    EXPECT_EQ(win_.boxes.back().caption, "Information");
    EXPECT_EQ(win_.boxes.back().icon, MsgIcon::Information);
    EXPECT_EQ(win_.texts[IDC_BOOT_VERSION], "V2.10");
    EXPECT_EQ(win_.texts[IDC_FIRMWARE_VERSION_BOX], "V4.02.B - M - D");
    EXPECT_EQ(win_.progress_pos, 0);
    EXPECT_EQ(link_.opened_name, pty_.slave_path());
}

TEST_F(WindowOutStation, WriteFirmware) {
    ChooseImage(10, 20);
    dlg_.OnWriteFirmware();
    EXPECT_EQ(win_.progress_hi, 32) << "both record counts plus 2, set before the command";
    EXPECT_FALSE(win_.enabled[IDC_WRITE_FIRMWARE]);
    ASSERT_TRUE(PumpUntil([&] { return BoxShown("Firmware updated successfully."); }));
    EXPECT_EQ(win_.steps_taken, 31) << "the charger check and one per record";
    EXPECT_EQ(bl_.records[1].size(), 20u);
    EXPECT_EQ(bl_.records[2].size(), 10u);
    EXPECT_EQ(win_.progress_pos, 0);
    // Controls come back on the Out Station road; the Base Station half stays off.
    EXPECT_TRUE(win_.enabled[IDC_WRITE_FIRMWARE]);
    EXPECT_TRUE(win_.enabled[IDC_READ]);
    EXPECT_FALSE(win_.enabled[IDC_LIST_FILES]);
}

TEST_F(WindowOutStation, FailuresAreShownAndTheControlsComeBack) {
    ChooseImage(1, 1);
    charger_ = 0;
    dlg_.OnWriteFirmware();
    ASSERT_TRUE(PumpUntil([&] { return !win_.boxes.empty(); }));
    EXPECT_EQ(win_.boxes.back().text,
              "No charger connected to system.\nPlease connect charger and try again.");
    EXPECT_TRUE(win_.enabled[IDC_WRITE_FIRMWARE]);
    EXPECT_TRUE(link_.raw_out.empty()) << "nothing written without a charger";

    win_.boxes.clear();
    charger_ = 1;
    bl_.erase_result = '-';
    dlg_.OnWriteFirmware();
    ASSERT_TRUE(PumpUntil([&] { return !win_.boxes.empty(); }));
    EXPECT_EQ(win_.boxes.back().text, "Failed to erase program memory.");
    EXPECT_TRUE(win_.enabled[IDC_WRITE_FIRMWARE]);
    // After a failure the next command opens the port afresh, resetting the link.
    int opens = 0;
    for (const auto& c : link_.calls) {
        opens += c.rfind("comm_open_str", 0) == 0;
    }
    EXPECT_EQ(opens, 2);
}

TEST_F(WindowOutStation, FailedOpenIsShownAndTheNextCommandOpensAgain) {
    link_.open_result = -2;
    dlg_.OnReadVersions();
    ASSERT_TRUE(PumpUntil([&] { return win_.boxes.size() >= 2; }, 30000));
    EXPECT_EQ(win_.boxes[0].text, "Unable to open communications port.\n\nCouldn't open device.");
    link_.open_result = 0;
    win_.boxes.clear();
    dlg_.OnReadVersions();
    ASSERT_TRUE(PumpUntil([&] { return BoxShown("Version information received ok."); }));
    int opens = 0;
    for (const auto& c : link_.calls) {
        opens += c.rfind("comm_open_str", 0) == 0;
    }
    EXPECT_EQ(opens, 2);
}

TEST_F(WindowOutStation, BaseStationStopsTheWorkerAndTakesThePortBack) {
    dlg_.OnReadVersions();
    ASSERT_TRUE(PumpUntil([&] { return BoxShown("Version information received ok."); }));
    win_.log.clear();
    win_.checks[IDC_OUT_STATION] = false;
    win_.checks[IDC_BASE_STATION] = true;
    dlg_.SelectBaseStation();
    EXPECT_FALSE(dlg_.m_bWorkerRunning);
    EXPECT_FALSE(link_.comm_is_open());
    EXPECT_TRUE(dlg_.PortOpen());
    EXPECT_TRUE(win_.enabled[IDC_LIST_FILES]);
    // Disabled while the worker stops, enabled after.
    const auto disable = std::find(win_.log.begin(), win_.log.end(), "enable 1032 0");
    const auto enable = std::find(disable, win_.log.end(), "enable 1032 1");
    EXPECT_NE(disable, win_.log.end());
    EXPECT_NE(enable, win_.log.end());
}

TEST_F(WindowOutStation, ClosingDuringAFirmwareWriteAsksAndThenStopsIt) {
    ChooseImage(0, 2000);
    bl_.ack_delay_ms = 3000;  // fake time: a write far longer than the test
    dlg_.OnWriteFirmware();
    ASSERT_TRUE(PumpUntil([&] { return win_.steps_taken >= 3; }));
    win_.answers.push_back(IDNO);
    EXPECT_FALSE(dlg_.OnCloseRequest());
    win_.answers.push_back(IDYES);
    EXPECT_TRUE(dlg_.OnCloseRequest());
    EXPECT_EQ(win_.boxes.back().icon, MsgIcon::Exclamation);
    dlg_.OnDestroy();
    EXPECT_FALSE(dlg_.m_bWorkerRunning);
    EXPECT_LT(bl_.records[1].size(), 2000u);
    win_.RunPosted();
    EXPECT_FALSE(BoxShown("Firmware updated successfully."));
}

TEST_F(WindowOutStation, ClosingWhileASentNotificationWaitsDoesNotDeadlock) {
    ChooseImage(1, 1);
    charger_ = 0;
    dlg_.OnWriteFirmware();
    // The charger failure is posted but the window never gets to it: it is closing.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        {
            std::lock_guard<std::mutex> g(win_.posted_lock);
            if (win_.posted.size() >= 3) {
                break;
            }
        }
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    dlg_.OnDestroy();
    EXPECT_FALSE(dlg_.m_bWorkerRunning);
}

TEST_F(WindowOutStation, PortNameTooLongForTheWorkerIsRefusedWithAMessage) {
    dlg_.m_strPortName = "/dev/" + std::string(5000, 'x');
    dlg_.OnReadVersions();
    ASSERT_FALSE(win_.boxes.empty());
    EXPECT_EQ(win_.boxes.back().caption, "Critical Error");
    EXPECT_NE(win_.boxes.back().text.find("too long"), std::string::npos);
    EXPECT_FALSE(dlg_.m_bWorkerRunning);
    EXPECT_EQ(dlg_.m_session.QueuedCommands(), 0u);
}

}  // namespace
