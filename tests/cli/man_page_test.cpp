// The manual pages against the programs' own usage texts, so that neither drifts from the
// other: each option and command that --help lists has an entry in the manual page's OPTIONS
// or COMMANDS, and each entry there names one that --help lists.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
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

// A usage text lists its commands under "Commands:", each at the start of a line indented by
// two blanks: its words up to the first operand (upper case), bracket or wider gap. The
// section ends at the next heading, a line that starts in the first column.
Listed FromUsage(const std::string& usage) {
    static const std::regex command(R"(^  ([a-z][a-z-]*(?: [a-z][a-z-]*)*)(?:  | [A-Z\[]|$))");
    Listed listed{OptionsIn(usage), {}};
    std::istringstream lines(usage);
    bool in_commands = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != ' ') {
            in_commands = line == "Commands:";
            continue;
        }
        std::smatch m;
        if (in_commands && std::regex_search(line, m, command)) {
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

namespace {

// The numbers that head the rows of a usage text's "Exit status:" section.
std::set<int> StatusesOfUsage(const std::string& usage) {
    std::set<int> statuses;
    const std::size_t at = usage.find("\nExit status:\n");
    if (at == std::string::npos) {
        return statuses;
    }
    static const std::regex row(R"(^  ([0-9]+) )");
    std::istringstream lines(usage.substr(at + 14));
    for (std::string line; std::getline(lines, line) && !line.empty();) {
        std::smatch m;
        if (std::regex_search(line, m, row)) {
            statuses.insert(std::stoi(m[1]));
        }
    }
    return statuses;
}

// The entries of a manual page's EXIT STATUS: "*N*" lines.
std::set<int> StatusesOfManPage(const std::string& scd) {
    std::set<int> statuses;
    static const std::regex entry(R"(^\*([0-9]+)\*$)");
    const std::size_t at = scd.find("\n# EXIT STATUS\n");
    if (at == std::string::npos) {
        return statuses;
    }
    std::istringstream lines(scd.substr(at + 15));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("# ", 0) == 0) {
            break;
        }
        std::smatch m;
        if (std::regex_search(line, m, entry)) {
            statuses.insert(std::stoi(m[1]));
        }
    }
    return statuses;
}

const Program kCommandLines[] = {
    {ORVEL_CLI_PATH, "orvel-cli.1.scd"},
    {ORVEL_BASESIM_PATH, "orvel-basesim.1.scd"},
    {ORVEL_OUTSIM_PATH, "orvel-outsim.1.scd"},
};

}  // namespace

// Each status --help names has its entry in the manual page, and no other; the JSON
// document's error statuses are the failures among them.
TEST(ManPages, ExitStatusesAgreeWithTheUsageAndTheSchema) {
    for (const Program& p : kCommandLines) {
        SCOPED_TRACE(p.page);
        const testing_support::RunResult r =
            testing_support::ChildProcess(p.path, {"--help"}).Finish(30000);
        const std::set<int> usage = StatusesOfUsage(r.out);
        EXPECT_GE(usage.size(), 3u) << r.out;
        EXPECT_EQ(StatusesOfManPage(ReadFile(std::string(ORVEL_MAN_DIR "/") + p.page)), usage);
    }
    const std::set<int> usage = StatusesOfUsage(testing_support::RunCli({"--help"}).out);
    const nlohmann::json schema = nlohmann::json::parse(ReadFile(ORVEL_SCHEMA));
    std::set<int> failures;
    for (const nlohmann::json& kind : schema["$defs"]["error"]["oneOf"]) {
        const nlohmann::json& status = kind["properties"]["status"];
        if (status.contains("const")) {
            failures.insert(status["const"].get<int>());
        } else {
            // The signals' range holds SIGINT's status, which stands for it in the usage.
            EXPECT_LE(status["minimum"].get<int>(), 130);
            EXPECT_GE(status["maximum"].get<int>(), 130);
            failures.insert(130);
        }
    }
    std::set<int> usage_failures = usage;
    usage_failures.erase(0);
    EXPECT_EQ(failures, usage_failures);
}

// The usage fits a terminal of 80 columns.
TEST(ManPages, UsagesFitEightyColumns) {
    for (const Program& p : kCommandLines) {
        SCOPED_TRACE(p.page);
        const testing_support::RunResult r =
            testing_support::ChildProcess(p.path, {"--help"}).Finish(30000);
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LE(line.size(), 80u) << line;
        }
    }
}
