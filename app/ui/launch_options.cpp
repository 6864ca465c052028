#include "ui/launch_options.h"

#include <string_view>

#include "platform/version.h"
#include "ui/orvel_updater_dlg.h"

namespace orvel::ui {
namespace {

constexpr char kUsageLine[] =
    "usage: OrvelUpdater [-p|--port NAME] [--out-station] [--out-station-port NAME] "
    "[--trace FILE]\n"
    "       OrvelUpdater --help | --version\n";

constexpr char kOptions[] =
    "  -p, --port NAME serial device to open at start-up instead of COM1\n"
    "                  (COM1..COM9 or a device path such as /dev/ttyUSB0)\n"
    "  --out-station   let the Device connected group select the Out Station, and\n"
    "                  show the Current System Version group with its Read button\n"
    "  --out-station-port NAME\n"
    "                  the device the Out Station is reached on, when it is not\n"
    "                  the port above (implies --out-station)\n"
    "  --trace FILE    record every byte on the serial devices into FILE\n"
    "                  (replaced), for engineers: orvel-cli decode-trace FILE\n"
    "  -h, --help      this text\n"
    "  --version       the program's version\n"
    "--help and --version are answered on standard output before any window opens,\n"
    "so they work without a display.\n";

// The value of option `name` at args[*i], as "--name VALUE" or "--name=VALUE"; *i moves past
// what was taken.
std::optional<std::string> ValueOf(std::string_view name, const std::vector<std::string>& args,
                                   std::size_t* i) {
    const std::string& a = args[*i];
    if (a == name) {
        if (*i + 1 < args.size()) {
            return args[++*i];
        }
        return std::nullopt;
    }
    if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
        return a.substr(name.size() + 1);
    }
    return std::nullopt;
}

}  // namespace

LaunchOptions ParseLaunchOptions(const std::vector<std::string>& args) {
    LaunchOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (auto v = ValueOf("--port", args, &i)) {
            o.port = *v;
        } else if (a == "-p" && i + 1 < args.size()) {
            // Only apart from its value: "-pNAME" would take Qt's own -platform.
            o.port = args[++i];
        } else if (auto t = ValueOf("--trace", args, &i)) {
            o.trace = *t;
        } else if (a == "--out-station") {
            o.out_station = true;
        } else if (auto p = ValueOf("--out-station-port", args, &i)) {
            o.out_station = true;
            o.out_station_port = *p;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else if (!o.help) {
            o.others.push_back(i);
        }
    }
    return o;
}

const char* LaunchUsageLine() {
    return kUsageLine;
}

std::string LaunchHelpText() {
    return std::string(kUsageLine) + kOptions;
}

std::string LaunchVersionText() {
    return "OrvelUpdater (TQR/VLX File Transfer Utility) " ORVEL_VERSION_STRING "\n";
}

std::string UnknownArgumentText(const std::string& argument) {
    return "OrvelUpdater: unknown argument '" + argument + "'\n" + kUsageLine;
}

std::string TraceStopText(const serial::wire_trace::StopReport& report) {
    std::string text;
    if (!report.error.empty()) {
        text += "OrvelUpdater: trace: " + report.error + "\n";
    }
    if (report.lost_events > 0) {
        text +=
            "OrvelUpdater: trace: " + std::to_string(report.lost_events) + " events were lost\n";
    }
    return text;
}

MainLayout LayoutFor(const LaunchOptions& options) {
    return options.out_station ? MainLayout::WithVersions : MainLayout::Delivered;
}

void ApplyLaunchOptions(const LaunchOptions& options, COrvelUpdaterDlg& dlg) {
    if (options.port) {
        dlg.SetStartupPort(*options.port);
    }
    dlg.SetOutStationAllowed(options.out_station);
    dlg.SetOutStationPort(options.out_station_port);
}

}  // namespace orvel::ui
