// option_table.h: a simulator's command line as a table of options: how --help lists each
// one and what it does with its value. The reading of the arguments and the rows of the help
// are cmdline/option_table.h's, shared with orvel-cli; here are the layout of a simulator's
// help, the options every simulator has (--quiet, --help, --version) and the setters for the
// kinds of value they take; each simulator's table holds only its own options. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "cmdline/completion.h"
#include "cmdline/option_table.h"
#include "sim/common/cli_numbers.h"
#include "sim/common/phase_fault.h"

namespace simcommon {

using OptionSetter = orvel::cmdline::Setter;
using Option = orvel::cmdline::Option;
using OptionGroup = orvel::cmdline::OptionGroup;
using orvel::cmdline::Completion;

// One simulator program's command line, made for one options object: the setters write
// into it.
struct CommandLineLayout {
    std::string program;     // "orvel-basesim"
    std::string log_prefix;  // each log line on stderr starts with it and ": "
    std::string about;       // the help's opening lines, before the usage line
    std::string log_note;    // the help's sentence about the log lines
    std::size_t column = 0;  // where the options' texts begin in the help
    std::vector<OptionGroup> groups;
    std::string notes;  // the help's closing lines
};

// What a simulator program's command line gives: the simulator's options and the two that
// every program has.
template <typename Options>
struct CommandLine {
    Options sim;
    bool quiet = false;  // no log lines on stderr
    bool help = false;
    bool version = false;
};

// The --help text, at most cmdline::kHelpWidth wide: layout.about, the usage line, how the
// program runs, each group and the common options (under "other:"), the exit statuses,
// layout.notes.
std::string HelpText(const CommandLineLayout& layout);

// Hands each of args in order to its option's setter (cmdline::Parse: "--x V", "--x=V").
// False with *error, in GNU words, for an unknown option, a missing or refused value, or a
// word that is no option.
bool ParseOptions(const CommandLineLayout& layout, const std::vector<std::string>& args,
                  bool* quiet, bool* help, bool* version, std::string* error);

// describe: a simulator's command line, made for the options it is given.
template <typename Options>
bool ParseCommandLine(CommandLineLayout (*describe)(Options&), const std::vector<std::string>& args,
                      CommandLine<Options>* out, std::string* error) {
    return ParseOptions(describe(out->sim), args, &out->quiet, &out->help, &out->version, error);
}

// What the shell completions of the program are made from: its groups and the common options.
orvel::cmdline::CompletionTable CompletionOf(const CommandLineLayout& layout);

// --- Setters for the usual kinds of value ------------------------------------------------

// A flag (sets field to `to`), and a value as it stands.
using orvel::cmdline::Flag;
using orvel::cmdline::Text;
// "KIND@PHASE[#N][:MS]" (see ParsePhaseFault).
OptionSetter Fault(PhaseFault& field);

// Decimal or 0x-hexadecimal, with a '-' where min allows it, within [min, max].
template <typename T>
OptionSetter Number(T& field, std::int64_t min = 0,
                    std::int64_t max = static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return [&field, min, max](const std::string& value, std::string*) {
        std::int64_t n = 0;
        if (!ParseSigned(value, min, max, &n)) {
            return false;
        }
        field = static_cast<T>(n);
        return true;
    };
}

// --- Options every simulator has; the help says what differs ---------------------------

// --device PATH: a serial device set to line_baud in place of a new pseudo-terminal.
Option DeviceOption(std::string& device, std::uint32_t line_baud);
// --byte-gap MS: `what` ("replies") goes out one byte at a time.
Option ByteGapOption(std::uint32_t& gap_ms, const std::string& what);
// --release-exclusive MS
Option ReleaseExclusiveOption(std::uint32_t& idle_ms);
// --fault KIND@PHASE[#N][:MS] in a group of its own; help names the simulator's phases.
OptionGroup FaultGroup(PhaseFault& fault, std::string help);

}  // namespace simcommon
