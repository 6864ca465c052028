// trace_commands.h: the wire trace on the command line: --trace FILE records the serial
// traffic for the length of a command, and decode-trace FILE prints a trace made readable.
// The recording itself is trace/wire_trace.h's, the reading the rest of trace/'s.
#pragma once

#include <cstdio>
#include <string>

#include "cli/cli_args.h"
#include "cli/commands.h"
#include "trace/wire_trace.h"

namespace orvel::cli {

// What orvel-cli says on err when its --trace recording (serial::wire_trace::Recording)
// stops: why the trace is incomplete. The command's outcome stays as it is.
void ReportTraceStop(const serial::wire_trace::StopReport& report, std::FILE* err);

// decode-trace FILE ("-": standard input). Exit 1 only when FILE cannot be read; lines that
// are not trace lines are shown in place and counted on err.
int RunDecodeTrace(const Args& args, const Io& io);

}  // namespace orvel::cli
