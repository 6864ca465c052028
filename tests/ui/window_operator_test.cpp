// The window as an operator drives it: mouse and keys on the real Qt widgets, the real
// direct port on a pseudo-terminal and the Base Station simulator at the far end.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "sim/basestation/basesim.h"
#include "ui/resource.h"
#include "ui_qt/main_window.h"

using namespace orvel::ui;

namespace {

// Compared whole with the box that Import File shows, so the two spaces between the sentences
// count as well.
constexpr const char* kNoSelectionText =
    "No item is selected in the Import file list.  Select an item before clicking \"Import "
    "File\".";

// Start() has to come first in each test, because the helpers use the view it makes. Messages go
// to a hook instead of a real box, which would wait for somebody to close it.
class OperatorAtTheWindow : public ::testing::Test {
  protected:
    void Start(basesim::Options o) {
        sim = std::make_unique<basesim::BaseStationSim>(std::move(o));
        std::string error;
        ASSERT_TRUE(sim->Start(&error)) << error;
        view = std::make_unique<COrvelUpdaterView>();
        // Hooked before Initialise(), which already shows messages; they are dropped below, so
        // `shown` begins empty for the test.
        HookMessages();
        view->logic().SetStartupPort(sim->device_path());
        view->Initialise();
        ASSERT_TRUE(view->logic().PortOpen());
        shown.clear();
    }
    void HookMessages() {
        view->SetMessageHook(
            [this](const std::string& text, const std::string&, MsgButtons, orvel::MsgIcon) {
                shown.push_back(text);
                // Copies the list at the moment of the message, so a test can tell what the
                // operator saw behind the box from what the list held afterwards. Each message
                // replaces the copy.
                list_when_shown = ListItems();
                return IDOK;
            });
    }
    QListWidget* List() {
        return qobject_cast<QListWidget*>(view->form().Control(IDC_IMPORT_LIST));
    }
    std::vector<std::string> ListItems() {
        std::vector<std::string> items;
        for (int i = 0; i < List()->count(); ++i) {
            items.push_back(List()->item(i)->text().toStdString());
        }
        return items;
    }
    // click() does nothing on a disabled button, so a test that sees an effect has also shown that
    // the button was enabled.
    void Click(int id) { qobject_cast<QAbstractButton*>(view->form().Control(id))->click(); }
    void ClickItem(int row, Qt::KeyboardModifiers modifiers) {
        // visualItemRect() gives viewport coordinates, so the click has to go to the viewport and
        // not to the list widget itself.
        const QRect r = List()->visualItemRect(List()->item(row));
        QTest::mouseClick(List()->viewport(), Qt::LeftButton, modifiers, r.center());
    }

    basesim::Options Offer(std::vector<std::string> names) {
        basesim::Options o;
        for (std::string& n : names) {
            o.extra_files.push_back({std::move(n), "contents"});
        }
        return o;
    }

    // Members are destroyed in reverse order, so the window goes before the simulator at the other
    // end of its port.
    std::unique_ptr<basesim::BaseStationSim> sim;
    std::unique_ptr<COrvelUpdaterView> view;
    std::vector<std::string> shown;
    std::vector<std::string> list_when_shown;
};

// Runs `answer` on the first modal widget that opens while `act` runs.
template <typename Modal>
void WhenModalOpens(const std::function<void()>& act, const std::function<void(Modal*)>& answer) {
    // act() does not return while a modal dialog is up, so the answer has to come from a timer,
    // which the dialog's own event loop keeps serving.
    QTimer poll;
    bool answered = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* modal = qobject_cast<Modal*>(QApplication::activeModalWidget());
            modal && !answered) {
            // Set before answering, because the answer may run events and let the timer fire again
            // on the same dialog.
            answered = true;
            answer(modal);
        }
    });
    poll.start(10);
    act();
    poll.stop();
    EXPECT_TRUE(answered) << "no dialog opened";
}

}  // namespace

