#include "ui_qt/orvel_updater_app.h"

#include <QApplication>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/version.h"
#include "trace/wire_trace.h"
#include "ui/launch_options.h"
#include "ui/orvel_updater_dlg.h"
#include "ui/remembered.h"
#include "ui_qt/dialog_form.h"
#include "ui_qt/main_window.h"

namespace orvel::ui {

namespace {

// Says on stderr when the trace of the window's run is incomplete.
void ReportTraceStop(const serial::wire_trace::StopReport& r) {
    std::fputs(TraceStopText(r).c_str(), stderr);
}

}  // namespace

void COrvelUpdaterApp::ParseArguments(int argc, char** argv) {
    m_qtArgv.assign(argv, argv + argc);
    m_qtArgv.push_back(nullptr);
    m_options = ParseLaunchOptions(std::vector<std::string>(argv + 1, argv + argc));
    m_beforeHelp.clear();
    for (std::size_t i : m_options.others) {
        m_beforeHelp.push_back(argv[i + 1]);
    }
}

Launch COrvelUpdaterApp::Outcome(int qt_argc) {
    for (int i = 1; i < qt_argc; ++i) {
        if (std::find(m_beforeHelp.begin(), m_beforeHelp.end(), m_qtArgv[i]) !=
            m_beforeHelp.end()) {
            m_unknownArgument = m_qtArgv[i];
            return Launch::UsageError;
        }
    }
    return m_options.help ? Launch::Help : Launch::Run;
}

int COrvelUpdaterApp::InitInstance(int argc, char** argv) {
    // Before Qt starts threads of its own: recording sets an environment variable. The trace
    // runs for the life of the window.
    ParseArguments(argc, argv);
    // Answered before Qt starts, which needs a display: a shell or a packaging check asks
    // these on machines without one.
    if (m_options.help || m_options.version) {
        std::fputs((m_options.help ? LaunchHelpText() : LaunchVersionText()).c_str(), stdout);
        return 0;
    }
    const serial::wire_trace::Recording trace(m_options.trace, ReportTraceStop);
    int qt_argc = static_cast<int>(m_qtArgv.size()) - 1;
    QApplication app(qt_argc, m_qtArgv.data());
    // The classic style draws group frames with their titles on the frame line, as the
    // form's positions assume; a -style argument still overrides it.
    bool style_given = false;
    for (int i = 1; i < qt_argc; ++i) {
        style_given = style_given || std::strncmp(m_qtArgv[i], "-style", 6) == 0;
    }
    if (!style_given) {
        QApplication::setStyle(QStringLiteral("Windows"));
    }
    // Qt has taken its own options out of the list by now.
    switch (Outcome(qt_argc)) {
        case Launch::Run:
            break;
        case Launch::Help:  // answered above
            return 0;
        case Launch::UsageError:
            std::fputs(UnknownArgumentText(m_unknownArgument).c_str(), stderr);
            return 2;
    }
    QApplication::setApplicationName(QString::fromUtf8(kProductName));
    QApplication::setApplicationVersion(QString::fromUtf8(kProductVersion));
    // The menu entry the package installs: desktops match the window to it and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("orvel-updater"));
    QApplication::setWindowIcon(ApplicationIcon());

    // Declared first, so that it outlives the window that keeps its port and folder in it.
    const std::unique_ptr<IRememberedStore> remembered = UserRememberedStore();
    COrvelUpdaterView view(LayoutFor(m_options));
    ApplyLaunchOptions(m_options, view.logic());
    view.logic().SetRememberedStore(remembered.get());
    view.Initialise();
    view.exec();
    // Leaving the scope closes the direct port with the window.
    return 0;
}

}  // namespace orvel::ui
