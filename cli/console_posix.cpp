// orvel-cli's console on POSIX: signals and the terminal.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "basestation/receive.h"
#include "cli/console.h"

namespace orvel::cli {
namespace {

std::atomic<bool> g_abort{false};
std::atomic<int> g_signal{0};

// The first Ctrl-C stops the command at its next step (a transfer at its next block, like
// closing the window); a second one ends the program at once, by that signal, taking a
// partly imported file with it. SIGTERM and SIGHUP (the terminal or session went away) count
// the same: killed mid-transfer, an import would leave its partly received file behind.
void OnInterrupt(int sig) {
    // The signal is kept before the flag is set, so whoever sees the flag finds the signal.
    int none = 0;
    if (g_signal.compare_exchange_strong(none, sig)) {
        g_abort = true;
        return;
    }
    orvel::RemovePartialImportNow();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

std::string EnvironmentText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

const std::atomic<bool>& InterruptFlag() {
    return g_abort;
}

const std::atomic<int>& InterruptSignal() {
    return g_signal;
}

void InstallInterruptHandler() {
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    // A write that the signal interrupts is carried on, not cut: stdio would drop what it
    // held of a document. Waits that must end on a stop look at the flag themselves.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    // One at a time: a second signal arriving inside the handler waits for it to return.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&sa.sa_mask, sig);
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
    }
}

// A terminal needs nothing set up or put back.
struct Console::Saved {};

Console::Console() = default;

Console::~Console() = default;

bool Console::PrepareForCommand() {
    // A pipe that closes early must end the program with an error, not a signal.
    signal(SIGPIPE, SIG_IGN);
    return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace orvel::cli
