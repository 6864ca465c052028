// option_table.h: a program's command line as a table of options, read in the GNU manner:
// "--name VALUE", "--name=VALUE", "-p VALUE", "-pVALUE", "--" before operands that start
// with '-'. The same table lays out --help and is what the shell completions are made from
// (completion.h), so the three cannot disagree. Each program's table holds only its own
// options; what they do is the setters'. No I/O.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace orvel::cmdline {

// No --help line is wider than this, so that it fits an 80-column terminal.
inline constexpr std::size_t kHelpWidth = 80;

// Takes an option's value (empty for a flag). False for a value it refuses, with *error set,
// or left empty for the usual "invalid argument 'v' for '--x'".
using Setter = std::function<bool(const std::string& value, std::string* error)>;

// What a shell offers for an option's value or a command's operand.
enum class Completion {
    None,    // nothing: a number, a text, a list
    File,    // file names
    Folder,  // folder names only
    Device,  // the serial devices of the machine
};

struct Option {
    std::string name = {};  // "--port"
    // The value's name in the help ("NAME"); empty: a flag, which takes no value.
    std::string value = {};
    // Its lines in the help, separated by '\n': the first beside the option (an empty first
    // line leaves the option alone on its line), the others below it; a line too long for
    // kHelpWidth is wrapped. Empty: the option is taken but not listed (an alias, or one that
    // another option's head names).
    std::string help = {};
    Setter set = {};
    // What the help shows in place of "NAME VALUE", when that is not enough.
    std::string head = {};
    char short_name = '\0';  // 'p' for -p; '\0': none
    Completion completion = Completion::None;
};

struct OptionGroup {
    std::string title;  // the heading the help lists the group under
    std::vector<Option> options;
};

// Setters for the usual kinds of value. A flag: sets field to `to`.
Setter Flag(bool& field, bool to = true);
// The value as it stands.
Setter Text(std::string& field);

// Hands each option of args, in order, to its setter. The other words, and every word after
// "--", are operands: they go to *operands in order, or are a mistake when operands is null.
// A lone "-" is an operand. False with *error naming the first mistake in GNU words:
// "unrecognized option '--x'", "option '--port' requires an argument", ...
bool Parse(const std::vector<OptionGroup>& groups, const std::vector<std::string>& args,
           std::vector<std::string>* operands, std::string* error);

// The option of groups called name ("--port", or "-p" for a short one); null when none.
const Option* Find(const std::vector<OptionGroup>& groups, const std::string& name);

// Help rows for options: "  -p, --port NAME   text", the text from `column` on. With
// short_column the long names line up after a column of short ones ("      --to PATH").
std::string OptionRows(const std::vector<Option>& options, std::size_t column, bool short_column);

// One help row: head from the third column, then lines (separated by '\n') from `column`; a
// head that reaches the column puts its first line after two blanks, or on its own when that
// line would not fit.
std::string Row(const std::string& head, const std::string& lines, std::size_t column);

// text with each line wider than width broken at its blanks; the lines after a break start
// with `indent` blanks. A word wider than the line stays whole.
std::string Wrap(const std::string& text, std::size_t width, std::size_t indent = 0);

// The second line of a usage error: "Try 'PROGRAM --help' for more information."
std::string TryHelp(const std::string& program);

// What --version prints, in the GNU manner: "PROGRAM (TQR/VLX File Transfer Utility) 1.14",
// one line that ends in the product version of platform/version.h, where scripts look for it
// after the last blank.
std::string VersionLine(const std::string& program);

}  // namespace orvel::cmdline
