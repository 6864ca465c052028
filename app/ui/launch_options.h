// launch_options.h: the window program's command line, the same on every system: what it
// asks for, and the usage text --help prints.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmdline/completion.h"
#include "trace/wire_trace.h"
#include "ui/templates.h"

namespace orvel::ui {

class COrvelUpdaterDlg;

struct LaunchOptions {
    std::optional<std::string> port;  // --port NAME: the start-up port instead of COM1
    bool out_station = false;         // --out-station (or --out-station-port)
    std::string out_station_port;     // --out-station-port NAME
    std::string trace;                // --trace FILE
    bool help = false;                // --help or -h
    bool version = false;             // --version
    // Positions in args of the arguments that are none of the above and came before any
    // --help; the window system may still take some of them as its own.
    std::vector<std::size_t> others;
};

// args without the program's name. An option that wants a value and has none is not taken.
LaunchOptions ParseLaunchOptions(const std::vector<std::string>& args);

// "usage: OrvelUpdater [--port NAME] ...\n"
const char* LaunchUsageLine();
// The usage line followed by one paragraph per option.
std::string LaunchHelpText();
// The shell completions' table: the options of the help.
cmdline::CompletionTable LaunchCompletionTable();
// "OrvelUpdater (TQR/VLX File Transfer Utility) VERSION\n"
std::string LaunchVersionText();
// "OrvelUpdater: unknown argument 'ARG'\n" and the usage line.
std::string UnknownArgumentText(const std::string& argument);

// What stderr is told when the trace of the window's run is incomplete; empty when whole.
std::string TraceStopText(const serial::wire_trace::StopReport& report);

// The main window's layout for these options: the version group with the Out Station road.
MainLayout LayoutFor(const LaunchOptions& options);
// Hands the options' port choices to the window logic, before its OnInitDialog.
void ApplyLaunchOptions(const LaunchOptions& options, COrvelUpdaterDlg& dlg);

}  // namespace orvel::ui
