/*
 * Turns the command line into an Args value and produces the help text and the shell completion
 * table from the same two tables, one of commands and one of options. ParseArgs lets the option
 * setters write straight into the caller's Args, then matches the remaining words against the
 * command table and checks their number. The option table holds references to the Args it was
 * built for, so that object must outlive it; callers that merely read the table bind it to a
 * shared static one.
 */
#include "cli/cli_args.h"

#include <charconv>

namespace orvel::cli {
namespace {

namespace cmd = orvel::cmdline;

constexpr const char* kProgram = "orvel-cli";
// Where the texts of the help's rows begin.
constexpr std::size_t kCommandColumn = 29;
constexpr std::size_t kOptionColumn = 22;
constexpr std::size_t kStatusColumn = 7;

// A non-null operand makes the argument required and names it in the help and in error messages; a
// null one means that the command takes none.
struct CommandInfo {
    const char* name;  // "list", "outstation write-firmware"
    Command command;
    const char* operand;  // its name in the help ("IMAGE"); null: none
    cmd::Completion completion;
    const char* summary;  // for the shells' lists
    const char* help;     // the help's lines (cmdline::Row); an empty first line: below
};

// A name with a space is matched because ParseArgs first joins "outstation" with the word after
// it. A two-word command with another first word would need the same step there.
const CommandInfo kCommands[] = {
    {"list", Command::List, nullptr, cmd::Completion::None, "the Base Station's files",
     "the Base Station's files, one line each: \"INDEX<TAB>SIZE<TAB>NAME\""},
    {"import", Command::Import, "INDEX", cmd::Completion::None, "receive a listed file",
     "receive listed file INDEX (see --to); an existing destination is replaced only "
     "with --yes"},
    {"write-software", Command::WriteSoftware, "FILE", cmd::Completion::File,
     "send software to the Base Station",
     "one software file, or every file of a File Transfer List when FILE ends in \"FTL\" "
     "(a relative name in the list is found in the list's folder)"},
    {"write-firmware", Command::WriteFirmware, "IMAGE", cmd::Completion::File,
     "write a firmware image to the Base Station",
     "validate IMAGE, send it, wait for the final status word and print its text"},
    {"read-versions", Command::ReadVersions, nullptr, cmd::Completion::None,
     "the Base Station's versions", "\"Boot Sector: \", \"Firmware: \", \"Software: \" lines"},
    {"validate", Command::Validate, "IMAGE", cmd::Completion::File, "check a firmware image",
     "no device: the image's version text, or why it is refused"},
    {"outstation read-versions", Command::OutStationReadVersions, nullptr, cmd::Completion::None,
     "the Out Station's versions",
     "the Out Station at 57600 baud: \"Firmware: \" and \"Boot Loader: \" lines"},
    {"outstation write-firmware", Command::OutStationWriteFirmware, "IMAGE", cmd::Completion::File,
     "program the Out Station's DSP",
     "\nvalidate IMAGE, check the charger, program both stages of the DSP; Ctrl-C stops "
     "between records (the update is then incomplete)"},
    {"ports", Command::Ports, nullptr, cmd::Completion::None, "the serial devices of this machine",
     "no device: the serial devices of this machine, one line each: device, by-id name, "
     "transport, USB vendor:product, manufacturer, product, serial number, latency timer ms, "
     "access (\"-\" when unknown)"},
    {"decode-trace", Command::DecodeTrace, "FILE", cmd::Completion::File,
     "a --trace file made readable",
     "no device: a --trace FILE made readable, link frames and the Base Station dialogue "
     "decoded (\"-\": standard input)"},
};

// The names a serial device goes by differ between the systems.
#ifdef _WIN32
constexpr const char* kPortHelp =
    "the serial port: COM1..COM256 or \\\\.\\NAME; default $ORVEL_PORT, else COM1";
constexpr const char* kStoppedHelp =
    "stopped by Ctrl-C or Ctrl-Break (SIGINT); 129 when the console was closed";
#else
constexpr const char* kPortHelp =
    "the serial device: COM1..COM9 or a device path; default $ORVEL_PORT, else COM1";
constexpr const char* kStoppedHelp = "stopped by Ctrl-C (SIGINT); 143 by SIGTERM, 129 by SIGHUP";
#endif

// A value that may not be empty.
cmd::Setter Text(std::string& field, bool* given = nullptr) {
    // The setter keeps references to the field and the flag, so both must outlive it. A refused
    // empty value leaves them untouched; the flag lets a value given by the user be told from a
    // default.
    return [&field, given](const std::string& value, std::string*) {
        if (value.empty()) {
            return false;
        }
        field = value;
        if (given != nullptr) {
            *given = true;
        }
        return true;
    };
}

std::vector<cmd::OptionGroup> OptionTable(Args& a) {
    using cmd::Completion;
    // UsageText prints the first group alone, so options placed in a further group would be
    // accepted but missing from the help.
    return {
        {"Options",
         {
             {.name = "--port",
              .value = "NAME",
              .help = kPortHelp,
              .set = Text(a.port, &a.port_given),
              .short_name = 'p',
              .completion = Completion::Device},
             {.name = "--to",
              .value = "PATH",
              .help = "import into PATH: an existing folder (the file keeps its listed "
                      "name) or a file path; default the current folder",
              .set = Text(a.to),
              .completion = Completion::File},
             {.name = "--yes",
              .help = "answer Yes to the question whether an existing file is replaced",
              .set = cmd::Flag(a.yes)},
             {.name = "--json",
              .help = "one JSON document on stdout, JSON lines on stderr (see Output)",
              .set = cmd::Flag(a.json)},
             {.name = "--trace",
              .value = "FILE",
              .help = "record every byte on the serial devices into FILE (replaced), for "
                      "a fault report; checked before anything is sent",
              .set = Text(a.trace),
              .completion = Completion::File},
             {.name = "--help",
              .help = "this text, then exit",
              .set = cmd::Flag(a.help),
              .short_name = 'h'},
             {.name = "--version", .help = "the version, then exit", .set = cmd::Flag(a.version)},
         }}};
}

// The table's setters write into this when it is only read (the help, the completions).
Args& Unused() {
    // Static, because the table CompletionTable returns still holds references into it after the
    // call.
    static Args unused;
    return unused;
}

bool ParseIndex(const std::string& text, unsigned long* value) {
    if (text.empty()) {
        return false;
    }
    const char* end = text.data() + text.size();
    // Parsing must use up the whole text: "12" gives 12, while "12x" stops before the end and
    // fails. A sign, a leading space or a number too large for the type fails as well.
    auto [ptr, ec] = std::from_chars(text.data(), end, *value);
    return ec == std::errc() && ptr == end;
}

// Whether --json stands among the options, for a command line that could not be read.
bool WantsJson(const std::vector<std::string>& argv) {
    for (const std::string& a : argv) {
        // Words after "--" are plain arguments, so a "--json" there is not an option.
        if (a == "--") {
            break;
        }
        if (a == "--json") {
            return true;
        }
    }
    return false;
}

std::string Quote(const std::string& word) {
    return "'" + word + "'";
}

}  // namespace

const char* ErrorKind(int status) {
    switch (status) {
        case kExitUsage:
            return "usage";
        case kExitPort:
            return "port";
        case kExitFile:
            return "file";
        case kExitEquipment:
            return "equipment";
        default:
            // Statuses without a name of their own fall in two: those above kExitSignalBase mean a
            // stop by a signal, the rest are plain failures.
            return status > kExitSignalBase ? "stopped" : "failed";
    }
}

std::string CommandName(Command command) {
    for (const CommandInfo& c : kCommands) {
        if (c.command == command) {
            return c.name;
        }
    }
    // Reached when the value is not in the table; the caller gets an empty name.
    return {};
}

std::string UsageText() {
    std::string s = "Usage: orvel-cli [OPTION]... COMMAND [ARG]...\n";
    s += cmd::Wrap(
             "Services the TQR/VLX field instrument from a shell: the files, software, "
             "firmware and versions of the Base Station on its direct line, the firmware "
             "and versions of the Out Station over the link library.",
             cmd::kHelpWidth) +
         "\n\nCommands:\n";
    for (const CommandInfo& c : kCommands) {
        const std::string head =
            std::string(c.name) + (c.operand != nullptr ? std::string(" ") + c.operand : "");
        // The longest head, "outstation write-firmware IMAGE", has 31 characters and passes the
        // text column at 29. Its help therefore begins with a line break, which puts the text
        // below the head.
        s += cmd::Row(head, c.help, kCommandColumn);
    }
    s += "\nOptions:\n";
    // Reading the options does not run their setters, so binding them to the shared object changes
    // nothing.
    s += cmd::OptionRows(OptionTable(Unused())[0].options, kOptionColumn, true);
    s += cmd::Wrap(
             "  A value follows its option as the next word or after '=' (--port=COM2, "
             "-pCOM2). Options may stand before or after the command; \"--\" ends them.",
             cmd::kHelpWidth, 2) +
         "\n";
    s += "\nOutput:\n";
    s += cmd::Wrap(
             "  Results go to stdout; progress, warnings and failures to stderr, with a "
             "progress line on a terminal. With --json, stdout carries one JSON document, for "
             "a usage error or a failure too: \"schema\", \"command\", \"ok\", \"messages\", "
             "the command's own fields and, on failure, \"error\" with \"status\", \"kind\", "
             "\"message\" and \"reason\"; stderr carries one JSON object a line: progress "
             "(\"done\" of \"total\" bytes, records or steps), warning, failure. "
#ifndef _WIN32
             "Their JSON Schema: /usr/share/orvel-updater/orvel-cli.schema.json."
#else
             "Their JSON Schema: docs/orvel-cli.schema.json in the sources."
#endif
             ,
             cmd::kHelpWidth, 2) +
         "\n";
    // These rows are written by hand, apart from ErrorKind and the exit constants, so a new status
    // has to be added in each place.
    s += "\nExit status:\n";
    s += cmd::Row("0", "success", kStatusColumn);
    s += cmd::Row("1",
                  "any other failure: an INDEX the Base Station does not list, devices "
                  "that cannot be listed",
                  kStatusColumn);
    s += cmd::Row("2", "usage error", kStatusColumn);
    s += cmd::Row("3", "the port could not be opened, or the --trace FILE created", kStatusColumn);
    s += cmd::Row("4",
                  "a file was refused: an image, a software file, a transfer list or a "
                  "file it names, an import destination, a trace to decode",
                  kStatusColumn);
    s += cmd::Row("5", "the equipment or the line failed", kStatusColumn);
    s += cmd::Row("130", kStoppedHelp, kStatusColumn);
    return s;
}

bool ParseArgs(const std::vector<std::string>& argv, Args* args, std::string* error) {
    *args = Args{};
    // Collects the words that are not options; the first is the command.
    std::vector<std::string> positional;
    if (!cmd::Parse(OptionTable(*args), argv, &positional, error)) {
        // Parsing may have stopped before it reached --json, so the whole line is searched again.
        // The caller can then report the error in the form that was asked for.
        args->json = WantsJson(argv);
        return false;
    }
    // Help and version need no command and succeed with none set, so the caller must look at these
    // two flags before using the command.
    if (args->help || args->version) {
        return true;
    }
    if (positional.empty()) {
        *error = "missing command";
        return false;
    }
    if (positional[0] == "outstation") {
        if (positional.size() < 2) {
            *error = "missing command after 'outstation': read-versions or write-firmware";
            return false;
        }
        // From here on the two words count as one.
        positional[0] += " " + positional[1];
        // The words "outstation", "write-firmware", "fw.bin" become "outstation write-firmware",
        // "fw.bin". The counts below then hold for one-word and two-word commands alike.
        positional.erase(positional.begin() + 1);
    }
    const CommandInfo* found = nullptr;
    for (const CommandInfo& c : kCommands) {
        if (positional[0] == c.name) {
            found = &c;
        }
    }
    if (found == nullptr) {
        *error = "unknown command " + Quote(positional[0]);
        return false;
    }
    args->command = found->command;
    // The count includes the command itself. "import" alone has 1 of 2 words and reports a missing
    // INDEX; "list extra" has 2 of 1 and reports 'extra'.
    const std::size_t wanted = found->operand != nullptr ? 2 : 1;
    // At least one word is present here, so this can be true only when 2 are wanted. The operand's
    // name is therefore not null where the message uses it.
    if (positional.size() < wanted) {
        *error = std::string("missing ") + found->operand + " after " + Quote(positional[0]);
        return false;
    }
    if (positional.size() > wanted) {
        *error = "unexpected argument " + Quote(positional[wanted]);
        return false;
    }
    if (found->operand != nullptr) {
        args->operand = positional[1];
    }
    // Text refuses an empty value, so an empty destination cannot have come from the command line.
    if (!args->to.empty() && args->command != Command::Import) {
        *error = "option '--to' belongs to 'import'";
        return false;
    }
    // Import alone has its operand read as a number, and the result goes into index; for the other
    // commands the operand stays text.
    if (args->command == Command::Import && !ParseIndex(args->operand, &args->index)) {
        *error = "invalid INDEX " + Quote(args->operand) + ": a number from 0";
        return false;
    }
    return true;
}

cmdline::CompletionTable CompletionTable() {
    // The setters in this table are bound to the shared static object, so the table is for
    // reading: running one would change that object for every later user.
    cmdline::CompletionTable table{kProgram, OptionTable(Unused()), {}};
    for (const CommandInfo& c : kCommands) {
        // A missing operand becomes an empty string here, so readers of the table need no null
        // check.
        table.commands.push_back(
            {c.name, c.operand != nullptr ? c.operand : "", c.summary, c.completion});
    }
    return table;
}

}  // namespace orvel::cli
