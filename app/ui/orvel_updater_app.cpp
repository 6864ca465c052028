/*
 * Turns the command line into a running main window and an exit status. InitInstance drives it:
 * trace recording begins first, then the QApplication is created, ParseArguments fills the members
 * from the arguments Qt left over, and those members are handed to the view's logic before the
 * view is initialised and run. TraceArgument looks the trace path up separately, because recording
 * has to begin before Qt exists. The recording object is created first and so is destroyed last,
 * after the view and the application object.
 */
#include "ui/orvel_updater_app.h"

#include <QApplication>
#include <cstdio>
#include <cstring>
#include <vector>

#include "trace/wire_trace.h"
#include "ui/dialog_form.h"
#include "ui/main_window.h"
#include "ui/orvel_updater_dlg.h"

namespace orvel::ui {

// Walks the arguments from left to right and stops at the first help request or unknown argument;
// members set before that point keep their new values. A repeated option overwrites the earlier
// one, so "--port COM2 --port=COM3" leaves COM3.
bool COrvelUpdaterApp::ParseArguments(int argc, char** argv, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        // The bound check keeps argv[++i] inside the array. A bare --port at the very end fails
        // it, matches no later branch and is reported as an unknown argument.
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            m_startupPort = argv[++i];
        } else if (std::strncmp(argv[i], "--port=", 7) == 0) {
            // Seven is the length of "--port=", so "--port=COM3" yields "COM3". With nothing after
            // the sign the name is empty, yet the optional is set and the port counts as given.
            m_startupPort = argv[i] + 7;
        } else if (std::strcmp(argv[i], "--trace") == 0 && i + 1 < argc) {
            m_trace = argv[++i];
        } else if (std::strncmp(argv[i], "--trace=", 8) == 0) {
            m_trace = argv[i] + 8;
        } else if (std::strcmp(argv[i], "--out-station") == 0) {
            m_outStation = true;
        } else if (std::strcmp(argv[i], "--out-station-port") == 0 && i + 1 < argc) {
            // Naming the Out Station's device also switches the option on, so the layout and the
            // logic agree without a separate --out-station.
            m_outStation = true;
            m_outStationPort = argv[++i];
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            *error =
                "usage: OrvelUpdater [--port NAME] [--out-station] [--out-station-port NAME] "
                "[--trace FILE]\n"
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
            // Help returns false as well, so that no window opens; InitInstance tells it from an
            // error by the leading "usage".
            return false;
        } else {
            *error = std::string("OrvelUpdater: unknown argument '") + argv[i] +
                     "'\nusage: OrvelUpdater [--port NAME] [--out-station] [--out-station-port "
                     "NAME] [--trace FILE]\n";
            return false;
        }
    }
    return true;
}

// Reads the raw list, which still holds Qt's own options, and so skips what it does not know
// without an error. The last one wins as in ParseArguments: "--trace a --trace=b" gives b.
std::string COrvelUpdaterApp::TraceArgument(int argc, char** argv) {
    std::string path;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--trace") == 0 && i + 1 < argc) {
            path = argv[++i];
        } else if (std::strncmp(argv[i], "--trace=", 8) == 0) {
            path = argv[i] + 8;
        }
    }
    return path;
}

namespace {

// Records for the life of the window and says on stderr when the trace is incomplete.
class TraceRecording {
  public:
    // The flag is true only if a path was given and recording really started; otherwise the
    // destructor has nothing to stop or report.
    explicit TraceRecording(const std::string& path)
        : running_(!path.empty() && serial::wire_trace::StartForProgram(path)) {}
    ~TraceRecording() {
        if (!running_) {
            return;
        }
        const serial::wire_trace::StopReport r = serial::wire_trace::Stop();
        if (!r.error.empty()) {
            std::fprintf(stderr, "OrvelUpdater: trace: %s\n", r.error.c_str());
        }
        if (r.lost_events > 0) {
            std::fprintf(stderr, "OrvelUpdater: trace: %llu events were lost\n",
                         static_cast<unsigned long long>(r.lost_events));
        }
    }
    // A copy would stop the same recording a second time when it is destroyed.
    TraceRecording(const TraceRecording&) = delete;
    TraceRecording& operator=(const TraceRecording&) = delete;

  private:
    bool running_;
};

}  // namespace

int COrvelUpdaterApp::InitInstance(int argc, char** argv) {
    // Before Qt starts threads of its own: recording sets an environment variable.
    const TraceRecording trace(TraceArgument(argc, argv));
    QApplication app(argc, argv);
    // The classic style draws group frames with their titles on the frame line, as the
    // form's positions assume; a -style argument still overrides it.
    bool style_given = false;
    for (int i = 1; i < argc; ++i) {
        style_given = style_given || std::strncmp(argv[i], "-style", 6) == 0;
    }
    if (!style_given) {
        QApplication::setStyle(QStringLiteral("Windows"));
    }
    // Qt has taken its own options out of the list by now.
    std::vector<std::string> args;
    for (const QString& a : QApplication::arguments()) {
        args.push_back(a.toStdString());
    }
    // These pointers lead into the strings of args, so they are collected once args is complete: a
    // vector that grows may move its strings. args must stay unchanged while rest is in use.
    std::vector<char*> rest;
    for (std::string& a : args) {
        rest.push_back(a.data());
    }
    std::string error;
    if (!ParseArguments(static_cast<int>(rest.size()), rest.data(), &error)) {
        std::fputs(error.c_str(), stderr);
        // The help text begins with "usage" and gives status 0; the unknown-argument text begins
        // with the program's name and gives 2.
        return error.rfind("usage", 0) == 0 ? 0 : 2;
    }
    QApplication::setApplicationName(QString::fromUtf8(kProductName));
    QApplication::setApplicationVersion(QStringLiteral("1.14"));
    // The menu entry the package installs: desktops match the window to it and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("orvel-updater"));
    QApplication::setWindowIcon(ApplicationIcon());

    COrvelUpdaterView view(m_outStation ? MainLayout::WithVersions : MainLayout::Delivered);
    // Passed on only when given, so that without --port the logic can prefer the port kept from an
    // earlier run. This and the two settings below have to come before Initialise.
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
