// The window's Out Station road against a recording fake window, with the real worker thread
// over a scripted link: the two flows, their notifications, failures shown and controls
// restored, the port handed back and forth, and closing while the worker runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "errors/errors.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_link.h"
#include "tests/support/fake_window.h"
#include "tests/support/image_builder.h"
#include "tests/support/mini_boot_loader.h"
#include "tests/support/pty_pair.h"
#include "tests/support/scratch_dir.h"
#include "ui/orvel_updater_dlg.h"

using namespace orvel::ui;
using orvel::MsgIcon;
using orvel::ui::testing::FakeWindow;
using outstation_testing::Bytes;
using outstation_testing::FakeLink;
using outstation_testing::MiniBootLoader;

namespace {

// Holds the worker inside its next request to the Out Station until opened again, so that a
// test can act while a command is queued or running.
class Gate {
  public:
    void Close() {
        std::lock_guard<std::mutex> g(lock_);
        open_ = false;
    }
    void Open() {
        {
            std::lock_guard<std::mutex> g(lock_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> g(lock_);
        cv_.wait(g, [this] { return open_; });
    }

  private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool open_ = true;
};

class WindowOutStation : public ::testing::Test {
  protected:
    void SetUp() override {
        link_.on_message = [this](const Bytes& m) {
            gate_.Pass();
            if (m[0] == 0x00 && !version_reply_) {
                return;
            }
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
    void TearDown() override {
        gate_.Open();
        dlg_.OnDestroy();
    }
    // An image with n1 records in section 1 and n2 in section 2, section 2's records holding
    // `mark`.
    static fwtest::Bytes Image(int n1, int n2, std::uint8_t mark = 3) {
        fwtest::ImageLayout l;
        l.count1 = static_cast<std::uint16_t>(n1);
        l.count2 = static_cast<std::uint16_t>(n2);
        for (int i = 0; i < n1; ++i)
            l.section1 = fwtest::Cat({l.section1, fwtest::Record(2, {1, 2})});
        for (int i = 0; i < n2; ++i)
            l.section2 = fwtest::Cat({l.section2, fwtest::Record(2, {mark})});
        return fwtest::BuildImage(l);
    }
    // Chooses a valid image with n1 records in section 1 and n2 in section 2.
    std::string ChooseImage(int n1, int n2, std::uint8_t mark = 3,
                            const std::string& name = "fw.zfw") {
        const std::string path = dir_.Write(name, Image(n1, n2, mark));
        win_.open_answers.push_back(path);
        dlg_.OnBrowseFirmware();
        EXPECT_EQ(dlg_.m_fw.m_strFirmwarePath, path);
        return path;
    }
    int Opens() const {
        int opens = 0;
        for (const auto& c : link_.calls) {
            opens += c.rfind("comm_open_str", 0) == 0;
        }
        return opens;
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
    Gate gate_;
    std::atomic<bool> version_reply_{true};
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
    // The box comes with the command's result; the controls only with the worker's end.
    ASSERT_TRUE(PumpUntil(
        [&] { return BoxShown("Firmware updated successfully.") && !dlg_.OutStationBusy(); }));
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
    ASSERT_TRUE(PumpUntil([&] { return !win_.boxes.empty() && !dlg_.OutStationBusy(); }));
    EXPECT_EQ(win_.boxes.back().text,
              "No charger connected to system.\nPlease connect charger and try again.");
    EXPECT_TRUE(win_.enabled[IDC_WRITE_FIRMWARE]);
    EXPECT_TRUE(link_.raw_out.empty()) << "nothing written without a charger";

    win_.boxes.clear();
    charger_ = 1;
    bl_.erase_result = '-';
    dlg_.OnWriteFirmware();
    ASSERT_TRUE(PumpUntil([&] { return !win_.boxes.empty() && !dlg_.OutStationBusy(); }));
    EXPECT_EQ(win_.boxes.back().text, "Failed to erase program memory.");
    EXPECT_TRUE(win_.enabled[IDC_WRITE_FIRMWARE]);
    // After a failure the next command opens the port afresh, resetting the link.
    EXPECT_EQ(Opens(), 2);
}

// A failed open ends the commands queued behind it: one box, and nothing asked of a closed
// port (which would only add a second box some seconds later).
TEST_F(WindowOutStation, FailedOpenEndsTheCommandsBehindItAndTheNextCommandOpensAgain) {
    link_.open_result = -2;
    int requests = 0;
    link_.on_message = [&, inner = link_.on_message](const Bytes& m) {
        ++requests;
        inner(m);
    };
    ChooseImage(1, 1);
    dlg_.OnReadVersions();
    dlg_.OnWriteFirmware();
    ASSERT_TRUE(PumpUntil([&] { return !dlg_.OutStationBusy(); }));
    ASSERT_EQ(win_.boxes.size(), 1u);
    EXPECT_EQ(win_.boxes[0].text, "Unable to open communications port.\n\nCouldn't open device.");
    EXPECT_EQ(requests, 0);
    EXPECT_TRUE(link_.raw_out.empty());
    EXPECT_TRUE(win_.enabled[IDC_WRITE_FIRMWARE]);
    EXPECT_TRUE(win_.enabled[IDC_COMM_SETTINGS]);

    link_.open_result = 0;
    win_.boxes.clear();
    dlg_.OnReadVersions();
    ASSERT_TRUE(PumpUntil([&] { return BoxShown("Version information received ok."); }));
    EXPECT_EQ(Opens(), 2);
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

// A command's end ends only that command: a read that fails while a write waits behind it
// gives back no control, and closing still asks about the write.
TEST_F(WindowOutStation, AReadFailingWhileAWriteIsQueuedBehindItKeepsTheWindowBusy) {
    ChooseImage(0, 2000);
    bl_.ack_delay_ms = 3000;  // fake time: a write far longer than the test
    version_reply_ = false;
    gate_.Close();
    dlg_.OnReadVersions();
    ASSERT_TRUE(win_.enabled[IDC_WRITE_FIRMWARE]) << "a read leaves Write Firmware on";
    dlg_.OnWriteFirmware();
    gate_.Open();
    ASSERT_TRUE(PumpUntil([&] {
        return BoxShown("Timout encountered while waiting for message") && win_.steps_taken >= 3;
    }));
    for (int id : {IDC_WRITE_FIRMWARE, IDC_BROWSE_FIRMWARE, IDC_BROWSE_SOFTWARE, IDC_READ,
                   IDC_BASE_STATION, IDC_OUT_STATION, IDC_COMM_SETTINGS}) {
        EXPECT_FALSE(win_.enabled[id]) << "control " << id << " while the write runs";
    }
    EXPECT_TRUE(dlg_.OutStationBusy());
    win_.answers.push_back(IDNO);
    EXPECT_FALSE(dlg_.OnCloseRequest());
    EXPECT_EQ(win_.boxes.back().text.rfind("A firmware update of the Out Station", 0), 0u);
}

// Each write programs the image that was validated when it was queued, whatever is chosen
// after it.
TEST_F(WindowOutStation, EachQueuedWriteProgramsItsOwnImage) {
    gate_.Close();
    ChooseImage(0, 3, 0xA1, "a.zfw");
    dlg_.OnWriteFirmware();
    ChooseImage(0, 2, 0xB2, "b.zfw");
    dlg_.OnWriteFirmware();  // what a second click runs
    gate_.Open();
    ASSERT_TRUE(PumpUntil([&] { return !dlg_.OutStationBusy(); }));
    int ok = 0;
    for (const auto& b : win_.boxes) {
        ok += b.text == "Firmware updated successfully.";
    }
    EXPECT_EQ(ok, 2);
    ASSERT_EQ(bl_.records[1].size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(bl_.records[1][i][2], i < 3 ? 0xA1 : 0xB2) << "record " << i;
    }
}

// An image replaced or cut after it was validated is refused before anything of it is sent,
// with the validator's words for it.
TEST_F(WindowOutStation, AnImageChangedAfterValidationIsRefusedWithTheValidatorsWords) {
    const fwtest::Bytes chosen = Image(0, 4);
    struct Case {
        const char* name;
        fwtest::Bytes replacement;
        std::string text;
    } cases[] = {
        {"another valid image", Image(0, 4, 0x77), orvel::firmware::kImageChangedText},
        {"cut short", fwtest::Bytes(chosen.begin(), chosen.end() - 2),
         orvel::firmware::kShortImageText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        win_.boxes.clear();
        link_.raw_out.clear();
        const std::string path = ChooseImage(0, 4);
        gate_.Close();
        dlg_.OnWriteFirmware();
        std::filesystem::remove(path);
        dir_.Write("fw.zfw", c.replacement);
        gate_.Open();
        ASSERT_TRUE(PumpUntil([&] { return !dlg_.OutStationBusy(); }));
        ASSERT_EQ(win_.boxes.size(), 1u);
        EXPECT_EQ(win_.boxes[0].text, c.text);
        EXPECT_TRUE(link_.raw_out.empty()) << "nothing routed, nothing of the image sent";
        EXPECT_TRUE(win_.enabled[IDC_WRITE_FIRMWARE]);
    }
}

// The port cannot change under the worker; once it is idle, a new device is the one the next
// command opens.
TEST_F(WindowOutStation, CommunicationSettingsWaitForTheWorkerAndMoveItToTheNewDevice) {
    gate_.Close();
    dlg_.OnReadVersions();
    EXPECT_FALSE(win_.enabled[IDC_COMM_SETTINGS]);
    win_.com_result = IDOK;
    testing_support::PtyPair other;
    win_.com_port_typed = other.slave_path();
    dlg_.OnCommunicationSettings();  // reached anyway: changes nothing
    EXPECT_EQ(dlg_.m_strPortName, pty_.slave_path());
    gate_.Open();
    ASSERT_TRUE(PumpUntil([&] { return BoxShown("Version information received ok."); }));
    ASSERT_TRUE(PumpUntil([&] { return !dlg_.OutStationBusy(); }));
    EXPECT_TRUE(win_.enabled[IDC_COMM_SETTINGS]);

    win_.boxes.clear();
    dlg_.OnCommunicationSettings();
    ASSERT_EQ(win_.boxes.size(), 1u);
    EXPECT_EQ(win_.boxes[0].text, other.slave_path() + " : Opened successfully");
    EXPECT_FALSE(link_.comm_is_open()) << "the idle worker let its device go";
    EXPECT_FALSE(win_.enabled[IDC_LIST_FILES]) << "still on the Out Station road";
    dlg_.OnReadVersions();
    ASSERT_TRUE(PumpUntil([&] { return BoxShown("Version information received ok."); }));
    EXPECT_EQ(link_.opened_name, other.slave_path());
}

// The road cannot be left while a command is queued or running; once it has ended it can.
TEST_F(WindowOutStation, BaseStationIsOffWhileACommandIsQueuedOrRunning) {
    gate_.Close();
    dlg_.OnReadVersions();
    EXPECT_FALSE(win_.enabled[IDC_BASE_STATION]);
    EXPECT_TRUE(win_.enabled[IDC_READ]);
    gate_.Open();
    ASSERT_TRUE(PumpUntil([&] { return !dlg_.OutStationBusy(); }));
    EXPECT_TRUE(win_.enabled[IDC_BASE_STATION]);
    EXPECT_TRUE(win_.enabled[IDC_OUT_STATION]);
}

// Should Base Station be selected all the same, the command is cancelled at its next check:
// the window does not wait for it to run to its end.
TEST_F(WindowOutStation, LeavingTheRoadMidCommandDoesNotWaitForTheCommand) {
    ChooseImage(0, 2000);
    bl_.ack_delay_ms = 3000;
    dlg_.OnWriteFirmware();
    ASSERT_TRUE(PumpUntil([&] { return win_.steps_taken >= 3; }));
    win_.checks[IDC_OUT_STATION] = false;
    win_.checks[IDC_BASE_STATION] = true;
    const auto t0 = std::chrono::steady_clock::now();
    dlg_.SelectBaseStation();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_FALSE(dlg_.m_bWorkerRunning);
    EXPECT_LT(bl_.records[1].size(), 2000u);
    EXPECT_TRUE(dlg_.PortOpen());
    EXPECT_TRUE(win_.enabled[IDC_LIST_FILES]);
    win_.RunPosted();
    EXPECT_FALSE(BoxShown("Firmware updated successfully."));
}

}  // namespace
