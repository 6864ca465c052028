// The Qt window built offscreen: every control of the form in place after start-up.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <atomic>
#include <chrono>
#include <thread>

#include "trans/link_api.h"
#include "ui_qt/main_window.h"
#ifdef ORVEL_HAVE_OUTSIM
#include "sim/outstation/outsim.h"
#endif
#include "tests/support/pty_pair.h"
#include "tests/ui/quick_timings.h"
#include "ui/resource.h"
#include "ui/templates.h"

using namespace orvel::ui;
using testing_support::PtyPair;

namespace {

// Template captions are held as UTF-8 bytes, so they must be converted before being compared with
// Qt's text.
QString ShownCaption(const ControlSpec& c) {
    return QString::fromUtf8(c.caption);
}

// The hook goes in before Initialise so that start-up boxes are recorded as "caption|text" instead
// of waiting for a person. Yes/No questions are answered No, any other box OK. The returned list
// holds what was said during start-up.
std::vector<std::string> StartView(COrvelUpdaterView& view, const std::string& port) {
    std::vector<std::string> shown;
    view.SetMessageHook([&shown](const std::string& text, const std::string& caption,
                                 MsgButtons buttons, orvel::MsgIcon) {
        shown.push_back(caption + "|" + text);
        return buttons == MsgButtons::YesNo ? IDNO : IDOK;
    });
    view.logic().SetStartupPort(port);
    view.Initialise();
    return shown;
}

}  // namespace

