// OrvelUpdater.exe, the native window of the Windows build, under Wine on a virtual X server,
// against the simulators on pseudo-terminals that Wine shows as COM5 (Base Station) and COM6
// (Out Station). orvel-ui-driver.exe plays the technician: it clicks, picks list entries,
// fills in the file dialogs and answers the message boxes by window messages, and reads back
// what the window shows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/basestation/basesim.h"
#include "sim/outstation/outsim.h"
#include "tests/support/basesim_fixture.h"
#include "tests/support/image_builder.h"
#include "tests/winecli/wine_run.h"
#include "ui/resource.h"

namespace fs = std::filesystem;
using fwtest::Bytes;
using testing_support::Pattern;
using testing_support::RunResult;
using winetest::WindowsPath;
using namespace orvel::ui;

namespace {

constexpr int kBaseStationPort = 5;
constexpr int kOutStationPort = 6;
const std::string kProduct = "TQR/VLX File Transfer Utility";
// Long enough for a first start of Wine's services on a loaded machine.
const std::string kStartMs = "60000";
const std::string kStepMs = "20000";

std::string Id(int id) {
    return std::to_string(id);
}

class WineWindow : public testing_support::BaseSimTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(BaseSimTest::SetUp());
        if (winetest::WindowsBuild().empty()) {
            GTEST_SKIP() << winetest::kSkipReason;
        }
        if (winetest::WineDisplay().empty()) {
            GTEST_SKIP() << winetest::kNoDisplayReason;
        }
        ServeTwoFiles();
    }
    void TearDown() override {
        if (window_) {
            window_->Kill();
            window_->Wait();
        }
        base_com_.reset();
        out_com_.reset();
        out_sim_.reset();
        BaseSimTest::TearDown();
    }

    void StartBaseStation(basesim::Options o) {
        ASSERT_NO_FATAL_FAILURE(StartSim(std::move(o)));
        base_com_.emplace(kBaseStationPort, sim_->device_path());
    }
    void StartOutStation(outsim::Options o = {}) {
        out_sim_ = std::make_unique<outsim::OutStationSim>(std::move(o));
        std::string error;
        ASSERT_TRUE(out_sim_->Start(&error)) << error;
        out_com_.emplace(kOutStationPort, out_sim_->device_path());
    }

    // The window with args, in the scratch folder; the start-up questions answered: no user
    // guide, then the port's outcome, whose text comes back.
    std::string Open(const std::vector<std::string>& args) {
        window_ = winetest::StartWine(winetest::WindowsProgram("app/ui_win/OrvelUpdater.exe"), args,
                                      root_);
        const RunResult guide = Drive({"box", kStartMs, "--", "answer", "no", kStepMs});
        EXPECT_EQ(guide.exit_code, 0) << guide.err;
        EXPECT_NE(guide.out.find("Do you want to open the user guide now for reference?"),
                  std::string::npos)
            << guide.out;
        const RunResult port =
            Drive({"box", kStepMs, "--", "answer", "ok", kStepMs, "--", "main", kStepMs});
        EXPECT_EQ(port.exit_code, 0) << port.err;
        return port.out;
    }

    // orvel-ui-driver.exe with its steps; "--" separates them.
    RunResult Drive(const std::vector<std::string>& steps) {
        return winetest::RunWindowsProgram(
            winetest::WindowsProgram("tests/wine/orvel-ui-driver.exe"), steps);
    }
    // A message box's caption and text, then OK.
    std::string Box() {
        const RunResult r = Drive({"box", kStepMs, "--", "answer", "ok", kStepMs});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }
    std::string Text(int id) {
        const RunResult r = Drive({"text", Id(id)});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }
    // Picks path in the file dialog that button id opens.
    void Choose(int id, const std::string& path) {
        const RunResult r = Drive({"click", Id(id), "--", "file", path, kStepMs});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    std::unique_ptr<testing_support::ChildProcess> window_;
    std::optional<winetest::ComPort> base_com_;
    std::optional<winetest::ComPort> out_com_;
    std::unique_ptr<outsim::OutStationSim> out_sim_;
};

