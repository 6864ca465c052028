// The window's commands end to end: the window logic over a recording fake window, the real
// direct port on a pseudo-terminal, and the Base Station simulator at the far end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sim/basestation/basesim.h"
#include "tests/support/fake_window.h"
#include "ui/orvel_updater_dlg.h"

namespace fs = std::filesystem;
using namespace orvel::ui;
using orvel::MsgIcon;
using orvel::ui::testing::FakeWindow;

namespace {

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// text also shows that the file exists. Binary mode keeps line ends as they are on disk.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed at the
// end of the statement and the data is on disk before the next call needs it.
void WriteAll(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
}

// Each test gets its own folder tree, simulator and dialog: "offer" is what the simulator serves,
// "store" is where it puts what it receives, and "pc" stands for the operator's disk.
class WindowWithSimulator : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together keep tests that run side by side out of each other's
        // folders.
        root = fs::temp_directory_path() /
               ("orvel-win-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Remains of an earlier run under the same name would upset the checks that a folder is
        // empty or a file absent.
        fs::remove_all(root);
        fs::create_directories(root / "offer");
        fs::create_directories(root / "store");
        fs::create_directories(root / "pc");
        // Long enough that an import of it is still running at the second pump, where the closing
        // test steps in.
        WriteAll(root / "offer" / "NOTES.TXT", std::string(130, 'n'));
        WriteAll(root / "offer" / "SITE.DAT", "site 7\n");
        basesim::Options o;
        o.serve_dir = (root / "offer").string();
        o.store_dir = (root / "store").string();
        o.firmware_statuses = {{25, 20}, {25, 20}, {0, 20}};
        sim = std::make_unique<basesim::BaseStationSim>(o);
        std::string error;
        ASSERT_TRUE(sim->Start(&error)) << error;
        // The simulator has to be running first, since its device path is the port that
        // OnInitDialog opens.
        dlg.SetStartupPort(sim->device_path());
        dlg.OnInitDialog();
        ASSERT_TRUE(dlg.PortOpen());
        // Drops what start-up showed, so that a test's box counts cover only its own commands.
        win.boxes.clear();
    }
    void TearDown() override {
        // Stopped before the folders go, because it serves from them and stores into them.
        sim->Stop();
        fs::remove_all(root);
    }
    // Out Station is the one control expected off: this fixture never allows it through
    // SetOutStationAllowed.
    void ExpectControlsReady() {
        for (int id : CONTROL_IDS) {
            EXPECT_EQ(win.enabled[id], id != IDC_OUT_STATION) << id;
        }
        EXPECT_TRUE(win.enabled[IDC_COMM_SETTINGS]);
    }

    fs::path root;
    std::unique_ptr<basesim::BaseStationSim> sim;
    FakeWindow win;
    // Declared after win because it is built over it: members are destroyed in reverse order, so
    // the window outlives the dialog.
    COrvelUpdaterDlg dlg{win};
};

}  // namespace

TEST_F(WindowWithSimulator, ListSelectAndImportIntoTheImportFolder) {
    dlg.OnListFiles();
    ASSERT_EQ(win.list, (std::vector<std::string>{"NOTES.TXT", "SITE.DAT"}));
    EXPECT_TRUE(win.boxes.empty());

    // Selecting proposes the name in the import folder.
    dlg.m_base.m_strImportPath = (root / "pc").string() + "/";
    // Row 0 is NOTES.TXT in the list checked above. The fake raises no event of its own, so the
    // test calls the handler after setting the row.
    win.cur_sel = 0;
    dlg.OnImportSelChange();
    const std::string dest = (root / "pc" / "NOTES.TXT").string();
    EXPECT_EQ(win.texts[IDC_IMPORT_PATH], dest);

    dlg.OnImportFile();
    ASSERT_EQ(win.boxes.size(), 1u);
    EXPECT_EQ(win.boxes[0].text, dest + " is successfully received");
    EXPECT_EQ(win.boxes[0].caption, "File Received");
    // The length counts too: 130 bytes were offered, and padding left from the last block would
    // fail here.
    EXPECT_EQ(ReadAll(dest), std::string(130, 'n'));
    EXPECT_EQ(win.texts[IDC_STATUS], "");
    EXPECT_EQ(win.progress_pos, 0);
    EXPECT_FALSE(dlg.m_bReceiving);
    ExpectControlsReady();
}