TEST_F(OperatorAtTheWindow, ClearingTheSelectionMeansNothingIsImported) {
    Start(Offer({"ALPHA.TXT", "BETA.TXT"}));
    Click(IDC_LIST_FILES);
    ASSERT_EQ(ListItems(), (std::vector<std::string>{"ALPHA.TXT", "BETA.TXT"}));

    struct Case {
        const char* how;
        std::function<void()> clear;
    };
    // Both ways switch off the one selected row, BETA.TXT, but leave it the current row. Import
    // File therefore has to go by the selection; going by the current row would fetch BETA.TXT.
    const Case cases[] = {
        {"Ctrl+click", [&] { ClickItem(1, Qt::ControlModifier); }},
        {"Ctrl+Space", [&] { QTest::keyClick(List(), Qt::Key_Space, Qt::ControlModifier); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        ClickItem(1, Qt::NoModifier);
        ASSERT_EQ(List()->selectedItems().size(), 1);
        c.clear();
        ASSERT_TRUE(List()->selectedItems().isEmpty());
        // Read just before the click, so an unchanged count means that nothing was sent to the
        // simulator.
        const auto commands = sim->counters().commands;
        shown.clear();
        Click(IDC_IMPORT_FILE);
        EXPECT_EQ(shown, std::vector<std::string>{kNoSelectionText});
        EXPECT_EQ(sim->counters().commands, commands) << "a file was requested";
    }
}

TEST_F(OperatorAtTheWindow, AListingThatFailsShowsItsErrorOverTheNamesThatArrived) {
    basesim::Options o = Offer({"ALPHA.TXT", "BETA.TXT", "GAMMA.TXT"});
    o.list_silent_after_records = 3;  // size and name of the first, size of the second
    Start(std::move(o));
    // Put in by hand, so that its absence below shows that a new listing clears the old names even
    // when it fails.
    view->ListAdd("FROM-AN-OLDER-LISTING");
    Click(IDC_LIST_FILES);
    ASSERT_EQ(shown.size(), 1u);
    // BETA.TXT is missing because only its size arrived; a name is listed once its own record is
    // in.
    EXPECT_EQ(list_when_shown, std::vector<std::string>{"ALPHA.TXT"});
    EXPECT_EQ(ListItems(), std::vector<std::string>{"ALPHA.TXT"});
}

TEST_F(OperatorAtTheWindow, EnterPressesTheFocusedButtonOfThePortSettings) {
    Start(Offer({}));
    struct Case {
        const char* focus;
        int focus_id;
        bool reopens;
    };
    // Enter on Cancel must press Cancel and not the default OK. The User box is no button, so
    // there Enter falls to OK.
    const Case cases[] = {
        {"Cancel", IDCANCEL, false},
        {"OK", IDOK, true},
        {"the User box (Enter takes the default button)", IDC_COM_USER_NAME, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.focus);
        shown.clear();
        WhenModalOpens<QDialog>(
            [&] { Click(IDC_COMM_SETTINGS); },
            [&](QDialog* dialog) {
                // The controls carry their id in the object name, "ctl" followed by the number.
                auto* target = dialog->findChild<QWidget*>(QStringLiteral("ctl%1").arg(c.focus_id));
                ASSERT_NE(target, nullptr);
                target->setFocus();
                QTest::keyClick(target, Qt::Key_Return);
            });
        if (c.reopens) {
            // Nothing is typed, so OK reopens the device that the settings started with.
            EXPECT_EQ(shown,
                      std::vector<std::string>{sim->device_path() + " : Opened successfully"});
        } else {
            EXPECT_TRUE(shown.empty());
        }
        EXPECT_TRUE(view->logic().PortOpen());
    }
}

TEST_F(OperatorAtTheWindow, NamesFromTheEquipmentAreShownAsPlainText) {
    const std::string name = "<b>x</b>";
    Start(Offer({name}));
    Click(IDC_LIST_FILES);
    ASSERT_EQ(ListItems(), std::vector<std::string>{name});
    // Import File needs a selected row; in a single-selection list, making a row current also
    // selects it.
    List()->setCurrentRow(0);
    // The real message box this time.
    view->SetMessageHook(nullptr);
    // Starts at a value other than the expected one, so the check below fails if the box never
    // opens. With AutoText, Qt would take this name for markup and show a bold x.
    Qt::TextFormat format = Qt::AutoText;
    QString text;
    WhenModalOpens<QMessageBox>([&] { Click(IDC_IMPORT_FILE); },
                                [&](QMessageBox* box) {
                                    // Read while the box is still open, since accept() ends it and
                                    // lets the click return.
                                    format = box->textFormat();
                                    text = box->text();
                                    box->accept();
                                });
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_TRUE(text.contains(QString::fromStdString("\"" + name + "\""))) << text.toStdString();
}

int main(int argc, char** argv) {
    // Has to be set before QApplication is built, which picks the platform then; offscreen needs
    // no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // A fixed style, so the widgets do not depend on the desktop the tests run on.
    QApplication::setStyle(QStringLiteral("Windows"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
