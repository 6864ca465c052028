#include "cli/trace_commands.h"

#include <cerrno>
#include <cstring>

#include "platform/file_io.h"
#include "trace/trace_decoder.h"

namespace orvel::cli {
namespace {

// The trace's bytes as written, from a file or standard input ("-").
std::FILE* OpenTrace(const std::string& path) {
    return path != "-" ? OpenForReading(path) : StandardInputForReading();
}

}  // namespace

void ReportTraceStop(const serial::wire_trace::StopReport& report, std::FILE* err) {
    if (!report.error.empty()) {
        Print(err, "orvel-cli: trace: " + report.error);
    }
    if (report.lost_events > 0) {
        Print(err, "orvel-cli: trace: " + std::to_string(report.lost_events) +
                       " events were lost: the file could not keep up");
    }
}

int RunDecodeTrace(const Args& args, const Io& io) {
    const bool from_stdin = args.operand == "-";
    std::FILE* in = OpenTrace(args.operand);
    if (in == nullptr) {
        Print(io.err, "orvel-cli: " + args.operand + ": " + std::strerror(errno));
        return kExitFailed;
    }
    trace::TraceDecoder decoder([&io](const std::string& line) {
        std::fputs(line.c_str(), io.out);
        std::fputc('\n', io.out);
    });
    std::string error;
    const bool ok = trace::DecodeStream(in, decoder, &error);
    if (!from_stdin) {
        std::fclose(in);
    }
    std::fflush(io.out);
    if (!ok) {
        Print(io.err, "orvel-cli: " + args.operand + ": " + error);
        return kExitFailed;
    }
    const std::size_t bad = decoder.malformed_lines();
    if (bad == 1) {
        Print(io.err, "orvel-cli: 1 line of " + args.operand +
                          " is not a trace line; it is shown in place");
    } else if (bad > 1) {
        Print(io.err, "orvel-cli: " + std::to_string(bad) + " lines of " + args.operand +
                          " are not trace lines; they are shown in place");
    }
    return kExitOk;
}

}  // namespace orvel::cli