TEST_F(WineWindow, ListThenImportIntoTheHomeFolderAndAChosenPath) {
    ASSERT_NO_FATAL_FAILURE(StartBaseStation(ProgramOptions()));
    EXPECT_EQ(Open({"--port", "COM5"}), kProduct + "\nCOM5 : Opened successfully\n");
    // The first step's button has the focus, not a box whose caret would wake the idle window.
    EXPECT_EQ(Drive({"focused"}).out, Id(IDC_COMM_SETTINGS) + "\n");

    const RunResult listed =
        Drive({"click", Id(IDC_LIST_FILES), "--", "wait-items", Id(IDC_IMPORT_LIST), kStepMs, "--",
               "items", Id(IDC_IMPORT_LIST)});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, "alpha.txt\nbeta.bin\n");

    // Import File: into the import folder the box shows, the operator's own folder.
    ASSERT_EQ(Drive({"select", Id(IDC_IMPORT_LIST), "0"}).exit_code, 0);
    const std::string shown = Text(IDC_IMPORT_PATH);
    ASSERT_EQ(shown.substr(0, 3), "C:\\") << shown;
    ASSERT_EQ(Drive({"click", Id(IDC_IMPORT_FILE)}).exit_code, 0);
    const std::string received = shown.substr(0, shown.size() - 1);  // less the line end
    EXPECT_EQ(Box(), "File Received\n" + received + " is successfully received\n");
    // C: is the Wine prefix's drive_c.
    std::string unix_path = std::string(std::getenv("ORVEL_WINEPREFIX")) + "/drive_c/";
    for (char c : received.substr(3)) {
        unix_path += c == '\\' ? '/' : c;
    }
    EXPECT_EQ(Get(unix_path), Pattern(100, 1));
    fs::remove(unix_path);

    // Set Import Path: a name of the operator's choosing, with letters beyond ASCII.
    ASSERT_EQ(Drive({"select", Id(IDC_IMPORT_LIST), "1"}).exit_code, 0);
    fs::create_directories(root_ + "/Übernahme");
    const std::string chosen = WindowsPath(root_ + "/Übernahme/beta-été.bin");
    ASSERT_NO_FATAL_FAILURE(Choose(IDC_BROWSE_IMPORT, chosen));
    EXPECT_EQ(Box(), "File Received\n" + chosen + " is successfully received\n");
    EXPECT_EQ(Get(root_ + "/Übernahme/beta-été.bin"), Pattern(1000, 2)) << [this] {
        std::string names;
        for (const auto& e : fs::recursive_directory_iterator(root_)) {
            names += e.path().string() + "\n";
        }
        return names;
    }();
}

TEST_F(WineWindow, WritesSoftwareAsOneFileAndAsATransferList) {
    ASSERT_NO_FATAL_FAILURE(StartBaseStation(ProgramOptions()));
    Put(root_ + "/one.exe", Pattern(3000, 3));
    Put(root_ + "/two.fd", Pattern(48, 4));
    std::ofstream(root_ + "/set.ftl") << WindowsPath(root_ + "/one.exe") << "\r\n"
                                      << WindowsPath(root_ + "/two.fd") << "\r\n";
    Open({"--port", "COM5"});

    ASSERT_NO_FATAL_FAILURE(Choose(IDC_BROWSE_SOFTWARE, WindowsPath(root_ + "/one.exe")));
    EXPECT_EQ(Text(IDC_SOFTWARE_FILE), WindowsPath(root_ + "/one.exe") + "\n");
    ASSERT_EQ(Drive({"click", Id(IDC_WRITE_SOFTWARE)}).exit_code, 0);
    EXPECT_EQ(Box(), kProduct + "\nBase Station software update has completed successfully.\n");
    EXPECT_EQ(Get(store_ + "/one.exe"), Pattern(3000, 3));

    fs::remove(store_ + "/one.exe");
    ASSERT_NO_FATAL_FAILURE(Choose(IDC_BROWSE_SOFTWARE, WindowsPath(root_ + "/set.ftl")));
    ASSERT_EQ(Drive({"click", Id(IDC_WRITE_SOFTWARE)}).exit_code, 0);
    EXPECT_EQ(Box(), kProduct +
                         "\nBase Station software update has completed successfully.\n\nFiles "
                         "transferred are:\n\n * one.exe\n * two.fd\n\n");
    EXPECT_EQ(Get(store_ + "/one.exe"), Pattern(3000, 3));
    EXPECT_EQ(Get(store_ + "/two.fd"), Pattern(48, 4));
}

TEST_F(WineWindow, WritesBaseStationFirmwareAndFollowsItToItsResult) {
    ASSERT_NO_FATAL_FAILURE(StartBaseStation(ProgramOptions()));
    const Bytes image = fwtest::SmallImage("WIN FW 2.0", Pattern(30, 0x11));
    Put(root_ + "/fw.zfw", image);
    Open({"--port", "COM5"});

    ASSERT_NO_FATAL_FAILURE(Choose(IDC_BROWSE_FIRMWARE, WindowsPath(root_ + "/fw.zfw")));
    EXPECT_EQ(Text(IDC_FIRMWARE_VERSION), "WIN FW 2.0\n");
    ASSERT_EQ(Drive({"click", Id(IDC_WRITE_FIRMWARE)}).exit_code, 0);
    // The verification runs on a thread of its own; its result reaches the window as a box.
    const std::string result = Box();
    EXPECT_NE(result.find("Firmware updated successfully"), std::string::npos) << result;
    EXPECT_EQ(Get(store_ + "/fw.zfw"), image);
}

