// cli_args.h: the command line of orvel-cli: global options, the command and its
// arguments. It only parses; running a command is commands.h's work.
#pragma once

#include <string>
#include <vector>

namespace orvel::cli {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the operation failed
inline constexpr int kExitUsage = 2;   // the command line was wrong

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

struct Args {
    bool help = false;
    std::string port = "COM1";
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

// The usage text printed by --help and after a usage error.
const char* UsageText();

// Parses argv[1..]. On a usage error returns false with *error naming the fault.
bool ParseArgs(const std::vector<std::string>& argv, Args* args, std::string* error);

}  // namespace orvel::cli
