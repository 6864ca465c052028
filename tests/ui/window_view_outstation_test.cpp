// The Out Station road through the real Qt window, offscreen, against the Out Station
// simulator: one scenario of each order of clicks that once went wrong, with the buttons
// clicked as an operator would and the boxes answered by a hook.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "basestation/firmware.h"
#include "sim/outstation/outsim.h"
#include "tests/support/image_builder.h"
#include "tests/support/pty_pair.h"
#include "tests/support/scratch_dir.h"
#include "tests/ui/quick_timings.h"
#include "trans/link_api.h"
#include "ui/resource.h"
#include "ui_qt/main_window.h"

using namespace orvel::ui;

namespace {

class OutStationAtTheView : public ::testing::Test {
  protected:
    void TearDown() override {
        view_.reset();
        sim_.reset();
    }
    void Start(outsim::Options o, const std::string& out_station_port = {}) {
        sim_ = std::make_unique<outsim::OutStationSim>(std::move(o));
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
        view_ = std::make_unique<COrvelUpdaterView>(MainLayout::WithVersions);
        view_->SetMessageHook([this](const std::string& text, const std::string&,
                                     MsgButtons buttons, orvel::MsgIcon) {
            shown_.push_back(text);
            return buttons == MsgButtons::YesNo ? IDNO : IDOK;
        });
        orvel::firmware::OutStationTimings t = orvel::ui::testing::QuickPauses();
        t.version_reply_ms = 400;
        view_->logic().UseOutStationLink(orvel::trans::VexcomLink(), t);
        view_->logic().SetStartupPort(direct_.slave_path());
        view_->logic().SetOutStationAllowed(true);
        view_->logic().SetOutStationPort(out_station_port.empty() ? sim_->device_path()
                                                                  : out_station_port);
        view_->Initialise();
        shown_.clear();
        Click(IDC_OUT_STATION);
    }
    void Click(int id) {
        auto* b = qobject_cast<QAbstractButton*>(view_->form().Control(id));
        ASSERT_NE(b, nullptr);
        b->click();  // does nothing on a disabled button, as for the operator
    }
    bool On(int id) { return view_->form().Control(id)->isEnabled(); }
    // Lets the window handle its events until pred holds; false after 20 s.
    template <typename Pred>
    bool ProcessUntil(Pred pred) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Until no command is left, and a moment longer for anything late.
    bool Settle() {
        if (!ProcessUntil([&] { return !view_->logic().OutStationBusy(); })) {
            return false;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        return ProcessUntil([&] { return std::chrono::steady_clock::now() > end; });
    }
    std::string Image(int n, std::uint8_t mark, const std::string& name = "fw.zfw") {
        fwtest::ImageLayout l;
        l.count2 = static_cast<std::uint16_t>(n);
        for (int i = 0; i < n; ++i)
            l.section2 = fwtest::Cat({l.section2, fwtest::Record(2, fwtest::Bytes(8, mark))});
        return dir_.Write(name, fwtest::BuildImage(l));
    }
    // What choosing the image with the browse button leaves behind.
    void Choose(const std::string& path) {
        ASSERT_TRUE(orvel::firmware::ChooseFirmwareImage(view_->logic(), view_->logic().m_fw, path)
                        .outcome.ok);
    }
    int Said(const std::string& text) const {
        return static_cast<int>(std::count(shown_.begin(), shown_.end(), text));
    }

    testing_support::ScratchDir dir_;
    testing_support::PtyPair direct_;
    std::unique_ptr<outsim::OutStationSim> sim_;
    std::unique_ptr<COrvelUpdaterView> view_;
    std::vector<std::string> shown_;
};

// Read, then Write Firmware while the read runs: the read fails, the write goes on with every
// button off, and only its end gives them back.
TEST_F(OutStationAtTheView, AReadFailingBeforeAQueuedWrite) {
    outsim::Options o;
    o.no_version_reply = true;
    o.record_delay_ms = 40;
    Start(o);
    Choose(Image(6, 0xA1));
    Click(IDC_READ);
    EXPECT_FALSE(On(IDC_BASE_STATION));
    EXPECT_FALSE(On(IDC_COMM_SETTINGS));
    Click(IDC_WRITE_FIRMWARE);
    ASSERT_TRUE(
        ProcessUntil([&] { return Said("Timout encountered while waiting for message") == 1; }));
    ASSERT_TRUE(ProcessUntil([&] { return sim_->StageRecords(1).size() >= 2; }));
    QCoreApplication::processEvents();
    for (int id :
         {IDC_WRITE_FIRMWARE, IDC_BROWSE_FIRMWARE, IDC_READ, IDC_BASE_STATION, IDC_COMM_SETTINGS}) {
        EXPECT_FALSE(On(id)) << "control " << id << " while the write runs";
    }
    // A second image chosen now is not what the running write programs.
    Choose(Image(6, 0xB2, "other.zfw"));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Said("Firmware updated successfully."), 1);
    for (const auto& r : sim_->StageRecords(1)) {
        EXPECT_EQ(r[2], 0xA1);
    }
    for (int id : {IDC_WRITE_FIRMWARE, IDC_READ, IDC_BASE_STATION, IDC_COMM_SETTINGS}) {
        EXPECT_TRUE(On(id)) << "control " << id << " after the write";
    }
}

// An image replaced after it was chosen is refused in the validator's words.
TEST_F(OutStationAtTheView, AnImageReplacedAfterItWasChosen) {
    Start({});
    Choose(Image(3, 0x11));
    Image(3, 0x22);  // the same name, other records
    Click(IDC_WRITE_FIRMWARE);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(shown_, std::vector<std::string>{orvel::firmware::kImageChangedText});
    EXPECT_TRUE(sim_->StageRecords(1).empty());
}

// Communication Settings is off during a command; between commands the device the worker
// held opens, and Base Station takes the window back to the direct port.
TEST_F(OutStationAtTheView, SettingsAndBaseStationAroundACommand) {
    outsim::Options o;
    o.reply_delay_ms = 300;
    Start(o);
    Click(IDC_READ);
    EXPECT_FALSE(On(IDC_COMM_SETTINGS));
    EXPECT_FALSE(On(IDC_BASE_STATION));
    Click(IDC_BASE_STATION);  // off: nothing happens, nothing waits
    EXPECT_TRUE(view_->logic().m_bWorkerRunning);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Said("Version information received ok."), 1);
    EXPECT_EQ(view_->form().GetControlText(IDC_FIRMWARE_VERSION_BOX), "V1.05.C - OS-MAIN - DSP-4");

    view_->SetComSettingsHook([&](std::string* port) {
        *port = sim_->device_path();
        return IDOK;
    });
    ASSERT_TRUE(On(IDC_COMM_SETTINGS));
    Click(IDC_COMM_SETTINGS);
    EXPECT_EQ(shown_.back(), sim_->device_path() + " : Opened successfully");
    Click(IDC_BASE_STATION);
    EXPECT_FALSE(view_->logic().m_bWorkerRunning);
    EXPECT_TRUE(view_->logic().PortOpen());
    EXPECT_TRUE(On(IDC_LIST_FILES));
}

// A device that will not open: one box, and the write queued behind it never runs.
TEST_F(OutStationAtTheView, AFailedOpenWithAWriteBehindIt) {
    Start({}, "/dev/no-such-orvel-port");
    Choose(Image(2, 0x33));
    Click(IDC_READ);
    Click(IDC_WRITE_FIRMWARE);
    ASSERT_TRUE(Settle());
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].rfind("Unable to open communications port.", 0), 0u);
    EXPECT_TRUE(On(IDC_WRITE_FIRMWARE));
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
