// orvel-cli: the utility's operations from a shell, on the same engine as the window.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_args.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/report.h"
#include "cli/trace_commands.h"
#include "cmdline/option_table.h"
#include "trace/wire_trace.h"

int main(int argc, char** argv) {
    // Before the first text, the usage included.
    orvel::cli::Console console;
    const std::vector<std::string> words = orvel::cli::Arguments(argc, argv);
    orvel::cli::Args args;
    std::string error;
    orvel::cli::Io io;
    io.abort = &orvel::cli::InterruptFlag();
    io.stop_signal = &orvel::cli::InterruptSignal();
    if (!orvel::cli::ParseArgs(words, &args, &error)) {
        io.json = args.json;
        return orvel::cli::Report(io, args.command).Usage(error);
    }
    if (args.help) {
        std::fputs(orvel::cli::UsageText().c_str(), stdout);
        return orvel::cli::kExitOk;
    }
    if (args.version) {
        std::puts(orvel::cmdline::VersionLine("orvel-cli").c_str());
        return orvel::cli::kExitOk;
    }
    if (!args.port_given) {
        const std::string port = orvel::cli::EnvironmentText("ORVEL_PORT");
        if (!port.empty()) {
            args.port = port;
        }
    }
    // Every command stops at its next step and says so (with --json in its document); a
    // second signal ends the program at once.
    orvel::cli::InstallInterruptHandler();
    io.json = args.json;
    const bool progress_line = console.PrepareForCommand();
    io.progress = !args.json && progress_line;
    // A trace that cannot be written is a fault report lost: said before anything is sent.
    std::string why;
    if (!args.trace.empty() && !orvel::cli::CheckTraceFile(args.trace, &why)) {
        orvel::cli::Report report(io, args.command);
        report.Failure("orvel-cli: cannot create the trace " + args.trace + ": " + why);
        report.Cause(orvel::cli::kExitPort, why);
        return report.End(false);
    }
    // Records until the command has ended; started before any thread of the command.
    const auto report_stop = [json = args.json](const serial::wire_trace::StopReport& report) {
        orvel::cli::ReportTraceStop(report, stderr, json);
    };
    const serial::wire_trace::Recording trace(args.trace, report_stop);
    if (!args.trace.empty() && !trace.started()) {
        orvel::cli::ReportTraceStop({true, 0, "could not be started"}, stderr, args.json);
    }
    return orvel::cli::RunCommand(args, io);
}