// Runs the same checks on a fresh window for a port that opens and for a device that is missing:
// geometry, visibility and captions must be equal in both, while the enabled state and the second
// start-up box differ.
TEST(WindowView, EveryControlOfTheFormIsInPlace) {
    for (bool openable : {true, false}) {
        SCOPED_TRACE(openable ? "port opens" : "no device");
        PtyPair pty;
        COrvelUpdaterView view;
        const std::string port = openable ? pty.slave_path() : "/dev/no-such-orvel-port";
        const auto shown = StartView(view, port);
        // The size is asserted before shown[1] is read. Start-up raises two boxes, and the second
        // carries the result of opening the port.
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[1], openable
                                ? "TQR/VLX File Transfer Utility|" + port + " : Opened successfully"
                                : "TQR/VLX File Transfer Utility|Unable to open "
                                  "communications port : " +
                                      port + "\n\n" + port +
                                      " does not exist. `orvel-cli ports` lists the serial "
                                      "devices of this machine.");

        const DialogTemplate& t = MainDialogTemplate();
        EXPECT_EQ(view.windowTitle(), "TQR/VLX File Transfer Utility");
        const DialogUnits& du = view.form().units();
        // The geometry checks below convert with this same units object, so they could not reveal
        // a scale that was never set; hence the check here.
        EXPECT_GT(du.base_x, 0);
        EXPECT_EQ(view.width(), du.X(407));
        EXPECT_EQ(view.height(), du.Y(203));

        // Controls with NO_ID cannot be looked up by id, so they are taken from Unnamed() in
        // template order. The counter must advance once for each of them, and value() yields null
        // past the end, which the assertion below reports.
        int unnamed = 0;
        for (const ControlSpec& c : t.controls) {
            QWidget* w =
                c.id == NO_ID ? view.form().Unnamed().value(unnamed++) : view.form().Control(c.id);
            ASSERT_NE(w, nullptr) << c.caption << " " << c.id;
            SCOPED_TRACE(std::to_string(c.id) + " " + c.caption);
            EXPECT_EQ(w->geometry(), QRect(du.X(c.x), du.Y(c.y), du.X(c.cx), du.Y(c.cy)));
            // isHidden() reflects the widget's own state, whereas isVisible() would also depend on
            // the window being on screen.
            EXPECT_EQ(!w->isHidden(), c.visible);
            switch (c.kind) {
                case ControlKind::GroupBox:
                    EXPECT_EQ(qobject_cast<QGroupBox*>(w)->title(), ShownCaption(c));
                    break;
                case ControlKind::PushButton:
                case ControlKind::RadioButton:
                    EXPECT_EQ(qobject_cast<QAbstractButton*>(w)->text(), ShownCaption(c));
                    break;
                case ControlKind::Edit:
                    EXPECT_TRUE(qobject_cast<QLineEdit*>(w)->isReadOnly());
                    break;
                case ControlKind::Label:
                    // The status text belongs to the running program rather than to the template;
                    // it is checked to be empty after the loop.
                    if (c.id != IDC_STATUS) {
                        EXPECT_EQ(qobject_cast<QLabel*>(w)->text(), ShownCaption(c));
                    }
                    break;
                case ControlKind::ListBox:
                    EXPECT_NE(qobject_cast<QListWidget*>(w), nullptr);
                    break;
                case ControlKind::Progress:
                    EXPECT_NE(qobject_cast<QProgressBar*>(w), nullptr);
                    break;
                // An icon has no caption or state to compare, so the geometry and visibility
                // checks above suffice.
                case ControlKind::Icon:
                    break;
            }
            // Expected state: Communication Settings is on in both runs, and a member of
            // CONTROL_IDS follows the port. Without a device, for example, List Files is off while
            // Communication Settings stays on, so the operator can choose another port.
            if (c.id != NO_ID && c.id != IDC_PROGRESS && c.id != IDC_STATUS) {
                const bool in_group =
                    std::find(CONTROL_IDS.begin(), CONTROL_IDS.end(), c.id) != CONTROL_IDS.end();
                bool expect = c.id == IDC_COMM_SETTINGS || (openable && in_group);
                // The Out Station was not allowed for this view, so its button stays off even when
                // the port opens.
                if (c.id == IDC_OUT_STATION) {
                    expect = false;
                }
                // Controls outside CONTROL_IDS do not depend on the port. This rule runs last and
                // would undo the Out Station exception for a button outside the list, so that
                // exception relies on the button being a member.
                if (!in_group && c.id != IDC_COMM_SETTINGS) {
                    expect = true;
                }
                EXPECT_EQ(w->isEnabled(), expect);
            }
        }
        EXPECT_EQ(view.form().GetControlText(IDC_STATUS), "");
        EXPECT_TRUE(view.form().GetCheck(IDC_BASE_STATION));
        EXPECT_FALSE(view.form().GetCheck(IDC_OUT_STATION));
        EXPECT_EQ(view.about_item(), "&About TQR/VLX File Transfer Utility...");
        // The hidden version group stays hidden.
        for (int id :
             {IDC_BOOT_VERSION, IDC_FIRMWARE_VERSION_BOX, IDC_SOFTWARE_VERSION_BOX, IDC_READ}) {
            EXPECT_TRUE(view.form().Control(id)->isHidden()) << id;
        }
    }
}

