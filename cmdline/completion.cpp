/*
 * Builds completion scripts for bash, zsh and fish as strings from one CompletionTable; nothing is
 * written or run here. Shared helpers flatten the options, pick their descriptions, quote text and
 * split command names into a first and a second word, and a small function for each shell turns a
 * Completion kind into that shell's code. The bash and fish scripts find the operands before the
 * cursor themselves, by skipping options and their values, and compare them with the command
 * names. The zsh script leaves that work to _arguments and acts on the state it reports.
 */
#include "cmdline/completion.h"

#include <map>

namespace orvel::cmdline {
namespace {

// The places where serial devices are found, by-id names first as the window offers them.
constexpr const char* kDeviceGlobs[] = {"/dev/serial/by-id/*", "/dev/ttyUSB*", "/dev/ttyACM*",
                                        "/dev/ttyS*"};

// "orvel-cli" as part of a shell function's name: "orvel_cli".
std::string Ident(const std::string& program) {
    // The ranges are ASCII only, whatever the locale, so each byte of a multi-byte character
    // becomes an underscore of its own.
    std::string out = program;
    for (char& c : out) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            c = '_';
        }
    }
    return out;
}

// The pointers lead into the table, so they hold only while it lives and its vectors stay
// unchanged. The order is that of the groups, then of the options in each.
std::vector<const Option*> AllOptions(const CompletionTable& table) {
    std::vector<const Option*> all;
    for (const OptionGroup& g : table.groups) {
        for (const Option& o : g.options) {
            all.push_back(&o);
        }
    }
    return all;
}

