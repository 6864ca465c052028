// The main window's logic against a recording fake window.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/fake_channel.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_window.h"
#include "tests/support/scratch_dir.h"
#include "ui/orvel_updater_dlg.h"

using namespace orvel::ui;
using orvel::MsgIcon;
using orvel::ui::testing::FakeWindow;
using testing_support::FakeClock;

namespace {

// Compared whole with the first box of OnInitDialog, so every character, spelling and line breaks
// included, has to match the dialog's own text.
const char* kGuideQuestion =
    "It is important that the software updates are performed following a specified procedure "
    "which is definied in the User Guide \"User Guide - TQR-VLX File Transfer Utility "
    "R1.13.pdf\".\n\nDo you want to open the user guide now for reference?";

// Finds the first entry at or after `from` that starts with `prefix` and returns log.size() when
// there is none. A test therefore proves that a step is absent by expecting log.size(), and has to
// rule that value out before it compares positions.
std::size_t IndexOf(const std::vector<std::string>& log, const std::string& prefix,
                    std::size_t from = 0) {
    for (std::size_t i = from; i < log.size(); ++i) {
        // With position 0, rfind can match only at the start of the entry, so this is a "starts
        // with" test and never finds the prefix further along.
        if (log[i].rfind(prefix, 0) == 0) {
            return i;
        }
    }
    return log.size();
}

// The window over a fake direct port: every name opens but those the test refuses.
struct Started {
    // The port starts closed, so a PortOpen() of true later on is the result of the dialog opening
    // it.
    Started() { port.open = false; }
    basestation_test::FakeChannel port;
    FakeWindow win;
    // Members are built in the order they are declared, and the dialog is built from the other
    // two: `port` and `win` have to stay above it.
    COrvelUpdaterDlg dlg{win, port};
};

const std::string kPort = "/dev/ttyUSB7";

}  // namespace

TEST(WindowStartup, ControlStatesAndMessageFollowThePort) {
    struct Case {
        const char* what;
        bool openable;
    };
    for (const Case c : {Case{"port opens", true}, Case{"no device", false}}) {
        SCOPED_TRACE(c.what);
        Started s;
        const std::string port = c.openable ? kPort : "/dev/no-such-orvel-port";
        // Refused in both cases, but it matters only in the second, where this is also the startup
        // port.
        s.port.refused.insert("/dev/no-such-orvel-port");
        s.dlg.SetStartupPort(port);
        s.dlg.OnInitDialog();

        // Exactly two boxes: the question about the guide, then the outcome of opening the port.
        // The checks below index both, so a wrong count ends the case here.
        ASSERT_EQ(s.win.boxes.size(), 2u);
        EXPECT_EQ(s.win.boxes[0].text, kGuideQuestion);
        EXPECT_EQ(s.win.boxes[0].buttons, MsgButtons::YesNo);
        EXPECT_EQ(s.win.boxes[0].icon, MsgIcon::Question);
        EXPECT_EQ(s.win.boxes[1].text,
                  c.openable ? port + " : Opened successfully"
                             : "Unable to open communications port : " + port + "\n\n" + port +
                                   " does not exist. `orvel-cli ports` lists the serial devices "
                                   "of this machine.");
        EXPECT_EQ(s.win.boxes[1].caption, "");  // the product name
        EXPECT_EQ(s.win.boxes[1].icon, MsgIcon::Information);
        EXPECT_EQ(s.dlg.PortOpen(), c.openable);

        for (int id : CONTROL_IDS) {
            // An open port is not enough for the Out Station button. It also has to be allowed
            // through SetOutStationAllowed, which this test does not call, so it stays off in both
            // cases.
            const bool expect = c.openable && id != IDC_OUT_STATION;
            EXPECT_EQ(s.win.enabled[id], expect) << id;
        }
        // Communication Settings is on even when the port did not open: it is how the operator
        // picks another one.
        EXPECT_TRUE(s.win.enabled[IDC_COMM_SETTINGS]);
        EXPECT_TRUE(s.win.checks[IDC_BASE_STATION]);
        EXPECT_FALSE(s.win.checks[IDC_OUT_STATION]);
        EXPECT_EQ(s.win.texts[IDC_STATUS], "");
        EXPECT_FALSE(s.win.texts[IDC_IMPORT_PATH].empty());
        // Checked against the field rather than a fixed folder: what counts is that the window
        // shows the path that m_base will use.
        EXPECT_EQ(s.win.texts[IDC_IMPORT_PATH], s.dlg.m_base.m_strImportPath);
    }
}

