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

// Whether the --trace file can be had now: created, or an existing file replaced. A FIFO or a
// device is left to the recorder, which waits for its reader. *why: the system's reason.
// The recorder opens the file on its own thread, so without this look a file that cannot be
// created would be told only after the operation it was to record.
bool CheckTraceFile(const std::string& path, std::string* why);

// What orvel-cli says on err when its --trace recording (serial::wire_trace::Recording)
// stops: why the trace is incomplete, as warnings (JSON lines with json). The command's
// outcome stays as it is.
void ReportTraceStop(const serial::wire_trace::StopReport& report, std::FILE* err, bool json);

// decode-trace FILE ("-": standard input). Fails (kExitFile) only when FILE cannot be read;
// lines that are not trace lines are shown in place and counted on err. With --json the
// document's "events" holds one object a line of the listing, written as they are decoded.
int RunDecodeTrace(const Args& args, const Io& io);

}  // namespace orvel::cli
