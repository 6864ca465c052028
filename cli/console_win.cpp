// orvel-cli's console on Windows: the console control handler, the wide command line, and the
// console's code page and modes, put back at the end.
#include <windows.h>
// After windows.h, which they need.
#include <mmsystem.h>
#include <shellapi.h>

#include <cstdlib>
#include <optional>

#include "basestation/receive.h"
#include "cli/console.h"
#include "platform/win32_text.h"

namespace orvel::cli {
namespace {

std::atomic<bool> g_abort{false};
std::atomic<int> g_signal{0};

// The signals the console's events stand for, for the exit status; SIGHUP is not in the
// runtime's signal.h.
constexpr int kInterruptSignal = 2;  // SIGINT
constexpr int kHangUpSignal = 1;     // SIGHUP

// How long closing the console waits for the transfer to stop by itself; the system ends
// the program about five seconds after the close.
constexpr DWORD kCloseGraceMs = 4000;

// True for the first stop: the signal is kept before the flag is set, so whoever sees the
// flag finds the signal too.
bool FirstStop(int signal) {
    int none = 0;
    if (!g_signal.compare_exchange_strong(none, signal)) {
        return false;
    }
    g_abort = true;
    return true;
}

// The console's control events stand for the signals: Ctrl-C and Ctrl-Break for SIGINT,
// closing the console for SIGHUP. As there, the first Ctrl-C stops the transfer at its next
// block and a second one ends the program at once, taking a partly imported file with it.
// The handler runs on a thread of its own.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            if (FirstStop(kInterruptSignal)) {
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
            if (FirstStop(kHangUpSignal)) {
                Sleep(kCloseGraceMs);
            }
            orvel::RemovePartialImportNow();
            return TRUE;
        default:
            return FALSE;
    }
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

}  // namespace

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

std::string EnvironmentText(const char* name) {
    const std::wstring wide_name = serial::win32::Widen(name);
    const wchar_t* value = _wgetenv(wide_name.c_str());
    return value != nullptr ? serial::win32::Narrow(value) : "";
}

const std::atomic<bool>& InterruptFlag() {
    return g_abort;
}

const std::atomic<int>& InterruptSignal() {
    return g_signal;
}

void InstallInterruptHandler() {
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

// Put back in the reverse order of their setting up: the progress line's mode, the timer,
// then the code page.
struct Console::Saved {
    Utf8Console utf8;
    std::optional<FineTimer> timer;
    std::optional<ProgressConsole> progress;
};

Console::Console() : saved_(std::make_unique<Saved>()) {}

Console::~Console() = default;

bool Console::PrepareForCommand() {
    saved_->timer.emplace();
    saved_->progress.emplace();
    return saved_->progress->usable();
}

}  // namespace orvel::cli
