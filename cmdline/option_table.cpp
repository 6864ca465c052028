/*
 * Matches the words of a command line against a table of options, and lays out help text from that
 * same table. Parse walks the words with one index, which it lends to ParseLong and ParseShort so
 * that they can step over a value standing in the next word; both finish in Apply, which runs the
 * option's setter. Setters write into the program's own variables as each option is met, so
 * options before a mistake have already taken effect when Parse returns false. For the help,
 * OptionRows builds each head, Row sets the text at its column and Wrap breaks long lines.
 */
#include "cmdline/option_table.h"

#include "platform/version.h"

namespace orvel::cmdline {
namespace {

// The first match wins when two options share a name. The pointer leads into groups, so it holds
// only while the table lives unchanged.
const Option* FindLong(const std::vector<OptionGroup>& groups, const std::string& name) {
    for (const OptionGroup& g : groups) {
        for (const Option& o : g.options) {
            if (o.name == name) {
                return &o;
            }
        }
    }
    return nullptr;
}

// c must not be '\0', since that is what an option without a short name carries.
const Option* FindShort(const std::vector<OptionGroup>& groups, char c) {
    for (const OptionGroup& g : groups) {
        for (const Option& o : g.options) {
            if (o.short_name == c) {
                return &o;
            }
        }
    }
    return nullptr;
}

// Hands value to the option's setter; `given` is the option as written ("--port", "-p").
bool Apply(const Option& o, const std::string& given, const std::string& value,
           std::string* error) {
    // The setter writes to a local string, so text it leaves while accepting a value never reaches
    // *error.
    std::string refused;
    if (o.set(value, &refused)) {
        return true;
    }
    *error = !refused.empty() ? refused : "invalid argument '" + value + "' for '" + given + "'";
    return false;
}

// One word of short options: "-h", "-pCOM2", or "-p" with its value in the next word.
bool ParseShort(const std::vector<OptionGroup>& groups, const std::vector<std::string>& args,
                std::size_t* i, std::string* error) {
    const std::string& word = args[*i];
    // Flags may share a word, and the first option that takes a value ends it: "-vp5" sets the
    // flag v, then hands "5" to p.
    for (std::size_t j = 1; j < word.size(); ++j) {
        const Option* o = FindShort(groups, word[j]);
        if (o == nullptr) {
            *error = std::string("invalid option -- '") + word[j] + "'";
            return false;
        }
        const std::string given = std::string("-") + word[j];
        if (o->value.empty()) {
            if (!Apply(*o, given, "", error)) {
                return false;
            }
            continue;
        }
        // The rest of the word is taken as it stands, so "-p=5" gives "=5". At the word's last
        // letter this is empty, and the value comes from the next word.
        std::string value = word.substr(j + 1);
        if (value.empty()) {
            if (*i + 1 >= args.size()) {
                *error = std::string("option requires an argument -- '") + word[j] + "'";
                return false;
            }
            // Moving the caller's index keeps Parse from reading the value again as an operand.
            // The word is taken whatever it looks like, even "--" or "-x".
            value = args[++*i];
        }
        return Apply(*o, given, value, error);
    }
    return true;
}

bool ParseLong(const std::vector<OptionGroup>& groups, const std::vector<std::string>& args,
               std::size_t* i, std::string* error) {
    const std::string& word = args[*i];
    const std::size_t eq = word.find('=');
    // Without '=', eq is npos and the whole word is the name.
    const std::string name = word.substr(0, eq);
    const Option* o = FindLong(groups, name);
    if (o == nullptr) {
        *error = "unrecognized option '" + word + "'";
        return false;
    }
    std::string value;
    if (o->value.empty()) {
        // Tests for the '=' and not for an empty value: "--flag=" is refused too, while an option
        // that takes a value accepts "--name=" as an empty one.
        if (eq != std::string::npos) {
            *error = "option '" + name + "' doesn't allow an argument";
            return false;
        }
    } else if (eq != std::string::npos) {
        value = word.substr(eq + 1);
    } else if (*i + 1 < args.size()) {
        value = args[++*i];
    } else {
        *error = "option '" + name + "' requires an argument";
        return false;
    }
    return Apply(*o, name, value, error);
}

}  // namespace

bool Parse(const std::vector<OptionGroup>& groups, const std::vector<std::string>& args,
           std::vector<std::string>* operands, std::string* error) {
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Only the first "--" is swallowed; a later one is an operand.
        if (!options_done && a == "--") {
            options_done = true;
            continue;
        }
        // The size test comes first so that a[1] exists; empty words and a lone "-" fall through
        // to the operands.
        if (!options_done && a.size() > 1 && a[0] == '-') {
            const bool ok = a[1] == '-' ? ParseLong(groups, args, &i, error)
                                        : ParseShort(groups, args, &i, error);
            if (!ok) {
                return false;
            }
            continue;
        }
        if (operands == nullptr) {
            *error = "unexpected argument '" + a + "'";
            return false;
        }
        operands->push_back(a);
    }
    return true;
}