// A run that offers the Out Station road shows the version group, clear of the Import group;
// everything else stands where the delivered form has it.
TEST(WindowView, TheVersionGroupStandsBesideTheImportGroupWhenTheOutStationIsOffered) {
    // The layout is given to the constructor and the permission set before StartView, so both are
    // in place when Initialise runs.
    PtyPair pty;
    COrvelUpdaterView view(MainLayout::WithVersions);
    view.logic().SetOutStationAllowed(true);
    StartView(view, pty.slave_path());
    const DialogUnits& du = view.form().units();
    const DialogTemplate& shown = MainDialogTemplate(MainLayout::WithVersions);
    const DialogTemplate& delivered = MainDialogTemplate();
    EXPECT_GT(shown.cx, delivered.cx);
    EXPECT_EQ(view.width(), du.X(shown.cx));
    QRect import_group;
    QRect version_group;
    int unnamed = 0;
    // The two templates are compared by index, so they must list the same controls in the same
    // order. A control inserted in just one of them would shift every later pair.
    for (std::size_t i = 0; i < shown.controls.size(); ++i) {
        const ControlSpec& c = shown.controls[i];
        const ControlSpec& d = delivered.controls[i];
        QWidget* w =
            c.id == NO_ID ? view.form().Unnamed().value(unnamed++) : view.form().Control(c.id);
        ASSERT_NE(w, nullptr);
        SCOPED_TRACE(std::to_string(c.id) + " " + c.caption);
        EXPECT_FALSE(w->isHidden());
        EXPECT_TRUE(view.rect().contains(w->geometry()));
        // The string_view makes this a comparison of characters, not of pointers. It is exact,
        // which is why the version group's caption below keeps its trailing space.
        if (std::string_view(c.caption) == "Import") {
            import_group = w->geometry();
        }
        if (std::string_view(c.caption) == "Current System Version ") {
            version_group = w->geometry();
        }
        // Controls hidden in the delivered form, the progress bar and the status line may stand
        // elsewhere. All others must keep their place, compared in template units so that no
        // rounding to pixels enters.
        const bool moved = !d.visible || c.id == IDC_PROGRESS || c.id == IDC_STATUS;
        if (!moved) {
            EXPECT_EQ(QRect(c.x, c.y, c.cx, c.cy), QRect(d.x, d.y, d.cx, d.cy));
        }
    }
    EXPECT_FALSE(import_group.intersects(version_group));
    for (int id :
         {IDC_BOOT_VERSION, IDC_FIRMWARE_VERSION_BOX, IDC_SOFTWARE_VERSION_BOX, IDC_READ}) {
        EXPECT_TRUE(version_group.contains(view.form().Control(id)->geometry())) << id;
    }
    EXPECT_TRUE(view.form().Control(IDC_READ)->isEnabled());
}

// The missing device does not matter here, because Qt's focus chain includes disabled widgets too.
TEST(WindowView, TabOrderFollowsTheTemplate) {
    COrvelUpdaterView view;
    StartView(view, "/dev/no-such-orvel-port");
    std::vector<QWidget*> expected;
    for (const ControlSpec& c : MainDialogTemplate().controls) {
        if (c.id != NO_ID && c.visible && c.tab_stop) {
            expected.push_back(view.form().Control(c.id));
        }
    }
    // With fewer than two tab stops there would be no order to check, and front() below needs a
    // non-empty vector.
    ASSERT_GE(expected.size(), 2u);
    // Walk Qt's focus chain from the first control and keep the tab stops in the order met.
    std::vector<QWidget*> chain;
    QWidget* w = expected.front();
    // The focus chain is a ring, so a tab stop missing from it would keep the walk going for ever.
    // After 200 steps the walk ends with a short chain, and the comparison fails.
    for (int guard = 0; guard < 200 && chain.size() < expected.size(); ++guard) {
        // Widgets that are not expected tab stops are passed over, and one met again on a further
        // lap is not added twice.
        if (std::find(expected.begin(), expected.end(), w) != expected.end() &&
            std::find(chain.begin(), chain.end(), w) == chain.end()) {
            chain.push_back(w);
        }
        w = w->nextInFocusChain();
    }
    EXPECT_EQ(chain, expected);
}

// A port that matches no COM button selects the user button and fills its box. Clicking COM3 then
// clears the user button, which shows the exclusive group, but leaves the box enabled and
// editable.
TEST(ComSettingsView, RadioButtonsFormOneGroupAndTheUserBoxIsAlwaysEnabled) {
    QDialog dialog;
    DialogForm form(&dialog, ComSettingsTemplate());
    EXPECT_EQ(dialog.windowTitle(), "COM Port Settings");
    CCOMSettingsDlg settings;
    settings.m_strPort = "/dev/ttyUSB3";
    settings.OnInitDialog(form);
    EXPECT_TRUE(form.GetCheck(IDC_COM_USER));
    EXPECT_EQ(form.GetControlText(IDC_COM_USER_NAME), "/dev/ttyUSB3");
    qobject_cast<QAbstractButton*>(form.Control(IDC_COM3))->click();
    EXPECT_TRUE(form.GetCheck(IDC_COM3));
    EXPECT_FALSE(form.GetCheck(IDC_COM_USER));
    EXPECT_TRUE(form.Control(IDC_COM_USER_NAME)->isEnabled());
    EXPECT_FALSE(qobject_cast<QLineEdit*>(form.Control(IDC_COM_USER_NAME))->isReadOnly());
    // The result comes from the checked button: m_strPort goes from "/dev/ttyUSB3" to "COM3".
    settings.OnOK(form);
    EXPECT_EQ(settings.m_strPort, "COM3");
    EXPECT_TRUE(qobject_cast<QPushButton*>(form.Control(IDOK))->isDefault());
    EXPECT_EQ(qobject_cast<QAbstractButton*>(form.Control(IDCANCEL))->text(), "Cancel");
}

