// The manual pages against the programs' own usage texts, so that neither drifts from the
// other: each option and command that --help lists has an entry in the manual page's OPTIONS
// or COMMANDS, and each entry there names one that --help lists.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/run_cli.h"
#include "tests/support/scratch_dir.h"

namespace {

using testing_support::ReadFile;
using Names = std::set<std::string>;

struct Listed {
    Names options;
    Names commands;
};

Names OptionsIn(const std::string& text) {
    static const std::regex option(R"((^|[^-\w])(--[a-z][a-z0-9-]*))");
    Names names;
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
        names.insert((*it)[2]);
    }
    return names;
}

// A usage text lists a command at the start of a line indented by two blanks: its words up
// to the first operand (upper case), bracket or wider gap.
Listed FromUsage(const std::string& usage) {
    static const std::regex command(R"(^  ([a-z][a-z-]*(?: [a-z][a-z-]*)*)(?:  | [A-Z\[]|$))");
    Listed listed{OptionsIn(usage), {}};
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, command)) {
            listed.commands.insert(m[1]);
        }
    }
    return listed;
}

// A scdoc page gives each entry of OPTIONS and COMMANDS an unindented head line in bold:
// "*--port* _NAME_", "*outstation write-firmware* _IMAGE_", "*import* _INDEX_ [*--to* ...]".
Listed FromManPage(const std::string& scd) {
    static const std::regex command(R"(^\*([a-z][a-z-]*(?: [a-z][a-z-]*)*)\*)");
    Listed listed;
    std::string section;
    std::istringstream lines(scd);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("# ", 0) == 0) {
            section = line.substr(2);
            continue;
        }
        if ((section != "OPTIONS" && section != "COMMANDS") || line.rfind('*', 0) != 0) {
            continue;
        }
        const Names options = OptionsIn(line);
        listed.options.insert(options.begin(), options.end());
        std::smatch m;
        if (section == "COMMANDS" && std::regex_search(line, m, command)) {
            listed.commands.insert(m[1]);
        }
    }
    return listed;
}

Names Minus(const Names& a, const Names& b) {
    Names rest;
    for (const std::string& n : a) {
        if (b.count(n) == 0) {
            rest.insert(n);
        }
    }
    return rest;
}

struct Program {
    const char* path;
    const char* page;  // below docs/man
};

const Program kPrograms[] = {
    {ORVEL_CLI_PATH, "orvel-cli.1.scd"},
    {ORVEL_BASESIM_PATH, "orvel-basesim.1.scd"},
    {ORVEL_OUTSIM_PATH, "orvel-outsim.1.scd"},
#ifdef ORVEL_WINDOW_PATH
    {ORVEL_WINDOW_PATH, "OrvelUpdater.1.scd"},
#endif
};

}  // namespace

TEST(ManPages, ListTheOptionsAndCommandsOfTheUsage) {
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.page);
        testing_support::ChildProcess program(p.path, {"--help"});
        const testing_support::RunResult r = program.Finish(30000);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The window prints its usage on standard error, the others on standard output.
        const Listed usage = FromUsage(r.out + r.err);
        const std::string scd = ReadFile(std::string(ORVEL_MAN_DIR "/") + p.page);
        ASSERT_FALSE(scd.empty());
        const Listed man = FromManPage(scd);
        EXPECT_FALSE(usage.options.empty());
        EXPECT_EQ(Minus(usage.options, man.options), Names{}) << "no entry in the manual page";
        EXPECT_EQ(Minus(man.options, usage.options), Names{}) << "not in the usage";
        EXPECT_EQ(Minus(usage.commands, man.commands), Names{}) << "no entry in the manual page";
        EXPECT_EQ(Minus(man.commands, usage.commands), Names{}) << "not in the usage";
    }
}

// The command line's usage lists every command it takes; this pins the parse above to it.
TEST(ManPages, CommandLineUsageNamesItsCommands) {
    const Listed usage = FromUsage(testing_support::RunCli({"--help"}).out);
    const Names expected = {"list",
                            "import",
                            "write-software",
                            "write-firmware",
                            "read-versions",
                            "validate",
                            "decode-trace",
                            "ports",
                            "outstation read-versions",
                            "outstation write-firmware"};
    EXPECT_EQ(usage.commands, expected);
}
