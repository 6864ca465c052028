#include "ui_qt/orvel_updater_app.h"

#include <QApplication>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/version.h"
#include "trace/wire_trace.h"
#include "ui/orvel_updater_dlg.h"
#include "ui_qt/dialog_form.h"
#include "ui_qt/main_window.h"

namespace orvel::ui {

namespace {

constexpr char kUsageLine[] =
    "usage: OrvelUpdater [--port NAME] [--out-station] [--out-station-port NAME] "
    "[--trace FILE]\n";

constexpr char kOptions[] =
    "  --port NAME     serial device to open at start-up instead of COM1\n"
    "                  (COM1..COM9 or a device path such as /dev/ttyUSB0)\n"
    "  --out-station   let the Device connected group select the Out Station, and\n"
    "                  show the Current System Version group with its Read button\n"
    "  --out-station-port NAME\n"
    "                  the device the Out Station is reached on, when it is not\n"
    "                  the port above (implies --out-station)\n"
    "  --trace FILE    record every byte on the serial devices into FILE\n"
    "                  (replaced), for engineers: orvel-cli decode-trace FILE\n"
    "  -h, --help      this text\n";

// Says on stderr when the trace of the window's run is incomplete.
void ReportTraceStop(const serial::wire_trace::StopReport& r) {
    if (!r.error.empty()) {
        std::fprintf(stderr, "OrvelUpdater: trace: %s\n", r.error.c_str());
    }
    if (r.lost_events > 0) {
        std::fprintf(stderr, "OrvelUpdater: trace: %llu events were lost\n",
                     static_cast<unsigned long long>(r.lost_events));
    }
}

}  // namespace

void COrvelUpdaterApp::ParseArguments(int argc, char** argv) {
    m_qtArgv.assign(argv, argv + argc);
    m_qtArgv.push_back(nullptr);
    m_beforeHelp.clear();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            m_startupPort = argv[++i];
        } else if (std::strncmp(argv[i], "--port=", 7) == 0) {
            m_startupPort = argv[i] + 7;
        } else if (std::strcmp(argv[i], "--trace") == 0 && i + 1 < argc) {
            m_trace = argv[++i];
        } else if (std::strncmp(argv[i], "--trace=", 8) == 0) {
            m_trace = argv[i] + 8;
        } else if (std::strcmp(argv[i], "--out-station") == 0) {
            m_outStation = true;
        } else if (std::strcmp(argv[i], "--out-station-port") == 0 && i + 1 < argc) {
            m_outStation = true;
            m_outStationPort = argv[++i];
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            m_help = true;
        } else if (!m_help) {
            m_beforeHelp.push_back(argv[i]);
        }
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
    return m_help ? Launch::Help : Launch::Run;
}

int COrvelUpdaterApp::InitInstance(int argc, char** argv) {
    // Before Qt starts threads of its own: recording sets an environment variable. The trace
    // runs for the life of the window.
    ParseArguments(argc, argv);
    const serial::wire_trace::Recording trace(m_trace, ReportTraceStop);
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
        case Launch::Help:
            std::fputs((std::string(kUsageLine) + kOptions).c_str(), stderr);
            return 0;
        case Launch::UsageError:
            std::fputs(("OrvelUpdater: unknown argument '" + m_unknownArgument + "'\n" + kUsageLine)
                           .c_str(),
                       stderr);
            return 2;
    }
    QApplication::setApplicationName(QString::fromUtf8(kProductName));
    QApplication::setApplicationVersion(QString::fromUtf8(kProductVersion));
    // The menu entry the package installs: desktops match the window to it and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("orvel-updater"));
    QApplication::setWindowIcon(ApplicationIcon());

    COrvelUpdaterView view(m_outStation ? MainLayout::WithVersions : MainLayout::Delivered);
    if (m_startupPort) {
        view.logic().SetStartupPort(*m_startupPort);
    }
    view.logic().SetOutStationAllowed(m_outStation);
    view.logic().SetOutStationPort(m_outStationPort);
    view.Initialise();
    view.exec();
    // Leaving the scope closes the direct port with the window.
    return 0;
}

}  // namespace orvel::ui