TEST(AboutView, ShowsTheVersionLabelAndOk) {
    QDialog dialog;
    DialogForm form(&dialog, AboutDialogTemplate());
    EXPECT_EQ(dialog.windowTitle(), "About TQR/VLX File Transfer Utility");
    // The label has no id, so it is reached by index; the assertion guards that access.
    ASSERT_EQ(form.Unnamed().size(), 1);
    EXPECT_EQ(qobject_cast<QLabel*>(form.Unnamed()[0])->text(),
              "TQR/VLX File Transfer Utility Version 1.14");
    EXPECT_TRUE(qobject_cast<QPushButton*>(form.Control(IDOK))->isDefault());
    EXPECT_NE(form.Control(IDR_MAINFRAME), nullptr);
}

// Starts with no port, then picks a working one through Communication Settings. The pty pair is
// declared before the view, so the device outlives the window that opens it.
TEST(WindowView, SettingsDialogReopensOnATypedDevicePath) {
    PtyPair pty;
    COrvelUpdaterView view;
    std::vector<std::string> shown;
    StartView(view, "/dev/no-such-orvel-port");
    EXPECT_FALSE(view.form().Control(IDC_LIST_FILES)->isEnabled());
    // Replaces the start-up hook, so shown counts the boxes from the click onwards.
    view.SetMessageHook(
        [&](const std::string& text, const std::string&, MsgButtons, orvel::MsgIcon) {
            shown.push_back(text);
            return IDOK;
        });
    // Takes the place of the settings dialog: it writes the chosen port and returns OK, as if the
    // operator had typed the path and confirmed.
    view.SetComSettingsHook([&](std::string* port) {
        *port = pty.slave_path();
        return IDOK;
    });
    qobject_cast<QAbstractButton*>(view.form().Control(IDC_COMM_SETTINGS))->click();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], pty.slave_path() + " : Opened successfully");
    EXPECT_TRUE(view.form().Control(IDC_LIST_FILES)->isEnabled());
    // An open port enables the file buttons but not the Out Station, which also needs
    // SetOutStationAllowed.
    EXPECT_FALSE(view.form().Control(IDC_OUT_STATION)->isEnabled());
}

