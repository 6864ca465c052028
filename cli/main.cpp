// orvel-cli: the utility's operations from a shell, on the same engine as the window.
#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <mmsystem.h>
#include <shellapi.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "basestation/receive.h"
#include "cli/cli_args.h"
#include "cli/commands.h"
#include "cli/trace_commands.h"
#ifdef _WIN32
#include "platform/win32_text.h"
#endif

namespace {

std::atomic<bool> g_abort{false};

#ifdef _WIN32

// How long closing the console waits for the transfer to stop by itself; the system ends
// the program about five seconds after the close.
constexpr DWORD kCloseGraceMs = 4000;

// The console's control events stand for the signals: Ctrl-C and Ctrl-Break for SIGINT,
// closing the console for SIGHUP. As there, the first Ctrl-C stops the transfer at its next
// block and a second one ends the program at once, taking a partly imported file with it.
// The handler runs on a thread of its own.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            if (!g_abort.exchange(true)) {
                return TRUE;
            }
            orvel::RemovePartialImportNow();
            // At once, as the signal does on Linux: the system's own handler would run the
            // libraries' clean-up while the threads it stopped may hold their locks.
            TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
            return TRUE;
        case CTRL_CLOSE_EVENT:
            // The program ends when this returns. Until then the transfer may stop and clean
            // up by itself: main's return ends the program, this thread with it.
            if (!g_abort.exchange(true)) {
                Sleep(kCloseGraceMs);
            }
            orvel::RemovePartialImportNow();
            return TRUE;
        default:
            return FALSE;
    }
}

void InstallInterruptHandler() {
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

// The arguments as UTF-8: the CRT's argv holds them in the ANSI code page, which loses every
// character outside it, such as most of a file name in another script.
std::vector<std::string> Arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv + 1, argv + argc);
    }
    std::vector<std::string> words;
    for (int i = 1; i < count; ++i) {
        words.push_back(serial::win32::Narrow(wide[i]));
    }
    LocalFree(wide);
    return words;
}

// The console shows the program's UTF-8 texts as such while it runs.
class Utf8Console {
  public:
    Utf8Console() : previous_(GetConsoleOutputCP()) {
        if (previous_ != 0) {
            SetConsoleOutputCP(CP_UTF8);
        }
    }
    ~Utf8Console() {
        if (previous_ != 0) {
            SetConsoleOutputCP(previous_);
        }
    }
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;

  private:
    UINT previous_;
};

// Millisecond steps for the system's timer while the program runs: without them sleeps and
// serial time-outs are rounded up to the default tick of about 16 ms.
class FineTimer {
  public:
    FineTimer() : set_(timeBeginPeriod(1) == TIMERR_NOERROR) {}
    ~FineTimer() {
        if (set_) {
            timeEndPeriod(1);
        }
    }
    FineTimer(const FineTimer&) = delete;
    FineTimer& operator=(const FineTimer&) = delete;

  private:
    bool set_;
};

// The progress line is redrawn in place with a carriage return and an escape sequence that
// clears the rest of the line. Only a console that takes escape sequences (switched on here
// and back off at the end) gets it; a file or a pipe gets no progress line, as on POSIX.
class ProgressConsole {
  public:
    ProgressConsole() : err_(GetStdHandle(STD_ERROR_HANDLE)) {
        if (err_ == nullptr || err_ == INVALID_HANDLE_VALUE || !GetConsoleMode(err_, &mode_)) {
            return;
        }
        usable_ = (mode_ & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
                  SetConsoleMode(err_, mode_ | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        restore_ = usable_ && (mode_ & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0;
    }
    ~ProgressConsole() {
        if (restore_) {
            SetConsoleMode(err_, mode_);
        }
    }
    ProgressConsole(const ProgressConsole&) = delete;
    ProgressConsole& operator=(const ProgressConsole&) = delete;
    bool usable() const { return usable_; }

  private:
    HANDLE err_;
    DWORD mode_ = 0;
    bool usable_ = false;
    bool restore_ = false;
};

#else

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

std::vector<std::string> Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // Before the first text, the usage included.
    const Utf8Console console;
#endif
    const std::vector<std::string> words = Arguments(argc, argv);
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
    orvel::cli::Io io;
    io.json = args.json;
#ifdef _WIN32
    const FineTimer timer;
    const ProgressConsole progress_console;
    io.progress = !args.json && progress_console.usable();
#else
    // A pipe that closes early must end the program with an error, not a signal.
    signal(SIGPIPE, SIG_IGN);
    io.progress = !args.json && ::isatty(STDERR_FILENO) == 1;
#endif
    io.abort = &g_abort;
    // Records until the command has ended; started before any thread of the command.
    const orvel::cli::TraceRecording trace(args.trace, stderr);
    return orvel::cli::RunCommand(args, io);
}
