#include "cli/cli_args.h"

#include <charconv>

namespace orvel::cli {
namespace {

struct CommandName {
    const char* name;
    Command command;
    bool takes_operand;
};

constexpr CommandName kCommands[] = {
    {"list", Command::List, false},
    {"import", Command::Import, true},
    {"write-software", Command::WriteSoftware, true},
    {"write-firmware", Command::WriteFirmware, true},
    {"read-versions", Command::ReadVersions, false},
    {"validate", Command::Validate, true},
    {"ports", Command::Ports, false},
    {"decode-trace", Command::DecodeTrace, true},
};

// The words after "outstation".
constexpr CommandName kOutStationCommands[] = {
    {"read-versions", Command::OutStationReadVersions, false},
    {"write-firmware", Command::OutStationWriteFirmware, true},
};

bool ParseIndex(const std::string& text, unsigned long* value) {
    if (text.empty()) {
        return false;
    }
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, *value);
    return ec == std::errc() && ptr == end;
}

// The names a serial device goes by differ between the systems.
#ifdef _WIN32
#define ORVEL_PORT_OPTION "  --port NAME   serial port: COM1..COM256 or \\\\.\\NAME; default COM1\n"
#else
#define ORVEL_PORT_OPTION \
    "  --port NAME   serial device: COM1..COM9 or a device path; default COM1\n"
#endif

}  // namespace

const char* UsageText() {
    return "orvel-cli [--port NAME] [--yes] [--json] COMMAND [ARGS...]\n" ORVEL_PORT_OPTION
           "  --yes         answer Yes to the overwrite question\n"
           "  --trace FILE  record every byte on the serial devices into FILE (replaced), for "
           "engineers;\n"
           "                the link library adds its own lines to it\n"
           "  list                      the listing dialogue; stdout: one line per file "
           "\"<index>\\t<size>\\t<name>\"\n"
           "  import INDEX [--to PATH]  receives listed file INDEX; PATH is an existing folder "
           "(the file keeps\n"
           "                            its listed name) or a file path; default the current "
           "folder. An existing\n"
           "                            destination is not replaced without --yes\n"
           "  write-software FILE       one file, or every file of a File Transfer List when "
           "FILE ends in \"FTL\"\n"
           "  write-firmware IMAGE      validates IMAGE, sends it with the firmware command, "
           "waits for the final\n"
           "                            status word and prints its text\n"
           "  read-versions             the version dialogue: \"Boot Sector: \", \"Firmware: "
           "\", \"Software: \" lines\n"
           "  validate IMAGE            no device; prints the image's version text, or fails "
           "with the validation\n"
           "                            message\n"
           "  decode-trace FILE         no device; prints a --trace FILE with the link frames "
           "and the Base\n"
           "                            Station dialogue decoded\n"
           "  outstation read-versions  the Out Station over the link library at 57600 baud: "
           "\"Firmware: \" and\n"
           "                            \"Boot Loader: \" lines\n"
           "  outstation write-firmware IMAGE\n"
           "                            validates IMAGE, checks the charger and programs both "
           "stages of the DSP;\n"
           "                            Ctrl-C stops between records (the update is then "
           "incomplete)\n"
           "  ports                     no device; the serial devices of this machine, one line "
           "each:\n"
           "                            \"<device>\\t<by-id name>\\t<transport>\\t<usb "
           "vendor:product>\\t\n"
           "                            <manufacturer>\\t<product>\\t<serial number>\\t<latency "
           "timer ms>\\t<access>\"\n"
           "                            (\"-\" when unknown; transport usb, native, bluetooth or "
           "unknown; access ok,\n"
           "                            no permission, busy, or rarely missing or unavailable), or "
           "\"No serial\n"
           "                            devices found.\"\n"
           "--json         one JSON document on stdout, with \"ok\" (true or false) and "
           "\"messages\" (the success\n"
           "                texts), plus per command:\n"
           "                  list: \"complete\", \"files\": [{\"index\", \"size\", "
           "\"name\"}] (the files listed\n"
           "                        before a failure too)\n"
           "                  read-versions: \"boot_sector\", \"firmware\", \"software\"\n"
           "                  outstation read-versions: \"firmware\", \"boot_loader\"\n"
           "                  ports: \"ports\": [{\"device\", \"by_id\", \"description\", "
           "\"transport\", \"usb_id\",\n"
           "                        \"manufacturer\", \"product\", \"serial_number\", "
           "\"latency_timer_ms\", \"access\"}]\n"
           "                        (null when unknown; usb_id \"0403:6001\")\n"
           "                  validate: \"file\", \"version\", \"section1_records\", "
           "\"section2_records\"; on\n"
           "                        failure \"error_code\" and \"reason\"\n"
           "                Progress, warnings and failures go to stderr, one JSON object a "
           "line:\n"
           "                  {\"type\": \"progress\", \"status\", \"done\", \"total\"}, "
           "{\"type\": \"warning\"|\"failure\", \"message\"}\n"
           "Exit status: 0 success; 1 the operation failed; 2 usage error (with the usage on "
           "stderr). --help prints\nthe usage.\n";
}
#undef ORVEL_PORT_OPTION

