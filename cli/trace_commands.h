// trace_commands.h: the wire trace on the command line: --trace FILE records the serial
// traffic for the length of a command, and decode-trace FILE prints a trace made readable.
// The recording itself is the serial binding's (wire_trace.h), the reading trace/'s.
#pragma once

#include <cstdio>
#include <string>

#include "cli/cli_args.h"
#include "cli/commands.h"

namespace orvel::cli {

// Records from construction to destruction when path is not empty; says on err why the
// trace is missing or incomplete, without changing the command's outcome.
class TraceRecording {
  public:
    TraceRecording(const std::string& path, std::FILE* err);
    ~TraceRecording();
    TraceRecording(const TraceRecording&) = delete;
    TraceRecording& operator=(const TraceRecording&) = delete;

  private:
    std::FILE* err_;
    bool running_ = false;
};

// decode-trace FILE ("-": standard input). Exit 1 only when FILE cannot be read; lines that
// are not trace lines are shown in place and counted on err.
int RunDecodeTrace(const Args& args, const Io& io);

}  // namespace orvel::cli
