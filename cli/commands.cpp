#include "commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base_firmware.h"
#include "channel.h"
#include "direct_port.h"
#include "errors.h"
#include "image.h"
#include "listing.h"
#include "outstation_commands.h"
#include "receive.h"
#include "software.h"
#include "state.h"
#include "terminal_frontend.h"

namespace orvel::cli {

void Print(std::FILE* f, const std::string& text) {
    std::fputs(text.c_str(), f);
    std::fputc('\n', f);
    std::fflush(f);
}

namespace {

// Every message the operation showed, in order: success texts on `successes` (null: out),
// the rest on err. A failure that showed no message still says why on err.
void PrintOutcome(const Outcome& out, const Io& io, std::FILE* successes = nullptr) {
    for (const ShownMessage& m : out.messages) {
        Print(m.role == MessageRole::Success ? (successes ? successes : io.out) : io.err, m.text);
    }
    if (!out.ok && out.messages.empty() && !out.detail.empty()) {
        Print(io.err, "orvel-cli: " + out.detail);
    }
}

// What a command that talks to the Base Station works with; OpenPort opens the port.
struct Session {
    Session(const Args& args, const Io& io)
        : port(io.clock ? *io.clock : serial::DefaultClock()), fe(FrontEndOptions(io, args.yes)) {}
    DirectPort port;
    TerminalFrontEnd fe;
    PortChannel link{port};
};

// Ends a command on its outcome: the progress line goes, the messages are printed, and the
// outcome gives the exit status.
int Finish(TerminalFrontEnd& fe, const Outcome& out, const Io& io) {
    fe.ClearLine();
    PrintOutcome(out, io);
    return out.ok ? kExitOk : kExitFailed;
}

// Opens and configures the direct port as the window does at start-up.
bool OpenPort(DirectPort& port, const Args& args, const Io& io) {
    if (port.Open(args.port)) {
        return true;
    }
    Print(io.err, "Unable to open communications port : " + args.port);
    if (!port.LastError().empty()) {
        Print(io.err, port.LastError());
    }
    return false;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string CurrentFolder() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

int RunValidate(const Args& args, const Io& io) {
    firmware::FirmwareHeader header{};
    std::int32_t code = ERR_NONE;
    firmware::ImageCheck check;
    if (!firmware::ValidateFirmwareImage(args.operand, &header, &code, &check)) {
        Print(io.err, firmware::kValidationFailedHead + check.reason);
        return kExitFailed;
    }
    Print(io.out, firmware::FirmwareVersionText(header));
    return kExitOk;
}

int RunList(const Args& args, const Io& io) {
    Session s(args, io);
    if (!OpenPort(s.port, args, io)) {
        return kExitFailed;
    }
    BaseStationState state;
    const Outcome out = ListFiles(s.link, s.fe, state);
    s.fe.ClearLine();
    if (out.ok) {
        for (std::size_t i = 0; i < state.import_items.size(); ++i) {
            Print(io.out, std::to_string(i) + "\t" +
                              std::to_string(SizeFromRecord(state.m_importSizes[i])) + "\t" +
                              state.import_items[i]);
        }
    }
    // The listing's own lines own stdout; its notes (such as a list cut at 128) go to err.
    PrintOutcome(out, io, io.err);
    return out.ok ? kExitOk : kExitFailed;
}

int RunImport(const Args& args, const Io& io) {
    Session s(args, io);
    if (!OpenPort(s.port, args, io)) {
        return kExitFailed;
    }
    BaseStationState state;
    const Outcome listed = ListFiles(s.link, s.fe, state);
    s.fe.ClearLine();
    // Why the listing failed, or a warning such as a list cut at 128 files.
    PrintOutcome(listed, io, io.err);
    if (!listed.ok) {
        return kExitFailed;
    }
    if (args.index >= state.import_items.size()) {
        Print(io.err, "orvel-cli: there is no file " + std::to_string(args.index) +
                          ": the Base Station lists " + std::to_string(state.import_items.size()) +
                          " files");
        return kExitFailed;
    }
    const int index = static_cast<int>(args.index);
    SelectImportItem(state, index);
    const std::string& name = state.import_items[args.index];

    // A folder keeps the listed name (and the engine refuses a name that would leave it); any
    // other path is the file to write.
    const std::string to = args.to.empty() ? CurrentFolder() : args.to;
    const bool into_folder = IsFolder(to);
    std::string destination = to;
    if (into_folder) {
        state.import_root = to.back() == '/' ? to : to + "/";
        state.m_strImportPath = state.import_root;
        destination = state.import_root + name;
    }
    if (!into_folder) {
        const std::size_t slash = destination.rfind('/');
        const std::string folder =
            slash == std::string::npos ? "." : destination.substr(0, slash + 1);
        if (!IsFolder(folder)) {
            Print(io.err, "orvel-cli: " + folder + " is not an existing folder");
            return kExitFailed;
        }
    }
    // A name that would leave the folder is refused by the engine with its own message.
    const bool plain = !into_folder || IsPlainImportName(name);
    if (plain && Exists(destination) && !args.yes) {
        Print(io.err,
              "orvel-cli: " + destination + " exists and was not replaced; --yes replaces it");
        return kExitFailed;
    }
    const Outcome got = into_folder ? ImportFile(s.link, s.fe, state)
                                    : ImportToPath(s.link, s.fe, state, destination);
    return Finish(s.fe, got, io);
}

int RunWriteSoftware(const Args& args, const Io& io) {
    Session s(args, io);
    if (!OpenPort(s.port, args, io)) {
        return kExitFailed;
    }
    BaseStationState state;
    state.m_strSoftwarePath = args.operand;
    return Finish(s.fe, WriteSoftware(s.link, s.fe, state), io);
}

int RunWriteFirmware(const Args& args, const Io& io) {
    Session s(args, io);
    firmware::FirmwareState state;
    // Validated before the port is opened: a broken image never reaches the device.
    const firmware::FirmwareChoice choice =
        firmware::ChooseFirmwareImage(s.fe, state, args.operand);
    if (!choice.outcome.ok) {
        PrintOutcome(choice.outcome, io);
        return kExitFailed;
    }
    if (!OpenPort(s.port, args, io)) {
        return kExitFailed;
    }
    const firmware::WriteFirmwareResult sent =
        firmware::WriteFirmware(s.link, s.fe, state, false, nullptr);
    if (!sent.start_verification) {
        Finish(s.fe, sent.outcome, io);
        return kExitFailed;
    }
    s.fe.ClearLine();
    const firmware::VerifyResult verified = firmware::VerifyFirmware(s.link, s.fe, state);
    const int status = Finish(s.fe, verified.outcome, io);
    if (verified.end == firmware::VerifyEnd::Aborted) {
        Print(io.err,
              "orvel-cli: stopped before the device reported the result of the "
              "firmware update");
    }
    return status;
}

int RunReadVersions(const Args& args, const Io& io) {
    Session s(args, io);
    if (!OpenPort(s.port, args, io)) {
        return kExitFailed;
    }
    s.fe.ProgressSetPos(0);
    s.fe.ProgressSetRange(0, firmware::kVersionSteps);
    s.fe.ProgressSetStep(1);
    firmware::VersionView view;
    const Outcome out = firmware::ReadBaseVersions(s.port, s.fe, args.port, view);
    s.fe.ClearLine();
    if (out.ok) {
        Print(io.out, "Boot Sector: " + view.texts.boot_sector);
        Print(io.out, "Firmware: " + view.texts.firmware);
        Print(io.out, "Software: " + view.texts.software);
    }
    return Finish(s.fe, out, io);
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
        case Command::None:
            break;
    }
    Print(io.err, UsageText());
    return kExitUsage;
}

}  // namespace orvel::cli
