// orvel-cli: the utility's operations from a shell, on the same engine as the window.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_args.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/trace_commands.h"
#include "trace/wire_trace.h"

int main(int argc, char** argv) {
    // Before the first text, the usage included.
    orvel::cli::Console console;
    const std::vector<std::string> words = orvel::cli::Arguments(argc, argv);
    orvel::cli::Args args;
    std::string error;
    if (!orvel::cli::ParseArgs(words, &args, &error)) {
        std::fprintf(stderr, "orvel-cli: %s\n%s", error.c_str(), orvel::cli::UsageText());
        return orvel::cli::kExitUsage;
    }
    if (args.help) {
        std::fputs(orvel::cli::UsageText(), stdout);
        return orvel::cli::kExitOk;
    }
    // Only the transfers and the firmware wait look at the flag; elsewhere Ctrl-C ends the
    // program at once, which leaves nothing behind.
    using orvel::cli::Command;
    if (args.command == Command::Import || args.command == Command::WriteSoftware ||
        args.command == Command::WriteFirmware || args.command == Command::OutStationReadVersions ||
        args.command == Command::OutStationWriteFirmware) {
        orvel::cli::InstallInterruptHandler();
    }
    orvel::cli::Io io;
    io.json = args.json;
    const bool progress_line = console.PrepareForCommand();
    io.progress = !args.json && progress_line;
    io.abort = &orvel::cli::InterruptFlag();
    // Records until the command has ended; started before any thread of the command.
    const auto report_stop = [](const serial::wire_trace::StopReport& report) {
        orvel::cli::ReportTraceStop(report, stderr);
    };
    const serial::wire_trace::Recording trace(args.trace, report_stop);
    if (!args.trace.empty() && !trace.started()) {
        orvel::cli::Print(stderr, "orvel-cli: the trace could not be started");
    }
    return orvel::cli::RunCommand(args, io);
}