TEST(WindowStartup, StepsRunInOrder) {
    Started s;
    s.dlg.SetStartupPort(kPort);
    s.dlg.OnInitDialog();
    const auto& log = s.win.log;
    // The 16 at the end is the command that OnSysCommand answers with the About box, so the menu
    // entry and the handler have to agree on it.
    const std::size_t menu = IndexOf(log, "menu &About TQR/VLX File Transfer Utility... 16");
    const std::size_t guide = IndexOf(log, "box It is important");
    const std::size_t icon = IndexOf(log, "icon");
    const std::size_t port_box = IndexOf(log, "box " + kPort);
    // Asserting this one position covers all four. A step that was not found sits at log.size(),
    // and the chain below needs the other three to come before port_box, so none of them can be
    // missing.
    ASSERT_LT(port_box, log.size());
    EXPECT_LT(menu, guide);
    EXPECT_LT(guide, icon);
    EXPECT_LT(icon, port_box);
    // An idle window wakes for nothing: no periodic timer is armed.
    EXPECT_EQ(IndexOf(log, "timer"), log.size());
    // The controls are disabled while the message is up and enabled at the end.
    EXPECT_EQ(log[port_box - 1], "enable 1032 0");
    // The last enable call for a control decides its state, so 1029 ends up disabled although the
    // port opened. This call has to come after the general enabling, not before it.
    EXPECT_EQ(log.back(), "enable 1029 0");
}

