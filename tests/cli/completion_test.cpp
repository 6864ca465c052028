// The shell completions that orvel-make-completions writes from the option tables, against
// each program's own --help: the options and commands they offer are the ones the help lists.
// Each shell is asked to complete, as on a command line: bash's and fish's own ways, and an
// interactive zsh on a pseudo-terminal.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace {

using testing_support::ChildOptions;
using testing_support::ChildProcess;
using testing_support::ReadFile;
using testing_support::RunResult;
using Names = std::set<std::string>;

struct Program {
    const char* name;
    const char* path;
    const char* function;  // the bash function the script registers
};

const Program kPrograms[] = {
    {"orvel-cli", ORVEL_CLI_PATH, "_orvel_cli"},
    {"orvel-basesim", ORVEL_BASESIM_PATH, "_orvel_basesim"},
    {"orvel-outsim", ORVEL_OUTSIM_PATH, "_orvel_outsim"},
#ifdef ORVEL_WINDOW_PATH
    {"OrvelUpdater", ORVEL_WINDOW_PATH, "_OrvelUpdater"},
#endif
};

Names Matches(const std::string& text, const std::regex& pattern, int group = 1) {
    Names names;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
        names.insert((*it)[group]);
    }
    return names;
}

// What a program's --help lists: its long options wherever they are named, its short ones at
// the head of a row ("  -p, --port NAME"), and its commands under "Commands:" with the words
// that follow a command word ("outstation read-versions").
struct Help {
    Names options;
    Names commands;                       // first words
    std::map<std::string, Names> second;  // the words after a first word
};

Help HelpOf(const Program& p) {
    const RunResult r = ChildProcess(p.path, {"--help"}).Finish(30000);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Help h;
    h.options = Matches(r.out, std::regex(R"((^|[^-\w])(--[a-z][a-z0-9-]*))"), 2);
    const Names shorts = Matches(r.out, std::regex(R"((^|\n)  (-[a-zA-Z]), --)"), 2);
    h.options.insert(shorts.begin(), shorts.end());
    const std::size_t start = r.out.find("\nCommands:\n");
    if (start != std::string::npos) {
        const std::string section = r.out.substr(start, r.out.find("\n\n", start + 1) - start);
        static const std::regex command(R"(\n  ([a-z][a-z-]*)(?: ([a-z][a-z-]*))?)");
        for (std::sregex_iterator it(section.begin(), section.end(), command), end; it != end;
             ++it) {
            h.commands.insert((*it)[1]);
            if ((*it)[2].matched) {
                h.second[(*it)[1]].insert((*it)[2]);
            }
        }
    }
    return h;
}

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class Completions : public ::testing::Test {
  protected:
    void SetUp() override {
        const RunResult made = ChildProcess(ORVEL_MAKE_COMPLETIONS, {dir_.path()}).Finish();
        ASSERT_EQ(made.exit_code, 0) << made.err;
    }

    // What bash offers for the words of a command line, the last one being completed.
    std::vector<std::string> Bash(const Program& p, const std::vector<std::string>& words) {
        std::string array;
        for (const std::string& w : words) {
            array += " '" + w + "'";
        }
        const std::string script = "source '" + dir_.path() + "/bash/" + p.name +
                                   "' || exit 9\n"
                                   "COMP_WORDS=(" +
                                   array + ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
                                   "\n" + p.function + "\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
        const RunResult r = ChildProcess("bash", {"--norc", "--noprofile", "-c", script},
                                         ChildOptions().SearchPath().Cwd(dir_.path()))
                                .Finish();
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> offered;
        for (const std::string& line : LinesOf(r.out)) {
            if (!line.empty()) {
                offered.push_back(line);
            }
        }
        return offered;
    }

    // What fish offers for a command line (complete -C), each candidate without its
    // description; empty when fish is not installed.
    std::vector<std::string> Fish(const Program& p, const std::string& line) {
        const std::string script = "source '" + dir_.path() + "/fish/" + p.name +
                                   ".fish'; or exit 9; complete -C '" + line + "'";
        const RunResult r = ChildProcess("fish", {"--no-config", "-c", script},
                                         ChildOptions().SearchPath().Cwd(dir_.path()))
                                .Finish();
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> offered;
        for (const std::string& l : LinesOf(r.out)) {
            offered.push_back(l.substr(0, l.find('\t')));
        }
        return offered;
    }

    // What an interactive zsh lists for each line after a tab: the first word of each row of
    // its list ("--port     -p  -- the serial device..." gives --port and -p).
    std::vector<Names> Zsh(const std::vector<std::string>& lines) {
        const std::string driver = dir_.Write("drive.zsh", std::string_view(R"(
zmodload zsh/zpty || exit 9
dir=$1; shift
zpty z zsh -f -i
zpty -w z "stty rows 300 cols 250; fpath=($dir \$fpath); autoload -U compinit; compinit -u -D; LISTMAX=100000; PS1='zle-ready> '"
# A word the shell prints only once it has run the line, then its prompt: the line editor
# is reading keys again, so a tab completes rather than being taken as it stands.
zpty -w z 'echo READY$((1+1))'
zpty -r z out '*READY2*zle-ready> '
for line in "$@"; do
    zpty -w -n z "$line"$'\t'
    zpty -w -n z $'\C-e\C-u'
    zpty -w z 'echo END$((1+1))'
    zpty -r z out '*END2*zle-ready> '
    print -r -- "=== $line"
    print -r -- "$out"
done
zpty -d z
)"));
        std::vector<std::string> args = {"-f", driver, dir_.path() + "/zsh"};
        args.insert(args.end(), lines.begin(), lines.end());
        const RunResult r = ChildProcess("zsh", args, ChildOptions().SearchPath()).Finish(30000);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // A row names what it offers before " -- " and its description: several names when
        // they share the description.
        static const std::regex escape("\x1b\\[[0-9;?]*[A-Za-z]");
        static const std::regex row(R"(^((?:-?-?[a-z][a-z0-9-]* +)+)--( |$))");
        static const std::regex name(R"(-?-?[a-z][a-z0-9-]*)");
        std::vector<Names> offered;
        for (std::string line : LinesOf(r.out)) {
            std::erase(line, '\r');
            line = std::regex_replace(line, escape, "");
            if (line.rfind("=== ", 0) == 0) {
                offered.emplace_back();
                continue;
            }
            std::smatch m;
            if (!offered.empty() && std::regex_search(line, m, row)) {
                const Names names = Matches(m[1], name, 0);
                offered.back().insert(names.begin(), names.end());
            }
        }
        return offered;
    }

    static bool Have(const char* shell) {
        return ChildProcess(shell, {"-c", "exit 0"}, ChildOptions().SearchPath().DiscardOutput())
                   .Finish()
                   .exit_code == 0;
    }

    testing_support::ScratchDir dir_;
};

Names Set(const std::vector<std::string>& v) {
    return Names(v.begin(), v.end());
}

TEST_F(Completions, BashOffersWhatTheHelpLists) {
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.name);
        const Help help = HelpOf(p);
        EXPECT_EQ(Set(Bash(p, {p.name, "-"})), help.options);
        if (help.commands.empty()) {
            continue;
        }
        EXPECT_EQ(Set(Bash(p, {p.name, ""})), help.commands);
        for (const auto& [first, second] : help.second) {
            EXPECT_EQ(Set(Bash(p, {p.name, first, ""})), second) << first;
        }
    }
}

