// console.h: what orvel-cli asks of the console it runs in, each system in its own way:
// console_posix.cpp (signals, the terminal) and console_win.cpp (the console control handler,
// the wide command line, the console's code page and modes).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace orvel::cli {

// The arguments after the program's name, as UTF-8.
std::vector<std::string> Arguments(int argc, char** argv);

// An environment variable's value as UTF-8; empty when it is not set.
std::string EnvironmentText(const char* name);

// Set once an interrupt asked the running transfer to stop at its next block.
const std::atomic<bool>& InterruptFlag();
// The signal that set it, for the exit status (128 + the signal), or 0. On Windows Ctrl-C
// and Ctrl-Break stand for SIGINT (2), closing the console for SIGHUP (1).
const std::atomic<int>& InterruptSignal();
// A signal handler sets them.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// Ctrl-C sets InterruptFlag(); a second one ends the program at once, taking a partly
// imported file with it. On POSIX SIGTERM and SIGHUP count the same; on Windows Ctrl-Break,
// and closing the console, which waits a while for the transfer to stop by itself.
void InstallInterruptHandler();

// The console as the program sets it up for its run, put back as it was at the end.
class Console {
  public:
    // Before the first text, the usage included.
    Console();
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Readies the console for a command that runs; call it once. Returns whether standard
    // error takes the progress line.
    bool PrepareForCommand();

  private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

}  // namespace orvel::cli
