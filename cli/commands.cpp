#include "cli/commands.h"

#include <string>

#include "basestation/channel.h"
#include "basestation/direct_port.h"
#include "basestation/firmware.h"
#include "basestation/listing.h"
#include "basestation/receive.h"
#include "basestation/software.h"
#include "basestation/state.h"
#include "cli/outstation_commands.h"
#include "cli/ports_command.h"
#include "cli/report.h"
#include "cli/terminal_frontend.h"
#include "cli/trace_commands.h"
#include "errors/errors.h"
#include "firmware/image.h"
#include "platform/file_io.h"
#include "ports/advice.h"

namespace orvel::cli {

void Print(std::FILE* f, const std::string& text) {
    std::fputs(text.c_str(), f);
    std::fputc('\n', f);
    std::fflush(f);
}

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kListStoppedText = "orvel-cli: stopped before the listing was complete.";

// What a command that talks to the Base Station works with; OpenPort opens the port.
struct Session {
    Session(const Args& args, const Io& io)
        : port(io.clock ? *io.clock : serial::DefaultClock()),
          fe(FrontEndOptions(io, args.yes)),
          report(io, args.command) {
        report.doc()["port"] = args.port;
    }
    DirectPort port;
    TerminalFrontEnd fe;
    PortChannel link{port};
    Report report;
};

// Ends a command on its outcome: the progress line goes, the messages are printed, and the
// outcome gives the exit status.
int Finish(Session& s, const Outcome& out) {
    s.fe.ClearLine();
    s.report.Outcome(out);
    return s.report.End(out.ok);
}

// Opens and configures the direct port as the window does at start-up.
bool OpenPort(DirectPort& port, const Args& args, Report& report) {
    if (port.Open(args.port)) {
        return true;
    }
    // What to do about it, in the words the window uses.
    report.Failure(ports::PortOpenFailureText(args.port, ports::Layout::Lines, port.LastError()));
    report.Cause(kExitPort, port.LastError());
    return false;
}

// The List Files dialogue, which an interrupt ends at its next read, keeping the files
// listed so far; the stop reaches no further than the listing.
Outcome ListStoppably(Session& s, const Io& io, BaseStationState& state) {
    s.port.SetStopFlag(io.abort);
    const Outcome out = ListFiles(s.link, s.fe, state);
    s.port.SetStopFlag(nullptr);
    s.fe.ClearLine();
    return out;
}

// A failure before the command got going: said, then the end of the command.
int Refuse(Report& report, int status, const std::string& text) {
    report.Failure(text);
    report.Cause(status);
    return report.End(false);
}

bool IsFolder(const std::string& path) {
    return LookAt(path).kind == PathKind::Folder;
}

bool Exists(const std::string& path) {
    return LookAt(path).kind != PathKind::Missing;
}

// The bytes the engine counted for the last file moved, 0 when none moved.
std::uint64_t LastTransferBytes(const TerminalFrontEnd& fe) {
    return fe.transfers().empty() ? 0 : fe.transfers().back().done;
}

int RunValidate(const Args& args, const Io& io) {
    Report report(io, args.command);
    firmware::FirmwareHeader header{};
    std::int32_t code = ERR_NONE;
    firmware::ImageCheck check;
    const bool valid = firmware::ValidateFirmwareImage(args.operand, &header, &code, &check);
    report.doc()["file"] = args.operand;
    if (report.StopRequested()) {
        return report.Stopped("orvel-cli: stopped while the image was being checked.");
    }
    if (!valid) {
        report.doc()["error_code"] = check.code;
        report.doc()["reason"] = check.reason;
        return Refuse(report, kExitFile, firmware::kValidationFailedHead + check.reason);
    }
    const std::string version = firmware::FirmwareVersionText(header);
    if (report.json()) {
        report.doc()["version"] = version;
        report.doc()["section1_records"] = firmware::Section1Count(header);
        report.doc()["section2_records"] = firmware::Section2Count(header);
    } else {
        Print(io.out, version);
    }
    return report.End(true);
}

int RunList(const Args& args, const Io& io) {
    Session s(args, io);
    s.report.doc()["complete"] = false;
    s.report.doc()["files"] = Json::array();
    if (!OpenPort(s.port, args, s.report)) {
        return s.report.End(false);
    }
    BaseStationState state;
    const Outcome out = ListStoppably(s, io, state);
    // The files listed before a failure are shown too, as the window keeps them in its list.
    auto files = Json::array();
    for (std::size_t i = 0; i < state.import_items.size(); ++i) {
        const std::uint32_t size = SizeFromRecord(state.m_importSizes[i]);
        if (s.report.json()) {
            files.push_back({{"index", i}, {"size", size}, {"name", state.import_items[i]}});
        } else {
            Print(io.out,
                  std::to_string(i) + "\t" + std::to_string(size) + "\t" + state.import_items[i]);
        }
    }
    s.report.doc()["complete"] = out.ok;
    s.report.doc()["files"] = std::move(files);
    if (!out.ok && s.report.StopRequested()) {
        return s.report.Stopped(kListStoppedText);
    }
    // The listing's own lines own stdout; its notes (such as a list cut at 128) go to err.
    s.report.Outcome(out, io.err);
    return s.report.End(out.ok);
}

int RunImport(const Args& args, const Io& io) {
    Session s(args, io);
    Json& doc = s.report.doc();
    doc["index"] = args.index;
    doc["name"] = nullptr;
    doc["size"] = nullptr;
    doc["destination"] = nullptr;
    doc["bytes"] = 0;
    if (!OpenPort(s.port, args, s.report)) {
        return s.report.End(false);
    }
    // The import itself stops at its next block, by the engine's own way out.
    BaseStationState state;
    const Outcome listed = ListStoppably(s, io, state);
    if (!listed.ok && s.report.StopRequested()) {
        return s.report.Stopped(kListStoppedText);
    }
    // Why the listing failed, or a warning such as a list cut at 128 files.
    s.report.Outcome(listed, io.err);
    if (!listed.ok) {
        return s.report.End(false);
    }
    if (args.index >= state.import_items.size()) {
        return Refuse(s.report, kExitFailed,
                      "orvel-cli: there is no file " + std::to_string(args.index) +
                          ": the Base Station lists " + std::to_string(state.import_items.size()) +
                          " files");
    }
    const int index = static_cast<int>(args.index);
    SelectImportItem(state, index);
    const std::string& name = state.import_items[args.index];
    doc["name"] = name;
    doc["size"] = SizeFromRecord(state.m_importSizes[args.index]);

    // A folder keeps the listed name (and the engine refuses a name that would leave it); any
    // other path is the file to write.
    const std::string to = args.to.empty() ? CurrentFolder() : args.to;
    const bool into_folder = IsFolder(to);
    std::string destination = to;
    if (into_folder) {
        state.import_root = FolderPrefix(to);
        state.m_strImportPath = state.import_root;
        destination = state.import_root + name;
    }
    doc["destination"] = destination;
    if (!into_folder) {
        const std::size_t slash = LastSeparator(destination);
        const std::string folder =
            slash == std::string::npos ? "." : destination.substr(0, slash + 1);
        if (!IsFolder(folder)) {
            return Refuse(s.report, kExitFile,
                          "orvel-cli: " + folder + " is not an existing folder");
        }
    }
    // A name that would leave the folder is refused by the engine with its own message.
    const bool plain = !into_folder || IsPlainImportName(name);
    if (plain && Exists(destination) && !args.yes) {
        return Refuse(
            s.report, kExitFile,
            "orvel-cli: " + destination + " exists and was not replaced; --yes replaces it");
    }
    const Outcome got = into_folder ? ImportFile(s.link, s.fe, state)
                                    : ImportToPath(s.link, s.fe, state, destination);
    doc["bytes"] = LastTransferBytes(s.fe);
    return Finish(s, got);
}

int RunWriteSoftware(const Args& args, const Io& io) {
    Session s(args, io);
    Json& doc = s.report.doc();
    doc["file"] = args.operand;
    doc["list"] = IsTransferListPath(args.operand);
    doc["files"] = Json::array();
    // Every file is looked at before the port opens: a refused one costs the device nothing.
    std::vector<std::string> files;
    Outcome checked;
    Reporter check(s.fe, checked);
    if (!SoftwareSources(args.operand, &files, check)) {
        s.report.Outcome(checked);
        return s.report.End(false);
    }
    for (const std::string& f : files) {
        doc["files"].push_back({{"path", f},
                                {"name", BareName(f)},
                                {"size", LookAt(f).size},
                                {"bytes_sent", 0},
                                {"outcome", "not sent"}});
    }
    if (!OpenPort(s.port, args, s.report)) {
        return s.report.End(false);
    }
    BaseStationState state;
    state.m_strSoftwarePath = args.operand;
    const Outcome out = WriteSoftware(s.link, s.fe, state);
    // A list stops at its first failure, which m_nListIndex (from 1) still names.
    std::size_t failed = files.size();
    if (!out.ok) {
        failed = state.m_nListIndex > 0 ? static_cast<std::size_t>(state.m_nListIndex) - 1 : 0;
    }
    for (std::size_t i = 0; i < files.size() && i < s.fe.transfers().size(); ++i) {
        doc["files"][i]["bytes_sent"] = s.fe.transfers()[i].done;
    }
    for (std::size_t i = 0; i < files.size() && i <= failed; ++i) {
        doc["files"][i]["outcome"] = i < failed ? "sent" : "failed";
    }
    return Finish(s, out);
}

int RunWriteFirmware(const Args& args, const Io& io) {
    Session s(args, io);
    Json& doc = s.report.doc();
    doc["file"] = args.operand;
    doc["version"] = nullptr;
    doc["bytes_sent"] = 0;
    doc["bytes_total"] = nullptr;
    doc["final_status"] = nullptr;
    doc["final_text"] = nullptr;
    firmware::FirmwareState state;
    // Validated before the port is opened: a broken image never reaches the device.
    const firmware::FirmwareChoice choice =
        firmware::ChooseFirmwareImage(s.fe, state, args.operand);
    if (!choice.outcome.ok) {
        s.report.Outcome(choice.outcome);
        return s.report.End(false);
    }
    doc["version"] = choice.version_box;
    doc["bytes_total"] = LookAt(args.operand).size;
    if (!OpenPort(s.port, args, s.report)) {
        return s.report.End(false);
    }
    const firmware::WriteFirmwareResult sent =
        firmware::WriteFirmware(s.link, s.fe, state, false, nullptr);
    doc["bytes_sent"] = LastTransferBytes(s.fe);
    if (!sent.start_verification) {
        s.fe.ClearLine();
        s.report.Outcome(sent.outcome);
        return s.report.End(false);
    }
    s.fe.ClearLine();
    s.fe.SetUnit(TerminalFrontEnd::Unit::StatusWords);
    const firmware::VerifyResult verified = firmware::VerifyFirmware(s.link, s.fe, state);
    if (verified.end == firmware::VerifyEnd::Final) {
        doc["final_status"] = verified.status;
    }
    if (!verified.outcome.messages.empty()) {
        doc["final_text"] = verified.outcome.messages.back().text;
    }
    s.report.Outcome(verified.outcome);
    if (verified.end == firmware::VerifyEnd::Aborted) {
        s.report.Failure(
            "orvel-cli: stopped before the device reported the result of the firmware update");
    }
    return s.report.End(verified.outcome.ok);
}

int RunReadVersions(const Args& args, const Io& io) {
    Session s(args, io);
    if (!OpenPort(s.port, args, s.report)) {
        return s.report.End(false);
    }
    s.port.SetStopFlag(io.abort);
    s.fe.ProgressSetPos(0);
    s.fe.ProgressSetRange(0, firmware::kVersionSteps);
    s.fe.ProgressSetStep(1);
    firmware::VersionView view;
    const Outcome out = firmware::ReadBaseVersions(s.link, s.fe, args.port, view);
    s.fe.ClearLine();
    if (!out.ok && s.report.StopRequested()) {
        return s.report.Stopped(kVersionsStoppedText);
    }
    if (out.ok && s.report.json()) {
        s.report.doc()["boot_sector"] = view.texts.boot_sector;
        s.report.doc()["firmware"] = view.texts.firmware;
        s.report.doc()["software"] = view.texts.software;
    } else if (out.ok) {
        Print(io.out, "Boot Sector: " + view.texts.boot_sector);
        Print(io.out, "Firmware: " + view.texts.firmware);
        Print(io.out, "Software: " + view.texts.software);
    }
    return Finish(s, out);
}

}  // namespace

TerminalFrontEnd::Options FrontEndOptions(const Io& io, bool assume_yes) {
    TerminalFrontEnd::Options o;
    o.out = io.out;
    o.err = io.err;
    o.progress = io.progress;
    o.assume_yes = assume_yes;
    o.abort = io.abort;
    o.clock = io.clock;
    o.json = io.json;
    return o;
}

int RunCommand(const Args& args, const Io& io) {
    switch (args.command) {
        case Command::Validate:
            return RunValidate(args, io);
        case Command::List:
            return RunList(args, io);
        case Command::Import:
            return RunImport(args, io);
        case Command::WriteSoftware:
            return RunWriteSoftware(args, io);
        case Command::WriteFirmware:
            return RunWriteFirmware(args, io);
        case Command::ReadVersions:
            return RunReadVersions(args, io);
        case Command::OutStationReadVersions:
            return RunOutStationReadVersions(args, io);
        case Command::OutStationWriteFirmware:
            return RunOutStationWriteFirmware(args, io);
        case Command::Ports:
            return RunPorts(args, io);
        case Command::DecodeTrace:
            return RunDecodeTrace(args, io);
        case Command::None:
            break;
    }
    return Report(io, args.command).Usage("missing command");
}

}  // namespace orvel::cli
