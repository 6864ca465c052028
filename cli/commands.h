// commands.h: runs one orvel-cli command on the engine and turns its outcome into the
// exit status (cli_args.h). Success texts go to out, failure texts to err.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

#include "cli/cli_args.h"
#include "cli/terminal_frontend.h"
#include "platform/clock.h"

namespace orvel::cli {

struct Io {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    // Draw a progress line on err.
    bool progress = false;
    // --json: a JSON document on out; progress and failures as JSON lines on err.
    bool json = false;
    // Set by the interrupt handler: the running transfer stops at its next block.
    const std::atomic<bool>* abort = nullptr;
    // The signal that set abort, for the exit status; 0 while none has.
    const std::atomic<int>* stop_signal = nullptr;
    serial::Clock* clock = nullptr;  // null: the real clock
};

// Writes text and a line end to f at once.
void Print(std::FILE* f, const std::string& text);

// The terminal front end's options for these streams; assume_yes answers its questions.
TerminalFrontEnd::Options FrontEndOptions(const Io& io, bool assume_yes = false);

// Runs a parsed command line; returns the exit status.
int RunCommand(const Args& args, const Io& io);

}  // namespace orvel::cli