TEST_F(WindowWithSimulator, AfterTheSelectionIsClearedTheSaveDialogRequestsNothing) {
    dlg.OnListFiles();
    win.cur_sel = 1;
    dlg.OnImportSelChange();
    win.cur_sel = -1;  // Ctrl+click on the selected item
    dlg.OnImportSelChange();
    // Compared before and after rather than with zero, because the listing has already used the
    // line.
    const auto commands = sim->counters().commands;
    // The dialog does return a path, so it is the missing selection, not a cancelled dialog, that
    // stops the import.
    win.save_answers = {(root / "pc" / "SITE.DAT").string()};
    dlg.OnSetImportPath();
    EXPECT_EQ(sim->counters().commands, commands);
    EXPECT_FALSE(fs::exists(root / "pc" / "SITE.DAT"));
    EXPECT_TRUE(win.boxes.empty());
}

TEST_F(WindowWithSimulator, ClosingDuringAnImportStopsItAndLeavesNoFile) {
    dlg.OnListFiles();
    win.cur_sel = 0;
    dlg.OnImportSelChange();
    const std::string dest = (root / "pc" / "NOTES.TXT").string();
    auto chosen = dest;
    win.save_answers = {chosen};
    // The operator closes the window at the second block and confirms.
    win.on_pump = [&] {
        // This runs inside OnSetImportPath, while the import is under way. Testing for exactly 2
        // makes the close request once; the answer is set just before it because the question is
        // asked within that call.
        if (win.pumps == 2) {
            EXPECT_TRUE(dlg.m_bReceiving);
            win.answers = {IDYES};
            EXPECT_TRUE(dlg.OnCloseRequest());
        }
    };
    dlg.OnSetImportPath();
    EXPECT_TRUE(dlg.m_bAbortTransfer);
    EXPECT_FALSE(fs::exists(dest));
    // The first box is the question about closing, the last one the import's own report after it
    // stopped.
    ASSERT_GE(win.boxes.size(), 2u);
    EXPECT_NE(win.boxes[0].text.find("A file transfer is currently in progress."),
              std::string::npos);
    EXPECT_NE(win.boxes.back().text.find("because the application was closed"), std::string::npos);
    // Nothing but the destination's folder contents changed: no temporary file is left.
    EXPECT_TRUE(fs::is_empty(root / "pc"));
}

TEST_F(WindowWithSimulator, WriteSoftwareFileAndTransferList) {
    WriteAll(root / "pc" / "APP.EXE", std::string(1000, 'a'));
    WriteAll(root / "pc" / "T.FD", "tables");
    // The list mixes a CRLF end, an empty line and a last line with no end; just the two named
    // files may come out of it.
    WriteAll(root / "pc" / "UPDATE.FTL",
             (root / "pc" / "APP.EXE").string() + "\r\n\n" + (root / "pc" / "T.FD").string());

    win.open_answers = {(root / "pc" / "APP.EXE").string()};
    dlg.OnBrowseSoftware();
    EXPECT_EQ(win.last_filters.size(), 3u);
    EXPECT_EQ(win.last_filters[0].description, "File Transfer List (*.ftl)");
    EXPECT_EQ(win.texts[IDC_SOFTWARE_FILE], (root / "pc" / "APP.EXE").string());
    // The range runs from zero to the last byte: 1000 bytes give 999.
    EXPECT_EQ(win.progress_hi, 999);
    dlg.OnWriteSoftware();
    ASSERT_EQ(win.boxes.size(), 1u);
    EXPECT_EQ(win.boxes[0].text, "Base Station software update has completed successfully.");
    EXPECT_EQ(win.boxes[0].icon, MsgIcon::Information);
    EXPECT_EQ(ReadAll(root / "store" / "APP.EXE"), std::string(1000, 'a'));
    ExpectControlsReady();

    win.boxes.clear();
    win.open_answers = {(root / "pc" / "UPDATE.FTL").string()};
    dlg.OnBrowseSoftware();
    dlg.OnWriteSoftware();
    ASSERT_EQ(win.boxes.size(), 1u);
    // A list adds the names of the files sent, without their folders; the single file above got
    // the first sentence alone.
    EXPECT_EQ(win.boxes[0].text,
              "Base Station software update has completed successfully.\n\nFiles transferred "
              "are:\n\n * APP.EXE\n * T.FD\n");
    EXPECT_EQ(ReadAll(root / "store" / "T.FD"), "tables");
    EXPECT_EQ(win.progress_pos, 0);
    ExpectControlsReady();
}

