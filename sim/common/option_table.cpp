/*
 * Builds a simulator's option table and derives its help text, parsing and completion data from
 * it. All three go through AllGroups, which adds the common options to the layout's own groups, so
 * an option added there reaches each of them. The option builders further down bind setters to the
 * caller's fields by reference, so those fields must outlive any parsing done with the table.
 */
#include "sim/common/option_table.h"

#include <utility>

namespace simcommon {
namespace {

namespace cmd = orvel::cmdline;

// Every program's own, listed last.
std::vector<Option> CommonOptions(bool* quiet, bool* help, bool* version) {
    return {
        {"--quiet", "", "no log lines", Flag(*quiet)},
        {"--help", "", "this text, then exit", Flag(*help), "-h, --help", 'h'},
        {"--version", "", "the program's version, then exit", Flag(*version)},
    };
}

// The layout's groups and, last, the common options writing into the flags given.
std::vector<OptionGroup> AllGroups(const CommandLineLayout& layout, bool* quiet, bool* help,
                                   bool* version) {
    // Works on a copy, so the layout stays as it was and can be used for help and parsing in turn.
    std::vector<OptionGroup> groups = layout.groups;
    groups.push_back({"other", CommonOptions(quiet, help, version)});
    return groups;
}

}  // namespace

std::string HelpText(const CommandLineLayout& layout) {
    std::string out = cmd::Wrap(layout.about, cmd::kHelpWidth) + "\n" +  //
                      "Usage: " + layout.program + " [OPTION]...\n\n" +
                      cmd::Wrap(
                          "Prints \"DEVICE <path>\" on its first line once the line is "
                          "ready, then serves until interrupted (SIGINT or SIGTERM). " +
                              layout.log_note +
                              " A value follows its option as the next word or after "
                              "'=' (--device=PATH).",
                          cmd::kHelpWidth) +
                      "\n\n";
    // The common options need flags to bind to; listing them yields no result, so one local serves
    // for all three.
    bool unused = false;
    for (const OptionGroup& g : AllGroups(layout, &unused, &unused, &unused)) {
        out += g.title + ":\n";
        out += cmd::OptionRows(g.options, layout.column, false);
    }
    out += "\nExit status:\n";
    out += cmd::Row("0", "stopped by SIGINT or SIGTERM, or --help, --version", 7);
    out += cmd::Row("1", "the line could not be had, or it failed while served", 7);
    out += cmd::Row("2", "usage error", 7);
    return out + "\n" + cmd::Wrap(layout.notes, cmd::kHelpWidth);
}

bool ParseOptions(const CommandLineLayout& layout, const std::vector<std::string>& args,
                  bool* quiet, bool* help, bool* version, std::string* error) {
    return cmd::Parse(AllGroups(layout, quiet, help, version), args, nullptr, error);
}

cmd::CompletionTable CompletionOf(const CommandLineLayout& layout) {
    bool unused = false;
    return {layout.program, AllGroups(layout, &unused, &unused, &unused), {}};
}

// The setter keeps a reference to field, and ParsePhaseFault's verdict and error text pass
// straight back to the caller.
OptionSetter Fault(PhaseFault& field) {
    return [&field](const std::string& value, std::string* error) {
        return ParsePhaseFault(value, &field, error);
    };
}

// line_baud only shapes the help text here: 9600 gives "serve this serial device (9600 8N1)".
// Setting the rate is left to whoever opens the device.
Option DeviceOption(std::string& device, std::uint32_t line_baud) {
    return {.name = "--device",
            .value = "PATH",
            .help = "serve this serial device (" + std::to_string(line_baud) +
                    " 8N1) instead of a new pseudo-terminal",
            .set = Text(device),
            .completion = Completion::Device};
}

// Number's default range applies: "0x10" stores 16, while "-5" is refused because min is 0.
Option ByteGapOption(std::uint32_t& gap_ms, const std::string& what) {
    return {"--byte-gap", "MS", "send " + what + " one byte at a time, MS apart", Number(gap_ms)};
}

// The default of 1000 is only stated in the text; idle_ms keeps its initial value when the option
// is absent, so the two must be changed together.
Option ReleaseExclusiveOption(std::uint32_t& idle_ms) {
    return {"--release-exclusive", "MS",
            "clear an exclusive-use mark left on the pseudo-terminal after MS of idle line "
            "(default 1000; 0: never)",
            Number(idle_ms)};
}

OptionGroup FaultGroup(PhaseFault& fault, std::string help) {
    return {"a fault at any point, played once",
            {{"--fault", "KIND@PHASE[#N][:MS]", std::move(help), Fault(fault)}}};
}

}  // namespace simcommon