TEST_F(WineWindow, WritesOutStationFirmwareAndReadsTheVersions) {
    ASSERT_NO_FATAL_FAILURE(StartBaseStation(ProgramOptions()));
    ASSERT_NO_FATAL_FAILURE(StartOutStation());
    fwtest::ImageLayout l;
    l.version = "DSP-9.99";
    l.count1 = 3;
    l.count2 = 2;
    for (int i = 0; i < 3; ++i) {
        l.section1 = fwtest::Cat(
            {l.section1, fwtest::Record(2, Pattern(30, static_cast<std::uint8_t>(i * 30 + 0x20)))});
    }
    for (int i = 0; i < 2; ++i) {
        // Every byte the link must escape.
        const Bytes data{0x24, 0xAA, 0x00, 0x55, static_cast<std::uint8_t>(i)};
        l.section2 = fwtest::Cat({l.section2, fwtest::Record(2, data)});
    }
    Put(root_ + "/dsp.zfw", fwtest::BuildImage(l));
    Open({"--port", "COM5", "--out-station-port", "COM6"});

    const RunResult read = Drive({"click", Id(IDC_OUT_STATION), "--", "click", Id(IDC_READ)});
    ASSERT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(Box(), "Information\nVersion information received ok.\n");
    EXPECT_EQ(Text(IDC_BOOT_VERSION), "V2.10\n");
    EXPECT_EQ(Text(IDC_FIRMWARE_VERSION_BOX), "V1.05.C - OS-MAIN - DSP-4\n");

    ASSERT_NO_FATAL_FAILURE(Choose(IDC_BROWSE_FIRMWARE, WindowsPath(root_ + "/dsp.zfw")));
    ASSERT_EQ(Drive({"click", Id(IDC_WRITE_FIRMWARE)}).exit_code, 0);
    EXPECT_EQ(Box(), "Information\nFirmware updated successfully.\n");
    // The second section goes first; both arrive byte for byte.
    const auto received = [this](int stage) {
        Bytes out;
        for (const auto& r : out_sim_->StageRecords(stage)) {
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    };
    EXPECT_EQ(received(1), fwtest::OnTheLine(l.section2));
    EXPECT_EQ(received(2), fwtest::OnTheLine(l.section1));
}

TEST_F(WineWindow, AMissingPortIsNamedWithWhereToLook) {
    winetest::UnmapComPort(7);
    const std::string told = Open({"--port", "COM7"});
    EXPECT_EQ(told, kProduct +
                        "\nUnable to open communications port : COM7\n\nCOM7 does not exist: "
                        "check Device Manager, under Ports (COM & LPT), for the port of the "
                        "adapter. `orvel-cli ports` lists the serial devices of this machine.\n");
    // Only Communication Settings is offered.
    EXPECT_EQ(Drive({"enabled", Id(IDC_COMM_SETTINGS), "--", "enabled", Id(IDC_LIST_FILES)}).out,
              "1\n0\n");
}

TEST_F(WineWindow, ClosingDuringATransferAsksFirstAndStopsOnlyOnYes) {
    basesim::Options o = ProgramOptions();
    o.pace_baud = 9600;  // about 1 KB a second: the transfer is still running when asked
    // While the question is open the window's transfer waits; the Base Station waits too.
    o.step_timeout_ms = 60000;
    ASSERT_NO_FATAL_FAILURE(StartBaseStation(o));
    Put(root_ + "/big.exe", Pattern(20000, 5));
    Open({"--port", "COM5"});
    ASSERT_NO_FATAL_FAILURE(Choose(IDC_BROWSE_SOFTWARE, WindowsPath(root_ + "/big.exe")));
    ASSERT_EQ(Drive({"click", Id(IDC_WRITE_SOFTWARE), "--", "wait-text", Id(IDC_STATUS),
                     "Transferring", kStepMs})
                  .exit_code,
              0);

    const RunResult asked = Drive({"close", "--", "box", kStepMs, "--", "answer", "no", kStepMs});
    ASSERT_EQ(asked.exit_code, 0) << asked.err;
    EXPECT_NE(asked.out.find("A file transfer is currently in progress."), std::string::npos)
        << asked.out;
    EXPECT_NE(asked.out.find("transfer file \"" + WindowsPath(root_ + "/big.exe") + "\" again"),
              std::string::npos)
        << asked.out;
    // No: the window stays, and so does the transfer.
    EXPECT_EQ(Drive({"main", "1000"}).exit_code, 0);
    EXPECT_TRUE(window_->running());

    // Yes: the window goes, and the transfer stops at its next block, saying why.
    const RunResult yes = Drive({"close", "--", "answer", "yes", kStepMs, "--", "gone", kStepMs});
    ASSERT_EQ(yes.exit_code, 0) << yes.err;
    const std::string stopped = Box();
    EXPECT_NE(stopped.find("because the application was closed"), std::string::npos) << stopped;
    EXPECT_EQ(window_->Wait(20000), 0);
    EXPECT_NE(Get(store_ + "/big.exe"), Pattern(20000, 5)) << "the transfer was not stopped";
}

}  // namespace