TEST_F(WindowWithSimulator, FirmwareIsValidatedWrittenAndVerified) {
    const std::string samples = (root / "pc").string();
    // The images come from a separate program; if it fails, the test stops here, as nothing below
    // would have a file to open.
    ASSERT_EQ(
        std::system((std::string(ORVEL_MAKE_SAMPLES) + " " + samples + " > /dev/null").c_str()), 0);

    win.open_answers = {samples + "/broken-checksum.zfw"};
    dlg.OnBrowseFirmware();
    ASSERT_EQ(win.boxes.size(), 1u);
    EXPECT_EQ(win.boxes[0].text, "Firmware file validation failed.\n\nChecksum error encountered.");
    EXPECT_EQ(win.boxes[0].caption, "Critical Error");
    EXPECT_EQ(win.boxes[0].icon, MsgIcon::Stop);
    // A refused file leaves a single space in both fields, not an empty string.
    EXPECT_EQ(win.texts[IDC_FIRMWARE_FILE], " ");
    EXPECT_EQ(win.texts[IDC_FIRMWARE_VERSION], " ");
    // Write Firmware does nothing without a valid image.
    dlg.OnWriteFirmware();
    EXPECT_TRUE(win.jobs.empty());
    EXPECT_EQ(sim->counters().commands, 0u);

    win.boxes.clear();
    win.open_answers = {samples + "/sample.zfw"};
    dlg.OnBrowseFirmware();
    EXPECT_TRUE(win.boxes.empty());
    EXPECT_EQ(win.texts[IDC_FIRMWARE_FILE], samples + "/sample.zfw");
    EXPECT_FALSE(win.texts[IDC_FIRMWARE_VERSION].empty());

    dlg.OnWriteFirmware();
    ASSERT_EQ(win.jobs.size(), 1u);
    // The controls stay disabled until the verification ends.
    EXPECT_FALSE(win.enabled[IDC_WRITE_FIRMWARE]);
    EXPECT_FALSE(win.enabled[IDC_COMM_SETTINGS]);
    // The fake window only keeps the verification job. Running it by hand lets the test look at
    // the controls between the write and its end.
    win.jobs[0](dlg);
    ASSERT_EQ(win.boxes.size(), 1u);
    EXPECT_EQ(win.boxes[0].text, "Firmware updated successfully");
    EXPECT_EQ(win.texts[IDC_STATUS], "");
    ExpectControlsReady();
    const auto stored = sim->stored_files();
    // One stored file in all: the refused image never reached the simulator.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].firmware);
    EXPECT_EQ(ReadAll(stored[0].path), ReadAll(samples + "/sample.zfw"));
}

TEST_F(WindowWithSimulator, HiddenReadButtonFillsTheVersionBoxes) {
    // On the Base Station road the same handler finishes within the call and shows no box, so
    // nothing is pumped here. SetUp gives the simulator no version texts, so these are its
    // defaults.
    dlg.OnReadVersions();
    EXPECT_TRUE(win.boxes.empty());
    EXPECT_EQ(win.texts[IDC_BOOT_VERSION], "BS-BOOT 1.02");
    EXPECT_EQ(win.texts[IDC_FIRMWARE_VERSION_BOX], "BS-FW 3.41");
    EXPECT_EQ(win.texts[IDC_SOFTWARE_VERSION_BOX], "BS-SW 2.70");
}
