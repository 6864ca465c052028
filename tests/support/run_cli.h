// run_cli.h: this build's orvel-cli (ORVEL_CLI_PATH, which the test's target defines) run to
// its end, for the tests of its commands. Header only.
#pragma once

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace testing_support {

inline RunResult RunCli(const std::vector<std::string>& args, const std::string& cwd = "") {
    return ChildProcess(ORVEL_CLI_PATH, args, ChildOptions().Cwd(cwd)).Finish();
}

}  // namespace testing_support
