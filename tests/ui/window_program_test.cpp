// The window program answers --help and --version before any window system starts, so a shell
// without a display, or a packaging check, can ask them; the text goes to standard output.
#include <gtest/gtest.h>

#include "platform/version.h"
#include "tests/support/child_process.h"

namespace {

testing_support::RunResult RunWithoutDisplay(const std::string& option) {
    // The X platform with no display to reach: a start of the window system would abort.
    testing_support::ChildProcess p(ORVEL_WINDOW_PATH, {option},
                                    testing_support::ChildOptions()
                                        .Env("QT_QPA_PLATFORM=xcb")
                                        .Env("DISPLAY=")
                                        .Env("WAYLAND_DISPLAY="));
    return p.Finish(30000);
}

TEST(WindowProgram, HelpAndVersionNeedNoDisplay) {
    const testing_support::RunResult help = RunWithoutDisplay("--help");
    EXPECT_EQ(help.exit_code, 0) << help.err;
    EXPECT_EQ(help.out.rfind("usage: OrvelUpdater [-p|--port NAME]", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos);
    EXPECT_EQ(help.err, "");

    const testing_support::RunResult version = RunWithoutDisplay("--version");
    EXPECT_EQ(version.exit_code, 0) << version.err;
    EXPECT_EQ(version.out, std::string("OrvelUpdater (TQR/VLX File Transfer Utility) ") +
                               orvel::kProductVersion + "\n");
    EXPECT_EQ(version.err, "");
}

}  // namespace