// The guide is looked for beside the program first, then where the package puts it
// (share/orvel-updater beside the program's bin folder); a missing guide or viewer is said.
TEST(WindowStartup, UserGuideOpensFromTheFirstFolderThatHoldsItOnlyOnYes) {
    // Bits, so that one case can put the guide in both folders: kBeside | kInstalled is 3, and
    // each test with & below then writes its own copy.
    enum Where { kNowhere = 0, kBeside = 1, kInstalled = 2 };
    struct Case {
        const char* what;
        int answer;
        int guide_in;  // Where bits
        bool viewer;
        const char* opened;  // folder below the scratch root, or nullptr
        const char* box;     // start of the box that follows, or nullptr
    };
    // An `opened` path means that opening was tried, not that it worked. The case without a viewer
    // therefore expects both the path and a box, while the missing guide expects a box and no
    // path.
    const Case cases[] = {
        {"No opens nothing", IDNO, kBeside | kInstalled, true, nullptr, nullptr},
        {"beside the program", IDYES, kBeside, true, "/bin/", nullptr},
        {"beside wins over installed", IDYES, kBeside | kInstalled, true, "/bin/", nullptr},
        {"where the package puts it", IDYES, kInstalled, true, "/share/orvel-updater/", nullptr},
        {"missing", IDYES, kNowhere, true, nullptr, "The user guide \"User Guide - "},
        {"no viewer", IDYES, kInstalled, false, "/share/orvel-updater/",
         "The user guide could not be opened: no program for PDF documents"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so a guide written for one case cannot be found by the next.
        testing_support::ScratchDir root;
        std::filesystem::create_directories(root.path() + "/bin");
        std::filesystem::create_directories(root.path() + "/share/orvel-updater");
        const std::string pdf = "%PDF-1.4\n";
        if (c.guide_in & kBeside) {
            root.Write(std::string("bin/") + kUserGuideName, pdf);
        }
        if (c.guide_in & kInstalled) {
            root.Write(std::string("share/orvel-updater/") + kUserGuideName, pdf);
        }
        FakeWindow win;
        // No program file is created here; only the path counts. From root/bin/OrvelUpdater the
        // dialog has to derive root/bin/ and, one level up, root/share/orvel-updater/.
        win.program_path = root.path() + "/bin/OrvelUpdater";
        win.document_viewer = c.viewer;
        COrvelUpdaterDlg dlg(win);
        win.answers = {c.answer};
        dlg.OfferUserGuide();

        std::vector<std::string> opened;
        if (c.opened != nullptr) {
            opened.push_back(root.path() + c.opened + kUserGuideName);
        }
        // Comparing the whole list also shows that a guide present in both folders is opened once,
        // from the first.
        EXPECT_EQ(win.opened_documents, opened);
        // The question itself is always one box, so 1 means that nothing was said after the
        // answer.
        ASSERT_EQ(win.boxes.size(), c.box ? 2u : 1u);
        if (c.box != nullptr) {
            EXPECT_EQ(win.boxes[1].text.rfind(c.box, 0), 0u) << win.boxes[1].text;
            EXPECT_EQ(win.boxes[1].icon, MsgIcon::Exclamation);
        }
        if (c.guide_in == kNowhere) {
            // The operator learns both folders the guide belongs in.
            EXPECT_NE(win.boxes[1].text.find(root.path() + "/bin/\n"), std::string::npos);
            EXPECT_NE(win.boxes[1].text.find(root.path() + "/share/orvel-updater/\n"),
                      std::string::npos);
        }
        if (!c.viewer) {
            // front() needs an entry, so a case without a viewer must also name the folder in
            // `opened`.
            EXPECT_NE(win.boxes[1].text.find(opened.front()), std::string::npos);
        }
    }
}

// The dialog is made without a port and OnInitDialog is not run, so the port counts as closed.
// EnableControls then leaves the other controls as they are instead of switching them off.
TEST(WindowControls, EnableWithThePortClosedTouchesOnlyCommunicationSettings) {
    FakeWindow win;
    COrvelUpdaterDlg dlg(win);
    // Written straight into the map, which adds nothing to the log. The single entry expected
    // below thus shows that neither control was touched.
    win.enabled[IDC_LIST_FILES] = true;
    win.enabled[IDC_WRITE_FIRMWARE] = false;
    dlg.EnableControls();
    EXPECT_EQ(win.log, std::vector<std::string>{"enable 1032 1"});

    win.log.clear();
    dlg.DisableControls();
    // The extra entry is Communication Settings, 1032, which is switched off after all of
    // CONTROL_IDS. The assertion also keeps the indexing below within the log.
    ASSERT_EQ(win.log.size(), CONTROL_IDS.size() + 1);
    for (std::size_t i = 0; i < CONTROL_IDS.size(); ++i) {
        EXPECT_EQ(win.log[i], "enable " + std::to_string(CONTROL_IDS[i]) + " 0");
    }
    EXPECT_EQ(win.log.back(), "enable 1032 0");
}

TEST(WindowControls, TargetSelectionSwitchesTheSoftwareAndImportHalves) {
    FakeWindow win;
    COrvelUpdaterDlg dlg(win);
    // Plain numbers instead of the IDC_ names, so a control that is renumbered makes this test
    // fail.
    const std::vector<int> software_and_import = {1013, 1014, 1016, 1017, 1018,
                                                  1024, 1023, 1021, 1022};
    dlg.SelectOutStation();
    for (int id : software_and_import) {
        EXPECT_FALSE(win.enabled[id]) << id;
    }
    EXPECT_TRUE(win.enabled[IDC_COMM_SETTINGS]);
    // count() and not [], because [] would add the missing entry and read as false, the same as a
    // control that had been disabled.
    EXPECT_EQ(win.enabled.count(IDC_WRITE_FIRMWARE), 0u);  // firmware half untouched

    dlg.SelectBaseStation();
    for (int id : software_and_import) {
        EXPECT_TRUE(win.enabled[id]) << id;
    }
}

TEST(WindowClose, ConfirmationDuringTransfers) {
    const std::string sending_text =
        "A file transfer is currently in progress.  If you stop the file transfer now the Base "
        "Station will be in an unreliable state.  \n\nIf you continue to close this application "
        "you will need to transfer file \"/data/APP.EXE\" again in it's entirety to restore a "
        "reliable operating state.\n\nAre you sure you want to close the TQR/VLX File Transfer "
        "Utility?";
    const std::string receiving_text =
        "A file transfer is currently in progress.\n\nIf you choose to close this application "
        "you will need to cancel transfer of file \"/data/APP.EXE\".\n\nAre you sure you want "
        "to close the TQR/VLX File Transfer Utility?";
    // `asked` lists the expected questions in order, `ends` is what OnCloseRequest returns and
    // `aborts` is m_bAbortTransfer afterwards.
    struct Case {
        const char* what;
        bool sending, receiving;
        std::deque<int> answers;
        std::vector<std::string> asked;
        bool ends, aborts;
    };
    // With both transfers running, both questions are asked whatever the first answer is, and the
    // second answer alone counts. Yes then No gives false with no abort, although the first answer
    // agreed to close; No then Yes closes and aborts.
    const Case cases[] = {
        {"no transfer", false, false, {}, {}, true, false},
        {"sending, Yes", true, false, {IDYES}, {sending_text}, true, true},
        {"sending, No", true, false, {IDNO}, {sending_text}, false, false},
        {"receiving, Yes", false, true, {IDYES}, {receiving_text}, true, true},
        {"receiving, No", false, true, {IDNO}, {receiving_text}, false, false},
        {"both, second answer decides (No)",
         true,
         true,
         {IDYES, IDNO},
         {sending_text, receiving_text},
         false,
         false},
        {"both, second answer decides (Yes)",
         true,
         true,
         {IDNO, IDYES},
         {sending_text, receiving_text},
         true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWindow win;
        COrvelUpdaterDlg dlg(win);
        dlg.m_bSending = c.sending;
        dlg.m_bReceiving = c.receiving;
        dlg.m_strTransferFile = "/data/APP.EXE";
        win.answers = c.answers;
        EXPECT_EQ(dlg.OnCloseRequest(), c.ends);
        // The abort flag goes with a close that interrupts a transfer. With no transfer the window
        // closes and the flag stays false; after a No the transfer has to go on, so it stays false
        // there too.
        EXPECT_EQ(dlg.m_bAbortTransfer, c.aborts);
        std::vector<std::string> asked;
        for (const auto& b : win.boxes) {
            asked.push_back(b.text);
            EXPECT_EQ(b.icon, MsgIcon::Exclamation);
            EXPECT_EQ(b.buttons, MsgButtons::YesNo);
        }
        // Comparing the whole list also proves that nothing is asked when no transfer runs.
        EXPECT_EQ(asked, c.asked);
    }
}

TEST(WindowCommands, AboutOnlyForItsCommandAndOtherTimersAreIdle) {
    FakeWindow win;
    COrvelUpdaterDlg dlg(win);
    dlg.OnSysCommand(0xF060);    // close: default processing
    dlg.OnSysCommand(16 | 0x3);  // low four bits are ignored
    // One entry from two calls: 16 | 0x3 is 19, which becomes 16 once the low four bits are
    // dropped, and 0xF060 is a different command.
    EXPECT_EQ(std::count(win.log.begin(), win.log.end(), "about"), 1);
    win.log.clear();
    dlg.OnTimer(2);
    EXPECT_TRUE(win.log.empty());
    // One worker step has to move the bar by the step the window holds, here 3.
    win.progress_step = 3;
    dlg.OnWorkerStep();
    EXPECT_EQ(win.progress_pos, 3);
}

TEST(ComSettingsDialog, InitialisationPicksTheMatchingButton) {
    struct Case {
        const char* port;
        int checked;
        const char* box;
    };
    // A COM button is chosen only for its exact name. "com2" differs in case and "COM7" has no
    // button, so both go to the User button with the name in its box, as do a device path and an
    // empty name.
    const Case cases[] = {
        {"COM1", IDC_COM1, ""},         {"COM3", IDC_COM3, ""},
        {"COM4", IDC_COM4, ""},         {"COM7", IDC_COM_USER, "COM7"},
        {"com2", IDC_COM_USER, "com2"}, {"/dev/ttyUSB0", IDC_COM_USER, "/dev/ttyUSB0"},
        {"", IDC_COM_USER, ""},
    };
    for (const Case& c : cases) {
        FakeWindow controls;
        CCOMSettingsDlg dlg;
        dlg.m_strPort = c.port;
        dlg.OnInitDialog(controls);
        // All five buttons are read, so a second one left checked would fail. A button the dialog
        // did not touch reads as false.
        for (int id : {IDC_COM1, IDC_COM2, IDC_COM3, IDC_COM4, IDC_COM_USER}) {
            EXPECT_EQ(controls.checks[id], id == c.checked) << c.port << " " << id;
        }
        EXPECT_EQ(controls.texts[IDC_COM_USER_NAME], c.box) << c.port;
    }
}

TEST(ComSettingsDialog, OkTakesTheCheckedButtonOrTheTypedName) {
    struct Case {
        int checked;
        const char* typed;
        const char* result;
    };
    // The typed name counts only with the User button: "ignored" beside COM2 gives COM2. It is
    // neither trimmed nor checked for being empty.
    const Case cases[] = {
        {IDC_COM2, "ignored", "COM2"},
        {IDC_COM4, "", "COM4"},
        {IDC_COM_USER, "COM2", "COM2"},
        {IDC_COM_USER, " /dev/ttyUSB1 ", " /dev/ttyUSB1 "},  // exactly as typed
        {IDC_COM_USER, "", ""},
        {0, "", "COM1"},  // nothing checked
    };
    for (const Case& c : cases) {
        FakeWindow controls;
        // In the last case this marks id 0, which is none of the five buttons, so the dialog finds
        // nothing checked.
        controls.checks[c.checked] = true;
        controls.texts[IDC_COM_USER_NAME] = c.typed;
        CCOMSettingsDlg dlg;
        // A value that no case expects, so each result has to come from OnOK, the empty name
        // included.
        dlg.m_strPort = "unchanged";
        dlg.OnOK(controls);
        EXPECT_EQ(dlg.m_strPort, c.result);
    }
}

TEST(ComSettings, OkReopensThePortAndCancelLeavesItAlone) {
    Started s;
    s.port.refused.insert("/dev/no-such-orvel-port");
    s.dlg.SetStartupPort(kPort);
    s.dlg.OnInitDialog();
    ASSERT_TRUE(s.dlg.PortOpen());

    // Cancel: nothing changes; the controls come back as they were.
    s.win.boxes.clear();
    s.win.com_result = IDCANCEL;
    s.dlg.OnCommunicationSettings();
    EXPECT_TRUE(s.dlg.PortOpen());
    EXPECT_TRUE(s.win.boxes.empty());
    // Cancel returns before the pause that belongs to reopening the port.
    EXPECT_TRUE(s.win.slept.empty());
    EXPECT_TRUE(s.win.enabled[IDC_LIST_FILES]);

    // OK with a name that cannot be opened.
    s.win.com_result = IDOK;
    s.win.com_port_typed = "/dev/no-such-orvel-port";
    s.dlg.OnCommunicationSettings();
    EXPECT_FALSE(s.dlg.PortOpen());
    ASSERT_EQ(s.win.boxes.size(), 1u);
    EXPECT_EQ(
        s.win.boxes[0].text,
        "Unable to open communications port : /dev/no-such-orvel-port\n\n/dev/no-such-orvel-port "
        "does not exist. `orvel-cli ports` lists the serial devices of this machine.");
    // The same failure carries the Information icon at startup but no icon here.
    EXPECT_EQ(s.win.boxes[0].icon, MsgIcon::None);
    // One pause of 500 ms for this attempt; the cancelled call before it added none.
    EXPECT_EQ(s.win.slept, std::vector<int>{500});
    // The old port was closed before the new name was tried, so a failed open leaves no port. Only
    // Communication Settings stays on, for another try.
    EXPECT_FALSE(s.win.enabled[IDC_LIST_FILES]);
    EXPECT_TRUE(s.win.enabled[IDC_COMM_SETTINGS]);

    // OK with the typed device path reopens it.
    s.win.boxes.clear();
    s.win.com_port_typed = kPort;
    s.dlg.OnCommunicationSettings();
    EXPECT_TRUE(s.dlg.PortOpen());
    ASSERT_EQ(s.win.boxes.size(), 1u);
    EXPECT_EQ(s.win.boxes[0].text, kPort + " : Opened successfully");
    EXPECT_TRUE(s.win.enabled[IDC_LIST_FILES]);
    EXPECT_FALSE(s.win.enabled[IDC_OUT_STATION]);

    // OK with the same name closes and reopens (the device must be free again).
    s.win.boxes.clear();
    // Cleared so that the list below holds this call's work alone. The typed name is still kPort,
    // and close has to come before open even though the name is unchanged.
    s.port.device_calls.clear();
    s.dlg.OnCommunicationSettings();
    EXPECT_TRUE(s.dlg.PortOpen());
    EXPECT_EQ(s.win.boxes[0].text, kPort + " : Opened successfully");
    EXPECT_EQ(s.port.device_calls, (std::vector<std::string>{"close", "open " + kPort}));
}