// The words between: option values are skipped, "=" forms are split as bash splits them, and
// each operand completes to what it names.
TEST_F(Completions, BashFollowsTheWordsBefore) {
    const Program& cli = kPrograms[0];
    dir_.Write("update.ftl", std::string_view("x\n"));
    dir_.Write("fw.zfw", std::string_view("x"));
    const std::vector<std::string> commands = Bash(cli, {"orvel-cli", ""});
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> offered;
    };
    const Case cases[] = {
        {{"orvel-cli", "--port", "COM2", ""}, commands},
        {{"orvel-cli", "-p", "COM2", "--yes", ""}, commands},
        {{"orvel-cli", "--port", "=", "COM2", ""}, commands},
        {{"orvel-cli", "--port", "=", "COM2", "outstation", "w"}, {"write-firmware"}},
        {{"orvel-cli", "write-software", "upd"}, {"update.ftl"}},
        {{"orvel-cli", "--json", "outstation", "write-firmware", "fw"}, {"fw.zfw"}},
        {{"orvel-cli", "--trace", "upd"}, {"update.ftl"}},
        {{"orvel-cli", "--trace", "=", "upd"}, {"update.ftl"}},
        {{"orvel-cli", "list", ""}, {}},
        {{"orvel-cli", "write-software", "update.ftl", ""}, {}},
        // After "--" a word that starts with '-' is an operand, and no command does.
        {{"orvel-cli", "--", "-"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(Bash(cli, c.words), c.offered);
    }
}

TEST_F(Completions, FishOffersWhatTheHelpLists) {
    if (!Have("fish")) {
        GTEST_SKIP() << "fish is not installed";
    }
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.name);
        const Help help = HelpOf(p);
        const Names longs = Set(Fish(p, std::string(p.name) + " --"));
        Names help_longs;
        for (const std::string& o : help.options) {
            if (o.rfind("--", 0) == 0) {
                help_longs.insert(o);
            }
        }
        EXPECT_EQ(longs, help_longs);
        if (help.commands.empty()) {
            continue;
        }
        EXPECT_EQ(Set(Fish(p, std::string(p.name) + " ")), help.commands);
        EXPECT_EQ(Set(Fish(p, std::string(p.name) + " -p COM2 --json outstation ")),
                  help.second.at("outstation"));
    }
    dir_.Write("update.ftl", std::string_view("x\n"));
    EXPECT_EQ(Fish(kPrograms[0], "orvel-cli --port=COM2 write-software upd"),
              std::vector<std::string>{"update.ftl"});
    EXPECT_EQ(Fish(kPrograms[0], "orvel-cli list "), std::vector<std::string>{});
}

// zsh completes only in an interactive shell: one runs on a pseudo-terminal (zsh/zpty), is
// given each line with a tab, and what it lists is compared with the help.
TEST_F(Completions, ZshOffersWhatTheHelpLists) {
    if (!Have("zsh")) {
        GTEST_SKIP() << "zsh is not installed";
    }
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.name);
        const std::string file = dir_.path() + "/zsh/_" + p.name;
        const RunResult syntax =
            ChildProcess("zsh", {"-n", file}, ChildOptions().SearchPath()).Finish();
        EXPECT_EQ(syntax.exit_code, 0) << syntax.err;
        EXPECT_EQ(ReadFile(file).rfind(std::string("#compdef ") + p.name + "\n", 0), 0u);

        const Help help = HelpOf(p);
        std::vector<std::string> lines = {std::string(p.name) + " -"};
        if (!help.commands.empty()) {
            lines.push_back(std::string(p.name) + " ");
            lines.push_back(std::string(p.name) + " --json outstation ");
        }
        const std::vector<Names> offered = Zsh(lines);
        ASSERT_EQ(offered.size(), lines.size());
        EXPECT_EQ(offered[0], help.options);
        if (!help.commands.empty()) {
            EXPECT_EQ(offered[1], help.commands);
            EXPECT_EQ(offered[2], help.second.at("outstation"));
        }
    }
}

}  // namespace