// The option's first help line, for the lists of zsh and fish; the line under a head that
// stands alone.
std::string FirstLine(const Option& o) {
    // Empty lines are passed over: for "\nSerial port\nmore" the first pass finds end at 0, moves
    // to 1, and the second returns "Serial port". Help made of newlines alone gives an empty
    // string.
    std::size_t at = 0;
    while (at < o.help.size()) {
        const std::size_t end = o.help.find('\n', at);
        const std::string line = o.help.substr(at, end == std::string::npos ? end : end - at);
        if (!line.empty()) {
            return line;
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return {};
}

// What an option is offered with: its first help line, or for one the help leaves out that
// line of the option whose head names it ("--erase-fails-stage1, --erase-fails-stage2").
std::string Summary(const CompletionTable& table, const Option& o) {
    if (!o.help.empty()) {
        return FirstLine(o);
    }
    for (const Option* other : AllOptions(table)) {
        const std::string& head = other->head;
        const std::size_t at = head.find(o.name);
        const std::size_t end = at + o.name.size();
        // The character after the match must end the name, so "--port" is not found in a head that
        // reads "--port-speed". The npos test comes first because end is meaningless without a
        // match.
        if (at != std::string::npos &&
            (end == head.size() || head[end] == ',' || head[end] == ' ')) {
            return FirstLine(*other);
        }
    }
    return {};
}

// Inside '...' for sh, zsh and fish alike: a quote ends the string, adds an escaped one and
// opens it again. Fish also takes a backslash as an escape inside quotes.
std::string Quoted(const std::string& text, bool fish = false) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // For "it's" this gives 'it'\''s' in sh and zsh, and 'it\'s' in fish.
            out += fish ? "\\'" : "'\\''";
        } else if (fish && c == '\\') {
            // Only fish needs this; the other two take a backslash inside single quotes as it
            // stands, and doubling it would show two.
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The names an option goes by: "-p" and "--port".
std::vector<std::string> Names(const Option& o) {
    std::vector<std::string> names;
    if (o.short_name != '\0') {
        names.push_back(std::string("-") + o.short_name);
    }
    names.push_back(o.name);
    return names;
}

std::string Join(const std::vector<std::string>& words, const std::string& between) {
    std::string out;
    for (const std::string& w : words) {
        // The separator depends on out being empty, not on the position, so empty words at the
        // front leave no separator behind.
        out += (out.empty() ? "" : between) + w;
    }
    return out;
}

// The option names that take a value, as the alternatives of a case pattern: "-p|--port|--to".
std::string ValueOptionsPattern(const CompletionTable& table, const std::string& between) {
    // The separator is the caller's because bash parts the alternatives of a case with "|" and
    // fish with spaces. The result is empty when no option takes a value, and callers must then
    // leave the whole branch out.
    std::vector<std::string> names;
    for (const Option* o : AllOptions(table)) {
        if (!o->value.empty()) {
            for (const std::string& n : Names(*o)) {
                names.push_back(n);
            }
        }
    }
    return Join(names, between);
}

// The first words of the commands in their order, and the second words that follow each.
struct CommandWords {
    std::vector<std::string> first;
    // Being a map, this gives its heads in sorted order, while first keeps the table's order. The
    // pointers lead into the table.
    std::map<std::string, std::vector<const Command*>> subcommands;
    std::map<std::string, std::string> first_summary;  // of a word that is a command itself
};

// Splits each name at its first space. The names "log start", "log stop" and "scan" give first =
// {log, scan}, two entries under subcommands["log"] and a first_summary for "scan" alone. A word
// may be in both maps if it is a command and also starts longer ones.
CommandWords WordsOf(const CompletionTable& table) {
    CommandWords w;
    for (const Command& c : table.commands) {
        const std::size_t space = c.name.find(' ');
        const std::string head = c.name.substr(0, space);
        bool seen = false;
        for (const std::string& f : w.first) {
            seen = seen || f == head;
        }
        if (!seen) {
            w.first.push_back(head);
        }
        if (space != std::string::npos) {
            w.subcommands[head].push_back(&c);
        } else {
            w.first_summary[head] = c.summary;
        }
    }
    return w;
}

std::string Word(const Command& c, std::size_t n) {
    const std::size_t space = c.name.find(' ');
    // Meant for names with a space when n is 1: without one, npos + 1 wraps to 0 and the whole
    // name comes back.
    return n == 0 ? c.name.substr(0, space) : c.name.substr(space + 1);
}

// --- bash --------------------------------------------------------------------------------

std::string BashValues(Completion c, const std::string& fn) {
    // The result is placed in a case branch of the script. In the file and folder forms, mapfile
    // takes one candidate a line, which keeps names with spaces whole, and compopt tells bash to
    // treat the candidates as file names.
    switch (c) {
        case Completion::File:
            return "compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- "
                   "\"$cur\")";
        case Completion::Folder:
            return "compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- "
                   "\"$cur\")";
        case Completion::Device:
            return fn + "_devices \"$cur\"";
        case Completion::None:
            break;
    }
    // A no-op, because the callers put a semicolon after this text and need a command before it.
    // COMPREPLY stays empty, so nothing is suggested for a free-form value.
    return ":";
}

}  // namespace

std::string BashCompletion(const CompletionTable& table) {
    const std::string fn = "_" + Ident(table.program);
    std::vector<std::string> option_words;
    for (const Option* o : AllOptions(table)) {
        for (const std::string& n : Names(*o)) {
            option_words.push_back(n);
        }
    }
    std::string s = "# bash completion for " + table.program +
                    ", made from its option table by orvel-make-completions.\n\n";
    s += fn + "_devices()\n{\n    local d\n    for d in";
    for (const char* glob : kDeviceGlobs) {
        s += std::string(" ") + glob;
    }
    // Bash leaves a pattern that matches nothing as literal text, and the -e test drops it.
    // Quoting $1 makes the typed prefix compare literally, even if it holds pattern characters.
    s += "; do\n        [[ -e $d && $d == \"$1\"* ]] && COMPREPLY+=(\"$d\")\n    done\n}\n\n";

    s += fn + "()\n{\n";
    s += "    local cur=${COMP_WORDS[COMP_CWORD]} prev= opt= joined= i w skip= done=\n";
    s += "    local -a words=()\n";
    s += "    COMPREPLY=()\n";
    // The guard keeps the index from going below zero.
    s += "    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}\n";
    s += "    # A value after '=': bash makes the '=' a word of its own when COMP_WORDBREAKS "
         "holds it.\n";
    // Three shapes of one input are brought to the same opt and cur. With "--port", "=" the cursor
    // is on the "=" and opt is the word before; with "--port", "=", "/dev/t" it is two words back;
    // an unsplit "--port=/dev/t" is cut at its first "=".
    s += "    if [[ $cur == = ]]; then\n        opt=$prev cur= joined=1\n";
    s += "    elif [[ $prev == = ]] && (( COMP_CWORD > 1 )); then\n";
    s += "        opt=${COMP_WORDS[COMP_CWORD-2]} joined=1\n";
    s += "    elif [[ $cur == --*=* ]]; then\n        opt=${cur%%=*} cur=${cur#*=} joined=1\n";
    s += "    else\n        opt=$prev\n    fi\n";
    s += "    case $opt in\n";
    for (const Option* o : AllOptions(table)) {
        if (o->value.empty()) {
            continue;
        }
        // The return matters: after an option that takes a value, neither option names nor
        // commands may be offered.
        s += "        " + Join(Names(*o), "|") + ") " + BashValues(o->completion, fn) +
             "; return ;;\n";
    }
    s += "    esac\n";
    // Reached with a joined value only when no branch knew the option, so there is nothing to
    // suggest.
    s += "    [[ -n $joined ]] && return\n";
    // The words that are neither options nor their values.
    const std::string takes_value = ValueOptionsPattern(table, "|");
    // Collects the operands before the cursor, starting after the program name. In "--port =
    // /dev/ttyUSB0 scan" the option sets skip, the "=" sets it again, the device uses it up, and
    // only "scan" enters words.
    s += "    for (( i = 1; i < COMP_CWORD; i++ )); do\n";
    s += "        w=${COMP_WORDS[i]}\n";
    s += "        if [[ -n $skip ]]; then\n";
    s += "            skip=\n            [[ $w == = ]] && skip=1\n            continue\n";
    s += "        fi\n";
    s += "        if [[ -z $done && $w == -- ]]; then\n            done=1\n            continue\n"
         "        fi\n";
    // The pattern asks for a character after the dash, so a lone "-" counts as an operand. After
    // "--" everything does.
    s += "        if [[ -z $done && $w == -?* ]]; then\n";
    // An empty pattern would make the generated case a syntax error.
    if (!takes_value.empty()) {
        s += "            case $w in " + takes_value + ") skip=1 ;; esac\n";
    }
    s += "            continue\n        fi\n";
    s += "        words+=(\"$w\")\n";
    s += "    done\n";
    const std::string options = Join(option_words, " ");
    if (table.commands.empty()) {
        s += "    [[ -z $done ]] && COMPREPLY=($(compgen -W '" + options + "' -- \"$cur\"))\n";
        s += "}\n\ncomplete -F " + fn + " " + table.program + "\n";
        return s;
    }
    s += "    if [[ -z $done && $cur == -* ]]; then\n";
    s += "        COMPREPLY=($(compgen -W '" + options + "' -- \"$cur\"))\n";
    s += "        return\n    fi\n";
    const CommandWords words = WordsOf(table);
    // The operands are joined with spaces, so a two-word command matches its name as the table
    // writes it. Each branch needs an exact match, which means completion stops after a command's
    // first operand.
    s += "    case \"${words[*]}\" in\n";
    s += "        '') COMPREPLY=($(compgen -W '" + Join(words.first, " ") + "' -- \"$cur\")) ;;\n";
    for (const auto& [head, subs] : words.subcommands) {
        std::vector<std::string> second;
        for (const Command* c : subs) {
            second.push_back(Word(*c, 1));
        }
        s += "        " + Quoted(head) + ") COMPREPLY=($(compgen -W '" + Join(second, " ") +
             "' -- \"$cur\")) ;;\n";
    }
    for (const Command& c : table.commands) {
        if (!c.operand.empty() && c.completion != Completion::None) {
            s += "        " + Quoted(c.name) + ") " + BashValues(c.completion, fn) + " ;;\n";
        }
    }
    s += "    esac\n}\n\ncomplete -F " + fn + " " + table.program + "\n";
    return s;
}

// --- zsh ---------------------------------------------------------------------------------

namespace {

// A description inside _arguments' brackets.
std::string ZshDescription(const std::string& text) {
    std::string out;
    for (char c : text) {
        // These characters would otherwise end the description early or escape what follows: "rate
        // [baud]" becomes "rate \[baud\]".
        if (c == '[' || c == ']' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// A "name:description" item of _describe: a colon in the name is escaped.
std::string ZshItem(const std::string& name, const std::string& description) {
    // Only the name is escaped, since the first bare colon is the divider and later ones belong to
    // the description.
    std::string out;
    for (char c : name) {
        if (c == ':' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return Quoted(out + ":" + description);
}

std::string ZshAction(Completion c, const std::string& fn) {
    switch (c) {
        case Completion::File:
            return "_files";
        case Completion::Folder:
            return "_files -/";
        case Completion::Device:
            return fn + "_devices";
        case Completion::None:
            break;
    }
    // A single space is an action that shows the value's name and offers no matches.
    return " ";
}

std::string ZshOptionSpec(const CompletionTable& table, const Option& o, const std::string& fn) {
    const std::string description = "[" + ZshDescription(Summary(table, o)) + "]";
    std::string value;
    if (!o.value.empty()) {
        value = ":" + o.value + ":" + ZshAction(o.completion, fn);
    }
    if (o.short_name == '\0') {
        return Quoted(o.name + (o.value.empty() ? "" : "=") + description + value);
    }
    // The braces stay outside the quotes so that zsh expands them into two specs, one for each
    // name. The "+" and "=" let the value be attached to the name or follow as the next word.
    const std::string s = std::string("-") + o.short_name;
    // Either name, given once: "(-p --port)"{-p+,--port=}"[...]:NAME:action".
    return Quoted("(" + s + " " + o.name + ")") + "{" + s + (o.value.empty() ? "" : "+") + "," +
           o.name + (o.value.empty() ? "" : "=") + "}" + Quoted(description + value);
}

}  // namespace

std::string ZshCompletion(const CompletionTable& table) {
    const std::string fn = "_" + Ident(table.program);
    // The #compdef tag has to be on the first line, where zsh's completion system looks for it.
    std::string s = "#compdef " + table.program + "\n# zsh completion for " + table.program +
                    ", made from its option table by orvel-make-completions.\n\n";
    s += fn + "_devices() {\n    local -a devices\n    devices=(";
    bool first = true;
    for (const char* glob : kDeviceGlobs) {
        // The (N) qualifier makes a pattern without matches vanish; otherwise zsh would report an
        // error.
        s += std::string(first ? "" : " ") + glob + "(N)";
        first = false;
    }
    s += ")\n    _wanted devices expl 'serial device' compadd -a devices\n}\n\n";
    s += fn + "() {\n";
    s += "    local curcontext=$curcontext state line ret=1\n";
    s += "    typeset -A opt_args\n";
    s += "    _arguments -C -s -S";
    for (const Option* o : AllOptions(table)) {
        s += " \\\n        " + ZshOptionSpec(table, *o, fn);
    }
    if (table.commands.empty()) {
        s += " && ret=0\n    return ret\n}\n\n" + fn + " \"$@\"\n";
        return s;
    }
    // The double colon in '*::operand' narrows words and CURRENT to the operands, so in the
    // operand state words[1] is the command's first word and CURRENT is 2 for the word after it.
    s += " \\\n        '1:command:->command' \\\n        '*::operand:->operand' && ret=0\n";
    const CommandWords words = WordsOf(table);
    s += "    case $state in\n        command)\n";
    s += "            local -a commands=(";
    first = true;
    for (const std::string& head : words.first) {
        const auto own = words.first_summary.find(head);
        std::string summary = own != words.first_summary.end() ? own->second : "";
        // A word that only starts longer commands has no summary of its own and is described by
        // its second words, such as "start, stop".
        if (summary.empty() && words.subcommands.count(head) != 0) {
            std::vector<std::string> second;
            for (const Command* c : words.subcommands.at(head)) {
                second.push_back(Word(*c, 1));
            }
            summary = Join(second, ", ");
        }
        s += std::string(first ? "" : "\n                ") + ZshItem(head, summary);
        first = false;
    }
    s += ")\n            _describe -t commands command commands && ret=0\n            ;;\n";
    s += "        operand)\n            case ${words[1]} in\n";
    for (const auto& [head, subs] : words.subcommands) {
        s += "                " + Quoted(head) + ")\n";
        // Position 2 is the subcommand and position 3 its operand. The elif lines added below
        // depend on this if being open, and the fi comes after the last of them.
        s += "                    if (( CURRENT == 2 )); then\n";
        s += "                        local -a subcommands=(";
        first = true;
        for (const Command* c : subs) {
            s += std::string(first ? "" : " ") + ZshItem(Word(*c, 1), c->summary);
            first = false;
        }
        s += ")\n                        _describe -t commands " + Quoted(head + " command") +
             " subcommands && ret=0\n";
        for (const Command* c : subs) {
            if (!c->operand.empty() && c->completion != Completion::None) {
                s += "                    elif (( CURRENT == 3 )) && [[ ${words[2]} == " +
                     Word(*c, 1) + " ]]; then\n                        " +
                     ZshAction(c->completion, fn) + " && ret=0\n";
            }
        }
        s += "                    fi\n                    ;;\n";
    }
    for (const Command& c : table.commands) {
        // Commands of two words got their operand handled under their head, so only one-word names
        // are left, with the operand at position 2.
        if (c.name.find(' ') == std::string::npos && !c.operand.empty() &&
            c.completion != Completion::None) {
            s += "                " + Quoted(c.name) +
                 ")\n                    (( CURRENT == 2 )) && " + ZshAction(c.completion, fn) +
                 " && ret=0\n                    ;;\n";
        }
    }
    // The call at the end is needed because zsh loads the file as the body of the function: the
    // first completion runs this text, which must then call the function it has just defined.
    s += "            esac\n            ;;\n    esac\n    return ret\n}\n\n" + fn + " \"$@\"\n";
    return s;
}

// --- fish --------------------------------------------------------------------------------

namespace {

// For options that take a value. Here -r demands a value, -F allows files again despite the
// general -f, and -x demands a value and keeps files out.
std::string FishValues(Completion c, const std::string& fn) {
    switch (c) {
        case Completion::File:
            return " -r -F";
        case Completion::Folder:
            return " -x -a '(__fish_complete_directories)'";
        case Completion::Device:
            return " -x -a '(" + fn + "_devices)'";
        case Completion::None:
            break;
    }
    return " -x";
}

}  // namespace

std::string FishCompletion(const CompletionTable& table) {
    const std::string fn = "__" + Ident(table.program);
    const std::string c = "complete -c " + table.program;
    std::string s = "# fish completion for " + table.program +
                    ", made from its option table by orvel-make-completions.\n\n";
    s += "function " + fn + "_devices\n    for d in";
    // Fish's for loop simply has no rounds for a pattern without matches, so no existence test is
    // needed as in bash.
    for (const char* glob : kDeviceGlobs) {
        s += std::string(" ") + glob;
    }
    s += "\n        echo $d\n    end\nend\n\n";
    if (!table.commands.empty()) {
        // The words so far that are neither options nor their values.
        s += "function " + fn + "_operands\n";
        // The list ends before the word being typed, and its first entry, the program name, is
        // removed.
        s += "    set -l words (commandline -opc)\n    set -e words[1]\n";
        s += "    set -l skip 0\n    set -l done 0\n";
        s += "    for w in $words\n";
        s += "        if test $skip = 1\n            set skip 0\n            continue\n"
             "        end\n";
        s += "        if test $done = 0\n            switch $w\n";
        s += "                case --\n                    set done 1\n"
             "                    continue\n";
        // These cases stand before the general one for dashes because switch runs only the first
        // that matches. A value joined with "=" stays in one word in fish, so it needs no skip.
        const std::string takes_value = ValueOptionsPattern(table, " ");
        if (!takes_value.empty()) {
            s += "                case " + takes_value +
                 "\n                    set skip 1\n                    continue\n";
        }
        s += "                case '-?*'\n                    continue\n            end\n"
             "        end\n";
        s += "        echo $w\n    end\nend\n\n";
        s += "# True when the operands so far are the words given.\n";
        // Both lists are joined with spaces by the quotes. Called without arguments, it is true
        // while no operand has been given yet.
        s += "function " + fn + "_at\n    set -l have (" + fn +
             "_operands)\n    test \"$have\" = \"$argv\"\nend\n\n";
    }
    // Turns file names off for the whole command, so the places that want them must ask with -F.
    s += c + " -f\n";
    for (const Option* o : AllOptions(table)) {
        std::string line = c;
        if (o->short_name != '\0') {
            line += std::string(" -s ") + o->short_name;
        }
        // Drops the leading "--", which -l does not take; the name must therefore start with it.
        line += " -l " + o->name.substr(2);
        if (!o->value.empty()) {
            line += FishValues(o->completion, fn);
        }
        const std::string summary = Summary(table, *o);
        if (!summary.empty()) {
            line += " -d " + Quoted(summary, true);
        }
        s += line + "\n";
    }
    if (table.commands.empty()) {
        return s;
    }
    const CommandWords words = WordsOf(table);
    for (const std::string& head : words.first) {
        const auto own = words.first_summary.find(head);
        std::string summary = own != words.first_summary.end() ? own->second : "";
        if (summary.empty() && words.subcommands.count(head) != 0) {
            std::vector<std::string> second;
            for (const Command* sub : words.subcommands.at(head)) {
                second.push_back(Word(*sub, 1));
            }
            summary = Join(second, ", ");
        }
        s += c + " -n '" + fn + "_at' -a " + head + " -d " + Quoted(summary, true) + "\n";
    }
    for (const auto& [head, subs] : words.subcommands) {
        for (const Command* sub : subs) {
            s += c + " -n '" + fn + "_at " + head + "' -a " + Word(*sub, 1) + " -d " +
                 Quoted(sub->summary, true) + "\n";
        }
    }
    for (const Command& cmd : table.commands) {
        if (cmd.operand.empty() || cmd.completion == Completion::None) {
            continue;
        }
        // The name may hold two words; fish splits them when it runs the condition, and the _at
        // function joins them again.
        const std::string at = " -n '" + fn + "_at " + cmd.name + "'";
        // FishValues is not used here, since its -r and -x concern an option's value and these
        // lines complete an operand.
        switch (cmd.completion) {
            case Completion::File:
                s += c + at + " -F\n";
                break;
            case Completion::Folder:
                s += c + at + " -a '(__fish_complete_directories)'\n";
                break;
            case Completion::Device:
                s += c + at + " -a '(" + fn + "_devices)'\n";
                break;
            case Completion::None:
                break;
        }
    }
    return s;
}

}  // namespace orvel::cmdline
