// The COM port settings dialog's User box offers this machine's devices as the operator types.
#include "ui_qt/port_completer.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCompleter>
#include <QDialog>
#include <QLineEdit>
#include <QStringListModel>
#include <QTimer>
#include <string>
#include <vector>

#include "ui/orvel_updater_dlg.h"
#include "ui/resource.h"
#include "ui_qt/main_window.h"

using namespace orvel::ui;

namespace {

// Checks the device names offered in the User box, first on a bare line edit with a fixed list,
// then in the real settings dialog, whose list must equal CCOMSettingsDlg::OfferedPortNames.
// Offered walks the matches for the current prefix until setCurrentRow refuses a row past the last
// one, so no match gives an empty list. The tests need the QApplication that main creates before
// running them.
std::vector<std::string> Offered(QCompleter* completer) {
    std::vector<std::string> names;
    for (int row = 0; completer->setCurrentRow(row); ++row) {
        names.push_back(completer->currentCompletion().toStdString());
    }
    return names;
}

}  // namespace

TEST(PortCompletion, TypedTextFindsADeviceAnywhereInItsNameStableNamesFirst) {
    QLineEdit edit;
    AttachPortCompleter(&edit, {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1ABC-if00-port0",
                                "/dev/serial/by-id/usb-Prolific_PL2303-if00-port0", "/dev/ttyS0",
                                "/dev/ttyUSB0", "/dev/ttyUSB1"});
    QCompleter* completer = edit.completer();
    ASSERT_NE(completer, nullptr);
    struct Case {
        const char* typed;
        std::vector<std::string> offered;
    };
    // Matching ignores case and looks anywhere in the name, while the matches keep the order of
    // the attached list: "usb" gives both by-id names before the two ttyUSB paths.
    const Case cases[] = {
        {"ftdi", {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1ABC-if00-port0"}},
        {"USB1", {"/dev/ttyUSB1"}},
        {"/dev/tty", {"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB1"}},
        {"usb",
         {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1ABC-if00-port0",
          "/dev/serial/by-id/usb-Prolific_PL2303-if00-port0", "/dev/ttyUSB0", "/dev/ttyUSB1"}},
        {"COM", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        completer->setCompletionPrefix(QString::fromUtf8(c.typed));
        EXPECT_EQ(Offered(completer), c.offered);
    }
}

TEST(PortCompletion, TheSettingsDialogOffersWhatTheListingFinds) {
    COrvelUpdaterView view;
    bool seen = false;
    std::vector<std::string> offered;
    QTimer poll;
    // RunComSettings blocks until its dialog closes, so the check runs inside the dialog's event
    // loop. A tick that comes before the dialog is up does nothing, and the next one tries again.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || seen) {
            return;
        }
        seen = true;
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("ctl%1").arg(IDC_COM_USER_NAME));
        if (edit != nullptr && edit->completer() != nullptr) {
            auto* model = qobject_cast<QStringListModel*>(edit->completer()->model());
            for (const QString& s : model ? model->stringList() : QStringList()) {
                offered.push_back(s.toStdString());
            }
            offered.push_back("(end)");
        }
        // Reached even when the edit or its completer is missing; otherwise RunComSettings would
        // not return and the test would hang.
        dialog->reject();
    });
    poll.start(10);
    std::string port = "COM1";
    EXPECT_EQ(view.RunComSettings(&port), IDCANCEL);
    poll.stop();
    ASSERT_TRUE(seen) << "no dialog opened";
    std::vector<std::string> expected = CCOMSettingsDlg::OfferedPortNames();
    expected.push_back("(end)");  // the box had a completer, even on a machine with no device
    EXPECT_EQ(offered, expected);
    EXPECT_EQ(port, "COM1");
}

int main(int argc, char** argv) {
    // Must come before QApplication, which picks its platform plugin when constructed; "offscreen"
    // needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
