// The two roads that switch the trace on, end to end: orvel-cli --trace against the
// simulators (the program's own recorder for the Base Station, the link library's for the
// Out Station) and decode-trace turning the file into the dialogue; then a program that
// loads only libvexcom.so, switched on by the environment alone.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "link/vexcom.h"  // types only: the library is loaded with dlopen
#include "tests/support/pty_pair.h"
#include "tests/support/run_cli.h"
#include "tests/support/scratch_dir.h"
#include "tests/trace/text_lines.h"
#include "trace/wire_trace.h"

using testing_support::ChildProcess;
using testing_support::PtyPair;
using testing_support::ReadFile;
using testing_support::RunCli;
using testing_support::RunResult;
using testing_support::ScratchDir;

namespace {

// Each wanted text appears in the decoded listing, in this order.
void ExpectInOrder(const std::string& listing, const std::vector<std::string>& wanted) {
    std::size_t at = 0;
    for (const std::string& w : wanted) {
        const std::size_t found = listing.find(w, at);
        ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << w << "\n"
                                            << listing;
        at = found + w.size();
    }
}

class TraceCliTest : public ::testing::Test {
  protected:
    std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
    ScratchDir dir_;
};

}  // namespace

TEST_F(TraceCliTest, BaseStationListingIsRecordedAndDecodesToTheDialogue) {
    std::filesystem::create_directories(Path("serve"));
    std::ofstream(Path("serve/alpha.txt")) << std::string(100, 'a');
    std::ofstream(Path("serve/beta.bin")) << std::string(1000, 'b');
    ChildProcess sim(ORVEL_BASESIM_PATH, {"--serve", Path("serve"), "--store", dir_.path()});
    const std::string device = sim.Device(10000);
    ASSERT_FALSE(device.empty()) << sim.err();

    const std::string trace = Path("list.trace");
    const RunResult list = RunCli({"--port", device, "--trace", trace, "list"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.out, "0\t100\talpha.txt\n1\t1000\tbeta.bin\n");
    EXPECT_EQ(list.err, "") << "nothing was lost and the file was written";

    const RunResult decoded = RunCli({"decode-trace", trace});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    EXPECT_EQ(decoded.err, "");
    const std::string dev = " " + serial::wire_trace::EncodeDevice(device) + " ";
    ExpectInOrder(decoded.out, {
                                   dev + "open ok",
                                   dev + "settings 115200 8N1 dtr=0 rts=0",
                                   dev + "purge input",
                                   dev + "tx CMD_LIST_FILES (44 'D')",
                                   dev + "tx ACK (40 '@')",
                                   dev + "rx file count 2",
                                   dev + "rx size record of file 0: 100 bytes",
                                   dev + "rx name record of file 0: \"alpha.txt\"",
                                   dev + "rx size record of file 1: 1000 bytes",
                                   dev + "rx name record of file 1: \"beta.bin\"",
                                   dev + "close",
                               });
    for (const char* trouble : {"incomplete", "not a", "did not ask", "only "}) {
        EXPECT_EQ(decoded.out.find(trouble), std::string::npos) << trouble;
    }

    // A second run replaces the file rather than adding to it.
    ASSERT_EQ(RunCli({"--port", device, "--trace", trace, "list"}).exit_code, 0);
    const std::vector<std::string> lines = Lines(ReadFile(trace));
    std::size_t opens = 0;
    for (const std::string& l : lines) {
        opens += l.find(" open ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(opens, 1u);
}

// The Out Station is reached through libvexcom.so, whose recorder is its own: --trace
// reaches it through the environment and its lines land in the same file.
TEST_F(TraceCliTest, OutStationVersionReadIsRecordedByTheLinkLibrary) {
    ChildProcess sim(ORVEL_OUTSIM_PATH, {"--quiet"});
    const std::string device = sim.Device(10000);
    ASSERT_FALSE(device.empty()) << sim.err();
    const std::string trace = Path("out.trace");
    const RunResult read =
        RunCli({"--port", device, "--trace", trace, "outstation", "read-versions"});
    ASSERT_EQ(read.exit_code, 0) << read.err;

    const RunResult decoded = RunCli({"decode-trace", trace});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    const std::string dev = " " + serial::wire_trace::EncodeDevice(device) + " ";
    ExpectInOrder(decoded.out, {
                                   dev + "open ok",
                                   dev + "settings 57600 8N1 dtr=1 rts=1",
                                   dev + "tx frame RESET #31, length 2, checksum ok",
                                   // Nothing goes out before the RESET is answered.
                                   dev + "rx frame ACK #31, length 2, checksum ok",
                                   "(version request)",
                                   "(version reply: ",
                                   "(start routing to the DSP)",
                                   dev + "tx boot loader: read version (@lv)",
                                   dev + "rx boot loader: version text ",
                                   dev + "close",
                               });
}

// A trace that cannot be created is said at once, before the command runs, with the port's
// status: a fault report without its trace is no use. A trace that cannot be read is a
// refused file.
TEST_F(TraceCliTest, TraceProblemsAreSaidBeforeTheCommandRuns) {
    const RunResult r =
        RunCli({"--trace", Path("no/such/folder/t.trace"), "validate", Path("missing.zfw")});
    EXPECT_EQ(r.exit_code, 3) << "the port's status, not the command's own";
    EXPECT_EQ(r.err, "orvel-cli: cannot create the trace " + Path("no/such/folder/t.trace") +
                         ": No such file or directory\n");

    const RunResult missing = RunCli({"decode-trace", Path("absent.trace")});
    EXPECT_EQ(missing.exit_code, 4);
    EXPECT_NE(missing.err.find("absent.trace: No such file or directory"), std::string::npos);

    const RunResult usage = RunCli({"decode-trace"});
    EXPECT_EQ(usage.exit_code, 2);

    std::ofstream(Path("junk.trace")) << "not a trace\n";
    const RunResult junk = RunCli({"decode-trace", Path("junk.trace")});
    EXPECT_EQ(junk.exit_code, 0);
    EXPECT_NE(junk.out.find("line 1: not a trace line"), std::string::npos) << junk.out;
    EXPECT_NE(junk.err.find("1 line of"), std::string::npos) << junk.err;
}

// A program that loads nothing but libvexcom.so: ORVEL_TRACE alone starts the library's
// recorder at its first open, appending, and unloading the library writes out the rest.
TEST(LinkLibraryTrace, TheEnvironmentSwitchesItsRecorderOn) {
    struct Case {
        const char* how;
        bool set_variable;
        bool unload;  // dlclose before leaving; otherwise the process just exits
    };
    const Case cases[] = {
        {"unloaded", true, true},
        {"process exit", true, false},
        {"no variable", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        PtyPair pty;
        ScratchDir dir;
        const std::string path = dir.path() + "/lib.trace";
        std::ofstream(path) << "earlier line\n";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (c.set_variable) {
                ::setenv(serial::wire_trace::kFileVariable, path.c_str(), 1);
            } else {
                ::unsetenv(serial::wire_trace::kFileVariable);
            }
            void* lib = ::dlopen(VEXCOM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
            if (lib == nullptr) {
                ::_exit(3);
            }
            auto open = reinterpret_cast<decltype(&::comm_open_str)>(::dlsym(lib, "comm_open_str"));
            auto put =
                reinterpret_cast<decltype(&::put_raw_string)>(::dlsym(lib, "put_raw_string"));
            auto close = reinterpret_cast<decltype(&::comm_close)>(::dlsym(lib, "comm_close"));
            if (open(pty.slave_path().c_str(), 57600) != 0) {
                ::_exit(4);
            }
            put("AT");
            close();
            if (c.unload) {
                ::dlclose(lib);
                ::_exit(0);
            }
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);

        const std::vector<std::string> lines = Lines(ReadFile(path));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "earlier line");
        if (!c.set_variable) {
            EXPECT_EQ(lines.size(), 1u);
            continue;
        }
        std::vector<std::string> events;
        for (std::size_t i = 2; i < lines.size(); ++i) {
            events.push_back(lines[i].substr(lines[i].find(' ') + 1));
        }
        const std::string dev = serial::wire_trace::EncodeDevice(pty.slave_path());
        // The RESET frame of the open and the raw string each go out in one write, as the
        // library writes them.
        const std::vector<std::string> want = {
            "open " + dev + " ok",
            "settings " + dev + " 57600 8N1 dtr=1 rts=1",
            "tx " + dev + " 4 24 02 bf 41 |$..A|",
            "tx " + dev + " 2 41 54 |AT|",
            "close " + dev,
        };
        EXPECT_EQ(events, want);
    }
}