const Option* Find(const std::vector<OptionGroup>& groups, const std::string& name) {
    if (name.size() == 2 && name[0] == '-' && name[1] != '-') {
        return FindShort(groups, name[1]);
    }
    return FindLong(groups, name);
}

std::string Wrap(const std::string& text, std::size_t width, std::size_t indent) {
    std::string out;
    std::size_t at = 0;
    // at equals the size for an empty text or after a final '\n'; that last empty line still gets
    // its pass, which ends the loop.
    while (at <= text.size()) {
        const std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        // Breaks only after the indent, so that a row's head stays whole.
        while (line.size() > width) {
            // A blank at index width itself will do, because the piece before it is then exactly
            // width characters long.
            std::size_t cut = line.rfind(' ', width);
            // A break within the indent would rebuild the same line for ever, so the search goes
            // on to the first blank from width onwards.
            if (cut == std::string::npos || cut <= indent) {
                cut = line.find(' ', width);
                if (cut == std::string::npos) {
                    break;
                }
            }
            // The blanks around the break are dropped from both pieces, so neither the end of one
            // nor the start of the next shows them.
            std::size_t next = cut;
            while (next < line.size() && line[next] == ' ') {
                ++next;
            }
            while (cut > 0 && line[cut - 1] == ' ') {
                --cut;
            }
            out += line.substr(0, cut) + "\n";
            line = std::string(indent, ' ') + line.substr(next);
        }
        out += line;
        if (end == std::string::npos) {
            break;
        }
        out += '\n';
        at = end + 1;
    }
    return out;
}

std::string Row(const std::string& head, const std::string& lines, std::size_t column) {
    std::string out;
    std::size_t at = 0;
    bool first = true;
    while (true) {
        const std::size_t end = lines.find('\n', at);
        const std::string line = lines.substr(at, end == std::string::npos ? end : end - at);
        std::string row;
        if (first) {
            // With column 24, the head "-p, --port NAME" makes 17 characters here and 7 blanks
            // follow before the text.
            row = "  " + head;
            if (!line.empty()) {
                // A head that reaches the column keeps two blanks before its text.
                row += row.size() < column ? std::string(column - row.size(), ' ') : "  ";
                row += line;
            }
        } else {
            row = std::string(column, ' ') + line;
        }
        out += Wrap(row, kHelpWidth, column) + "\n";
        first = false;
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return out;
}

std::string OptionRows(const std::vector<Option>& options, std::size_t column, bool short_column) {
    std::string out;
    for (const Option& o : options) {
        if (o.help.empty()) {
            continue;
        }
        std::string head;
        if (short_column) {
            // Both forms are four characters wide, which keeps the long names in line.
            head = o.short_name != '\0' ? std::string("-") + o.short_name + ", " : "    ";
        }
        head += !o.head.empty() ? o.head : o.value.empty() ? o.name : o.name + " " + o.value;
        out += Row(head, o.help, column);
    }
    return out;
}

std::string TryHelp(const std::string& program) {
    return "Try '" + program + " --help' for more information.";
}

std::string VersionLine(const std::string& program) {
    return program + " (TQR/VLX File Transfer Utility) " + kProductVersion;
}

// The setter keeps a reference, so field must outlive the option table; `to` is copied.
Setter Flag(bool& field, bool to) {
    return [&field, to](const std::string&, std::string*) {
        field = to;
        return true;
    };
}

// Holds a reference as Flag does. When an option is repeated, the last value stays.
Setter Text(std::string& field) {
    return [&field](const std::string& value, std::string*) {
        field = value;
        return true;
    };
}

}  // namespace orvel::cmdline
