/*
 * Supports wire traces at both ends: it checks and reports on a recording, and it decodes a
 * recorded trace into text or one JSON document. For decoding, RunDecodeTrace opens the input and
 * feeds it to a TraceDecoder whose callback writes each line as it comes, so output appears before
 * the input has ended. Both output forms tell a stop by signal from a read error, and both treat
 * malformed lines as a warning that leaves the status at kExitOk.
 */
#include "cli/trace_commands.h"

#include <cerrno>
#include <cstring>

#include "cli/report.h"
#include "platform/file_io.h"
#include "trace/trace_decoder.h"

namespace orvel::cli {
namespace {

// The trace's bytes as written, from a file or standard input ("-").
std::FILE* OpenTrace(const std::string& path) {
    return path != "-" ? OpenForReading(path) : StandardInputForReading();
}

// What decode-trace says about lines that are no trace lines, or nothing.
std::string MalformedNote(std::size_t bad, const std::string& file) {
    // A count of 0 falls through to the empty string, which the callers take as nothing to warn
    // about.
    if (bad == 1) {
        return "orvel-cli: 1 line of " + file + " is not a trace line; it is shown in place";
    }
    if (bad > 1) {
        return "orvel-cli: " + std::to_string(bad) + " lines of " + file +
               " are not trace lines; they are shown in place";
    }
    return {};
}

constexpr const char* kDecodeStoppedText = "orvel-cli: stopped before the whole trace was decoded.";

// The signal that stopped the command, or 0.
int StopSignal(const Io& io) {
    // A null stop_signal counts as no signal. Callers add the result to kExitSignalBase, so
    // SIGINT, which is 2, gives kExitSignalBase + 2.
    return io.stop_signal != nullptr ? io.stop_signal->load() : 0;
}

// An empty device is written as null, while a line_number of 0 leaves the "line" key out
// altogether.
nlohmann::ordered_json EventJson(const trace::DecodedLine& line) {
    nlohmann::ordered_json event = {
        {"time_us", line.time_us},
        {"device", line.device.empty() ? nlohmann::ordered_json(nullptr)
                                       : nlohmann::ordered_json(line.device)},
        {"event", line.event},
        {"text", line.text}};
    if (line.line_number != 0) {
        event["line"] = line.line_number;
    }
    return event;
}

// The document of decode-trace --json, written as the trace is decoded: its head and each
// event at once, the fields that tell how it ended after the events.
int DecodeAsJson(const Args& args, const Io& io, std::FILE* in) {
    const std::string head = DumpJson({{"schema", kJsonSchemaVersion},
                                       {"command", CommandName(args.command)},
                                       {"file", args.operand}});
    // Cutting the last character removes the closing brace and leaves the object open for the
    // events. This needs DumpJson to end its text with that brace, with no newline after it.
    std::fputs((head.substr(0, head.size() - 1) + ",\"events\":[").c_str(), io.out);
    bool first = true;
    trace::TraceDecoder decoder([&](const trace::DecodedLine& line) {
        std::fputs(first ? "\n" : ",\n", io.out);
        std::fputs(DumpJson(EventJson(line)).c_str(), io.out);
        first = false;
    });
    std::string error;
    const bool ok = trace::DecodeStream(in, decoder, &error, io.abort);
    nlohmann::ordered_json tail = {{"malformed_lines", decoder.malformed_lines()}, {"ok", ok}};
    tail["messages"] = nlohmann::ordered_json::array();
    int status = ok ? kExitOk : kExitFile;
    // A signal counts only when decoding did not finish: if ok is true, a late one leaves the
    // status at kExitOk.
    if (!ok && StopSignal(io) != 0) {
        status = kExitSignalBase + StopSignal(io);
        Print(io.err, DumpJson({{"type", "failure"}, {"message", kDecodeStoppedText}}));
        tail["error"] = {
            {"status", status}, {"kind", ErrorKind(status)}, {"message", kDecodeStoppedText}};
    } else if (!ok) {
        const std::string message = "orvel-cli: " + args.operand + ": " + error;
        Print(io.err, DumpJson({{"type", "failure"}, {"message", message}}));
        tail["error"] = {{"status", kExitFile},
                         {"kind", ErrorKind(kExitFile)},
                         {"message", message},
                         {"reason", error}};
    } else if (const std::string note = MalformedNote(decoder.malformed_lines(), args.operand);
               !note.empty()) {
        Print(io.err, DumpJson({{"type", "warning"}, {"message", note}}));
    }
    const std::string rest = DumpJson(tail);
    // Closes the array and joins the tail on by dropping its opening brace; with no events the
    // text runs "events":[],"malformed_lines":0 and so on.
    Print(io.out, std::string(first ? "" : "\n") + "]," + rest.substr(1));
    return status;
}

}  // namespace

bool CheckTraceFile(const std::string& path, std::string* why) {
    const PathInfo info = LookAt(path);
    switch (info.kind) {
        case PathKind::Other:
            return true;
        case PathKind::Folder:
            *why = "it is a folder";
            return false;
        case PathKind::File:
            return CanWrite(path, why);
        case PathKind::Missing:
            break;
    }
    bool taken = false;
    // Creating the file is the test itself; on success it is closed and left in place, empty, for
    // the recorder.
    const FileHandle f = CreateNewFile(path, nullptr, &taken, why);
    if (f == kNoFile) {
        // Made by someone else in the meantime: the recorder will replace it or say why not.
        return taken;
    }
    CloseFile(f);
    return true;
}

void ReportTraceStop(const serial::wire_trace::StopReport& report, std::FILE* err, bool json) {
    const auto say = [err, json](const std::string& text) {
        Print(err, json ? DumpJson({{"type", "warning"}, {"message", text}}) : text);
    };
    if (!report.error.empty()) {
        say("orvel-cli: trace: " + report.error);
    }
    if (report.lost_events > 0) {
        say("orvel-cli: trace: " + std::to_string(report.lost_events) +
            " events were lost: the file could not keep up");
    }
}

int RunDecodeTrace(const Args& args, const Io& io) {
    const bool from_stdin = args.operand == "-";
    std::FILE* in = OpenTrace(args.operand);
    if (in == nullptr) {
        // Taken before anything else runs, since later calls may overwrite errno.
        const std::string reason = std::strerror(errno);
        Report report(io, args.command);
        // Fills in the same fields that DecodeAsJson writes, so a reader of the JSON finds an
        // empty events array instead of a missing one.
        report.doc()["file"] = args.operand;
        report.doc()["events"] = nlohmann::ordered_json::array();
        report.doc()["malformed_lines"] = 0;
        report.Failure("orvel-cli: " + args.operand + ": " + reason);
        report.Cause(kExitFile, reason);
        return report.End(false);
    }
    int status = kExitOk;
    if (io.json) {
        status = DecodeAsJson(args, io, in);
    } else {
        trace::TraceDecoder decoder([&io](const std::string& line) {
            std::fputs(line.c_str(), io.out);
            std::fputc('\n', io.out);
        });
        std::string error;
        const bool ok = trace::DecodeStream(in, decoder, &error, io.abort);
        // Flushed before err is written, so that on a shared terminal the note comes after the
        // listing.
        std::fflush(io.out);
        if (!ok && StopSignal(io) != 0) {
            Print(io.err, kDecodeStoppedText);
            status = kExitSignalBase + StopSignal(io);
        } else if (!ok) {
            Print(io.err, "orvel-cli: " + args.operand + ": " + error);
            status = kExitFile;
        } else if (const std::string note = MalformedNote(decoder.malformed_lines(), args.operand);
                   !note.empty()) {
            Print(io.err, note);
        }
    }
    // Standard input belongs to the whole process and is left open.
    if (!from_stdin) {
        std::fclose(in);
    }
    return status;
}

}  // namespace orvel::cli
