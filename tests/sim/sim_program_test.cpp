// The orvel-basesim program: its first line names the device, it serves, and it ends
// cleanly on SIGTERM; usage errors and --help. orvel-make-samples writes the committed
// sample images.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/version.h"
#include "tests/sim/pc_side.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace simtest {
namespace {

using testing_support::ChildProcess;

// Runs the program as a child process and plays the utility against it. The device path is taken
// from stdout, the link check is exchanged over that device, and SIGTERM then ends the child. With
// --fail-link-check both answer words are 28, which LinkCheckAnswered in the fixture would reject
// because it wants 25 first.
TEST(BasesimProgram, PrintsTheDeviceServesAndStopsOnSigterm) {
    ChildProcess c(ORVEL_BASESIM_PATH, {"--quiet", "--fail-link-check"});
    ASSERT_TRUE(c.started());
    const std::string line = c.FirstLine(5000);
    ASSERT_EQ(line.rfind("DEVICE /dev/", 0), 0u) << line;
    // "DEVICE " is seven characters, so the path that is kept begins at "/dev/".
    const std::string device = line.substr(7);
    {
        // The block ends the life of pc, so the utility's end is gone before the signal is sent.
        PcSide pc(device);
        ASSERT_TRUE(pc.is_open());
        pc.Write(kLinkFrame);
        EXPECT_EQ(pc.ReadWord(), 28u);
        EXPECT_EQ(pc.ReadWord(), 28u);
    }
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(), 0);
    // Compared after Wait, when the child has ended and can write no more.
    EXPECT_EQ(c.out(), line + "\n") << "nothing on stdout after the device line";
}

// --help and --version on stdout; a mistake in two lines on stderr, GNU style.
TEST(BasesimProgram, HelpVersionAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* out;  // what stdout begins with
        const char* err;  // stderr, whole
        int status;
    } cases[] = {
        {{"--help"}, "orvel-basesim: plays the Base Station", "", 0},
        {{"-h"}, "orvel-basesim: plays the Base Station", "", 0},
        {{"--version"},
         "orvel-basesim (TQR/VLX File Transfer Utility) " ORVEL_VERSION_STRING "\n",
         "",
         0},
        {{"--no-such-option"},
         "",
         "orvel-basesim: unrecognized option '--no-such-option'\n"
         "Try 'orvel-basesim --help' for more information.\n",
         2},
        {{"--pace=fast"},
         "",
         "orvel-basesim: invalid argument 'fast' for '--pace'\n"
         "Try 'orvel-basesim --help' for more information.\n",
         2},
        {{"--serve=/nonexistent/folder"}, "", nullptr, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args.front());
        ChildProcess c(ORVEL_BASESIM_PATH, k.args);
        ASSERT_TRUE(c.started());
        const testing_support::RunResult r = c.Finish();
        EXPECT_EQ(r.out.rfind(k.out, 0), 0u) << r.out;
        // An empty prefix matches any output, so a case that expects a silent stdout needs this
        // exact comparison as well.
        if (k.out[0] == '\0') {
            EXPECT_EQ(r.out, "");
        }
        // A null err leaves stderr unchecked. The missing serve folder uses it, so that case fixes
        // the exit status 1 but not the wording.
        if (k.err != nullptr) {
            EXPECT_EQ(r.err, k.err);
        }
        EXPECT_EQ(r.exit_code, k.status);
    }
}

// Each file of a folder by name, with its bytes.
std::map<std::string, std::string> Files(const std::string& dir) {
    // Keyed by bare file name, so listings of two different folders can be compared.
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream f(e.path(), std::ios::binary);
        files[e.path().filename().string()] = {std::istreambuf_iterator<char>(f),
                                               std::istreambuf_iterator<char>()};
    }
    return files;
}

TEST(MakeSamples, WritesExactlyTheCommittedImages) {
    testing_support::ScratchDir dir;
    testing_support::SimProcess p(ORVEL_MAKE_SAMPLES, {dir.path()});
    ASSERT_EQ(p.Wait(), 0) << p.err();
    const auto made = Files(dir.path());
    const auto committed = Files(std::string(ORVEL_SAMPLES_DIR) + "/firmware");
    // Equal sizes, together with finding each committed name below, rule out extra files.
    EXPECT_EQ(made.size(), committed.size());
    for (const auto& [name, bytes] : committed) {
        // Stops here on a missing name, since at() would throw.
        ASSERT_TRUE(made.count(name)) << name;
        // Compared inside EXPECT_TRUE so that a mismatch does not print whole binary images.
        EXPECT_TRUE(made.at(name) == bytes) << name << " differs from what the program writes";
    }
}

}  // namespace
}  // namespace simtest
