// completion.h: the shell completions of a program, for bash, zsh and fish, made from the
// option table that its --help is laid out from (option_table.h), and from its commands when
// it has any. The scripts offer the options, each option's values (files, folders or the
// serial devices), the commands and subcommands, and each command's operand. No I/O.
#pragma once

#include <string>
#include <vector>

#include "cmdline/option_table.h"

namespace orvel::cmdline {

// A command a program takes after its options, as --help lists it.
struct Command {
    // "list", or a subcommand with the word before it: "outstation write-firmware".
    std::string name;
    std::string operand;  // the operand's name in the help ("IMAGE"); empty: none
    std::string summary;  // a few words for zsh's and fish's lists
    Completion completion = Completion::None;  // what the operand completes to
};

struct CompletionTable {
    std::string program;  // "orvel-cli"
    std::vector<OptionGroup> groups;
    std::vector<Command> commands;  // none: the program takes options only
};

// The script for each shell: bash's for bash-completion's completions folder (loaded when the
// program's name is first completed), zsh's "_PROGRAM" for a folder on $fpath, fish's
// "PROGRAM.fish" for its vendor_completions.d.
std::string BashCompletion(const CompletionTable& table);
std::string ZshCompletion(const CompletionTable& table);
std::string FishCompletion(const CompletionTable& table);

}  // namespace orvel::cmdline
