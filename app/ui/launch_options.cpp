/*
 * Reads the window program's command line and makes the texts that belong to it. One option table
 * serves the parser, the help and the shell completions, so an option added there appears in all
 * three, while the usage line is written by hand. Each table entry holds a setter bound to a
 * LaunchOptions object, which must therefore outlive the table. Parsing stores recognised values
 * and notes the positions of the other arguments. The result is then applied to the main dialog
 * and decides its layout.
 */
#include "ui/launch_options.h"

#include <string_view>

#include "cmdline/option_table.h"
#include "platform/version.h"
#include "ui/orvel_updater_dlg.h"

namespace orvel::ui {
namespace {

// Kept by hand beside OptionTable: a new option must be added here too.
constexpr char kUsageLine[] =
    "usage: OrvelUpdater [-p|--port NAME] [--out-station] [--out-station-port NAME]\n"
    "                    [--trace FILE]\n"
    "       OrvelUpdater --help | --version\n";

// The help's text column: "      --out-station" and two blanks.
constexpr std::size_t kOptionColumn = 22;

constexpr char kHelpEnd[] =
    "--help and --version are answered on standard output before any window opens,\n"
    "so they work without a display.\n";

// The setter keeps a reference to field and accepts any text, including an empty one. When an
// option is repeated, the last value wins.
cmdline::Setter OptionalText(std::optional<std::string>& field) {
    return [&field](const std::string& value, std::string*) {
        field = value;
        return true;
    };
}

// The options the window takes. The help and the shell completions are made from it; the
// reading below leaves what it does not know to the window system.
std::vector<cmdline::OptionGroup> OptionTable(LaunchOptions& o) {
    using cmdline::Completion;
    return {{"Options",
             {
                 {.name = "--port",
                  .value = "NAME",
                  .help = "serial device to open at start-up instead of COM1\n"
                          "(COM1..COM9 or a device path such as /dev/ttyUSB0)",
                  .set = OptionalText(o.port),
                  .short_name = 'p',
                  .completion = Completion::Device},
                 {.name = "--out-station",
                  .help = "let the Device connected group select the Out Station, and show "
                          "the Current System Version group with its Read button",
                  .set = cmdline::Flag(o.out_station)},
                 {.name = "--out-station-port",
                  .value = "NAME",
                  .help = "\nthe device the Out Station is reached on, when it is not the port "
                          "above (implies --out-station)",
                  .set =
                      [&o](const std::string& value, std::string*) {
                          // Naming the port switches the Out Station on by itself, so
                          // "--out-station-port COM2" needs no "--out-station", in either order.
                          o.out_station = true;
                          o.out_station_port = value;
                          return true;
                      },
                  .completion = Completion::Device},
                 {.name = "--trace",
                  .value = "FILE",
                  .help = "record every byte on the serial devices into FILE (replaced), for "
                          "engineers: orvel-cli decode-trace FILE",
                  .set = cmdline::Text(o.trace),
                  .completion = Completion::File},
                 {.name = "--help",
                  .help = "this text",
                  .set = cmdline::Flag(o.help),
                  .short_name = 'h'},
                 {.name = "--version",
                  .help = "the program's version",
                  .set = cmdline::Flag(o.version)},
             }}};
}

// The table's setters write into this when it is only read (the help, the completions).
LaunchOptions& Unused() {
    // Static because LaunchCompletionTable returns setters that refer to it; a local object would
    // be gone by then.
    static LaunchOptions unused;
    return unused;
}

// The option of the table that args[*i] names, and its value: "--name", "--name VALUE",
// "--name=VALUE", "-h", or "-p VALUE" (only apart: "-pNAME" would take Qt's own -platform).
// *i moves past what was taken. Null when args[*i] is none of them, or wants a value it does
// not have.
const cmdline::Option* Take(const std::vector<cmdline::OptionGroup>& table,
                            const std::vector<std::string>& args, std::size_t* i,
                            std::string* value) {
    const std::string& a = args[*i];
    const std::size_t equals = a.find('=');
    const bool is_long = a.rfind("--", 0) == 0;
    // With "--port=COM3", equals is 6, so the name is "--port" and the value "COM3". Without "=",
    // equals is npos and substr gives the whole argument.
    const std::string name = is_long ? a.substr(0, equals) : a;
    const cmdline::Option* option = cmdline::Find(table, name);
    // A short option must be exactly a dash and one letter, so "-pCOM3" is left to others.
    if (option == nullptr || (!is_long && name.size() != 2)) {
        return nullptr;
    }
    // An option that takes no value refuses one: "--help=x" is not recognised.
    if (option->value.empty()) {
        return equals == std::string::npos || !is_long ? option : nullptr;
    }
    if (is_long && equals != std::string::npos) {
        *value = a.substr(equals + 1);
        // "--port=" is taken, with an empty value.
        return option;
    }
    // A last argument such as "--port" has nothing after it, so it is not taken. Otherwise the
    // next argument becomes the value whatever it looks like, even with leading dashes.
    if (*i + 1 >= args.size()) {
        return nullptr;
    }
    *value = args[++*i];
    return option;
}

}  // namespace

LaunchOptions ParseLaunchOptions(const std::vector<std::string>& args) {
    LaunchOptions o;
    // The setters write straight into o, so the table is used only while o lives in this function.
    const std::vector<cmdline::OptionGroup> table = OptionTable(o);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::size_t at = i;
        std::string value;
        if (const cmdline::Option* option = Take(table, args, &i, &value)) {
            std::string unused;
            option->set(value, &unused);
        } else if (!o.help) {
            // Indexes into args are stored, not the texts. Once --help has been read, later
            // unknown arguments are no longer noted; those before it stay in the list.
            o.others.push_back(at);
        }
    }
    return o;
}

const char* LaunchUsageLine() {
    return kUsageLine;
}

std::string LaunchHelpText() {
    // Only the first group's rows are printed, so options put into a second group would be missing
    // from the help.
    return std::string(kUsageLine) +
           cmdline::OptionRows(OptionTable(Unused())[0].options, kOptionColumn, true) + kHelpEnd;
}

cmdline::CompletionTable LaunchCompletionTable() {
    return {"OrvelUpdater", OptionTable(Unused()), {}};
}

std::string LaunchVersionText() {
    // ORVEL_VERSION_STRING has to be a string literal, as the compiler joins it to its neighbours.
    return "OrvelUpdater (TQR/VLX File Transfer Utility) " ORVEL_VERSION_STRING "\n";
}

std::string UnknownArgumentText(const std::string& argument) {
    return "OrvelUpdater: unknown argument '" + argument + "'\n" + kUsageLine;
}

// Gives an empty text when there was no error and nothing was lost, and two lines when both
// happened. With lost_events 3 the second reads "OrvelUpdater: trace: 3 events were lost".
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
    // Without --port the dialog keeps the start-up port it has. The Out Station settings below are
    // handed over in either case.
    if (options.port) {
        dlg.SetStartupPort(*options.port);
    }
    dlg.SetOutStationAllowed(options.out_station);
    dlg.SetOutStationPort(options.out_station_port);
}

}  // namespace orvel::ui
