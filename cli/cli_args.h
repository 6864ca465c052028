// cli_args.h: the command line of orvel-cli: its option table, the command and its
// arguments, the help laid out from them, and the exit statuses. It only parses; running a
// command is commands.h's work.
#pragma once

#include <string>
#include <vector>

#include "cmdline/completion.h"

namespace orvel::cli {

// Exit statuses: each cause of a failure has its own, so that a script can tell them apart.
// --help, the manual page and the JSON document's "error" name the same numbers.
inline constexpr int kExitOk = 0;
// Any other failure: an index the Base Station does not list, devices that cannot be listed.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;  // the command line was wrong
// The port could not be opened, nor the --trace file created.
inline constexpr int kExitPort = 3;
// A file on this side was refused: an image, a transfer list or a file it names, a software
// file, an import destination, a trace to decode.
inline constexpr int kExitFile = 4;
// The equipment or the line failed: no answer, a refusal, a failed status, a lost port.
inline constexpr int kExitEquipment = 5;
// Stopped by a signal: 128 + its number (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP).
inline constexpr int kExitSignalBase = 128;

// The word the JSON document's "error" gives for an exit status: usage, port, file,
// equipment, stopped, or failed for any other.
const char* ErrorKind(int status);

enum class Command {
    None,
    List,
    Import,
    WriteSoftware,
    WriteFirmware,
    ReadVersions,
    Validate,
    // "outstation read-versions" and "outstation write-firmware IMAGE": the Out Station road
    OutStationReadVersions,
    OutStationWriteFirmware,
    // "ports": the serial devices of this machine; needs no port
    Ports,
    // "decode-trace FILE": a wire trace made readable; needs no port
    DecodeTrace,
};

// The command as written: "list", "outstation write-firmware"; empty for None.
std::string CommandName(Command command);

struct Args {
    bool help = false;
    bool version = false;
    // --port, else (set by the program) $ORVEL_PORT, else COM1.
    std::string port = "COM1";
    bool port_given = false;  // --port was given: it wins over $ORVEL_PORT
    bool yes = false;
    Command command = Command::None;
    // import: the listed index; write-software, write-firmware, validate: the file.
    std::string operand;
    unsigned long index = 0;
    // import --to PATH; empty means the current folder.
    std::string to;
    // --json: one JSON document on stdout; progress and failures as JSON lines on stderr.
    bool json = false;
    // --trace FILE: record the serial traffic into FILE; empty: no trace.
    std::string trace;
};

// The --help text, at most cmdline::kHelpWidth wide.
std::string UsageText();

// Parses argv[1..]. On a usage error returns false with *error naming the mistake in GNU
// words; args->json then says whether --json was on the line, so that the mistake can still
// be told as a JSON document.
bool ParseArgs(const std::vector<std::string>& argv, Args* args, std::string* error);

// What orvel-cli's shell completions are made from: the option table and the commands that
// the help is laid out from.
cmdline::CompletionTable CompletionTable();

}  // namespace orvel::cli
