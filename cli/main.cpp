// orvel-cli: the utility's operations from a shell, on the same engine as the window.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "cli_args.h"
#include "commands.h"
#include "receive.h"
#include "trace_commands.h"

namespace {

std::atomic<bool> g_abort{false};

// The first Ctrl-C stops the transfer at its next block, like closing the window; a
// second one ends the program at once, by that signal, taking a partly imported file with
// it. SIGTERM and SIGHUP (the terminal or session went away) count the same: killed
// mid-transfer, an import would leave its partly received file behind.
void OnInterrupt(int sig) {
    if (!g_abort.exchange(true)) {
        return;
    }
    orvel::RemovePartialImportNow();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void InstallInterruptHandler() {
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    // One at a time: a second signal arriving inside the handler waits for it to return.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&sa.sa_mask, sig);
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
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
    static_assert(std::atomic<bool>::is_always_lock_free);
    // Only the transfers and the firmware wait look at the flag; elsewhere Ctrl-C ends the
    // program at once, which leaves nothing behind.
    using orvel::cli::Command;
    if (args.command == Command::Import || args.command == Command::WriteSoftware ||
        args.command == Command::WriteFirmware || args.command == Command::OutStationReadVersions ||
        args.command == Command::OutStationWriteFirmware) {
        InstallInterruptHandler();
    }
    // A pipe that closes early must end the program with an error, not a signal.
    signal(SIGPIPE, SIG_IGN);
    orvel::cli::Io io;
    io.json = args.json;
    io.progress = !args.json && ::isatty(STDERR_FILENO) == 1;
    io.abort = &g_abort;
    // Records until the command has ended; started before any thread of the command.
    const orvel::cli::TraceRecording trace(args.trace, stderr);
    return orvel::cli::RunCommand(args, io);
}