TEST(WindowView, BackgroundJobReachesTheWindowAndTheWindowWaitsForIt) {
    COrvelUpdaterView view;
    StartView(view, "/dev/no-such-orvel-port");
    std::vector<std::string> shown;
    view.SetMessageHook(
        [&](const std::string& text, const std::string&, MsgButtons, orvel::MsgIcon) {
            shown.push_back(text);
            return IDOK;
        });
    // Atomic because the job's thread sets it and the window's thread reads it.
    std::atomic<bool> saw_abort{false};
    std::thread::id job_thread;
    view.StartBackgroundJob([&](orvel::IFrontEnd& fe) {
        // Written before ShowMessage hands over to the window's thread, and read there after the
        // message has arrived, so a plain variable is enough.
        job_thread = std::this_thread::get_id();
        fe.SetStatus("Verifying");
        fe.ShowMessage("from the job", "", orvel::MsgIcon::None);  // waits for the window
        // Then runs until the window asks it to stop.
        while (!fe.AbortRequested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        saw_abort = true;
        // Made while the window sits in WaitForBackgroundJob. If this call waited for the window
        // in turn, neither thread could go on.
        fe.SetStatus("after abort");
    });
    // Let the queued calls arrive on this (the window's) thread.
    for (int i = 0; i < 200 && shown.empty(); ++i) {
        // The job stays blocked in ShowMessage until this thread handles events. Each round sleeps
        // 5 ms, so the 200 rounds allow at least one second.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(shown, std::vector<std::string>{"from the job"});
    EXPECT_NE(job_thread, std::this_thread::get_id());
    // The status was set before the message, so it has arrived by now, and the job is still in its
    // loop, short of the later status text.
    EXPECT_EQ(view.form().GetControlText(IDC_STATUS), "Verifying");
    EXPECT_TRUE(view.BackgroundJobRunning());

    // The job's loop ends on an abort request alone, so this call must both ask for the stop and
    // wait for the thread to finish.
    view.WaitForBackgroundJob();
    EXPECT_TRUE(saw_abort);
    EXPECT_FALSE(view.BackgroundJobRunning());
}

#ifdef ORVEL_HAVE_OUTSIM
// The Out Station road through the real window: the worker's notifications reach the
// handlers on the window's own thread through its event loop.
TEST(WindowView, OutStationVersionsArriveOnTheWindowsThread) {
    outsim::Options o;
    // A boot version chosen by the test, so the text found in the box at the end must have come
    // from the simulator.
    o.boot_version = "BL 3.3";
    outsim::OutStationSim sim(o);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    PtyPair direct;
    COrvelUpdaterView view;
    view.logic().SetOutStationAllowed(true);
    view.logic().SetOutStationPort(sim.device_path());
    view.logic().UseOutStationLink(orvel::trans::VexcomLink(), orvel::ui::testing::QuickPauses());
    StartView(view, direct.slave_path());
    // A click on a disabled button does nothing, so without this check a refused Out Station would
    // show up later as a mere timeout.
    ASSERT_TRUE(view.form().Control(IDC_OUT_STATION)->isEnabled());

    std::vector<std::string> shown;
    std::thread::id handler_thread;
    view.SetMessageHook(
        [&](const std::string& text, const std::string&, MsgButtons, orvel::MsgIcon) {
            shown.push_back(text);
            handler_thread = std::this_thread::get_id();
            return IDOK;
        });
    qobject_cast<QAbstractButton*>(view.form().Control(IDC_OUT_STATION))->click();
    // This layout hides Read, but click() needs an enabled button, not a visible one.
    qobject_cast<QAbstractButton*>(view.form().Control(IDC_READ))->click();
    // No events have been processed since the click, so the handler itself puts this text in place
    // before any reply can arrive.
    EXPECT_EQ(view.form().GetControlText(IDC_SOFTWARE_VERSION_BOX), "Unavailable");
    for (int i = 0; i < 4000 && shown.empty(); ++i) {
        // 4000 rounds with a 5 ms sleep allow the worker at least 20 seconds; the loop ends at the
        // first message.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(shown, std::vector<std::string>{"Version information received ok."});
    EXPECT_EQ(handler_thread, std::this_thread::get_id());
    EXPECT_EQ(view.form().GetControlText(IDC_BOOT_VERSION), "BL 3.3");
    EXPECT_EQ(view.form().GetControlText(IDC_FIRMWARE_VERSION_BOX), "V1.05.C - OS-MAIN - DSP-4");

    // Back to the Base Station: the worker ends and the direct port is open again.
    qobject_cast<QAbstractButton*>(view.form().Control(IDC_BASE_STATION))->click();
    // Checked without processing events, so the click must have ended the worker and reopened the
    // direct port before it returned.
    EXPECT_FALSE(view.logic().m_bWorkerRunning);
    EXPECT_TRUE(view.logic().PortOpen());
    EXPECT_TRUE(view.form().Control(IDC_LIST_FILES)->isEnabled());
}
#endif

int main(int argc, char** argv) {
    // Must precede the QApplication, which picks its platform plugin when constructed; offscreen
    // lets the tests run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Widgets cannot exist without a QApplication, so it is built before the tests run and lives
    // until they have ended.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