bool ParseArgs(const std::vector<std::string>& argv, Args* args, std::string* error) {
    *args = Args{};
    std::vector<std::string> positional;
    bool have_to = false;
    bool options_done = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (!options_done && a.size() > 1 && a[0] == '-') {
            if (a == "--") {
                options_done = true;
            } else if (a == "--help" || a == "-h") {
                args->help = true;
            } else if (a == "--yes") {
                args->yes = true;
            } else if (a == "--json") {
                args->json = true;
            } else if (a == "--port" || a == "--to" || a == "--trace") {
                if (i + 1 >= argv.size() || argv[i + 1].empty()) {
                    *error = "option " + a + " needs a value";
                    return false;
                }
                if (a == "--port") {
                    args->port = argv[++i];
                } else if (a == "--trace") {
                    args->trace = argv[++i];
                } else {
                    args->to = argv[++i];
                    have_to = true;
                }
            } else {
                *error = "unknown option " + a;
                return false;
            }
            continue;
        }
        positional.push_back(a);
    }
    if (args->help) {
        return true;
    }
    if (positional.empty()) {
        *error = "no command given";
        return false;
    }
    const CommandName* found = nullptr;
    for (const auto& c : kCommands) {
        if (positional[0] == c.name) {
            found = &c;
        }
    }
    if (positional[0] == "outstation") {
        if (positional.size() < 2) {
            *error = "outstation needs read-versions or write-firmware";
            return false;
        }
        for (const auto& c : kOutStationCommands) {
            if (positional[1] == c.name) {
                found = &c;
            }
        }
        if (!found) {
            *error = "unknown outstation command " + positional[1];
            return false;
        }
        // From here on the two words count as one.
        positional[0] += " " + positional[1];
        positional.erase(positional.begin() + 1);
    }
    if (!found) {
        *error = "unknown command " + positional[0];
        return false;
    }
    args->command = found->command;
    const std::size_t wanted = found->takes_operand ? 2 : 1;
    if (positional.size() < wanted) {
        *error = positional[0] + " needs an argument";
        return false;
    }
    if (positional.size() > wanted) {
        *error = "unexpected argument " + positional[wanted];
        return false;
    }
    if (found->takes_operand) {
        args->operand = positional[1];
    }
    if (have_to && args->command != Command::Import) {
        *error = "--to belongs to import";
        return false;
    }
    if (args->command == Command::Import && !ParseIndex(args->operand, &args->index)) {
        *error = "INDEX must be a number from 0: " + args->operand;
        return false;
    }
    return true;
}

}  // namespace orvel::cli
