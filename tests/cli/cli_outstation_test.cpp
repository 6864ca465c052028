// The real orvel-cli program's outstation commands against the Out Station simulator on a
// pseudo-terminal, with the equipment's own timings: output texts, exit statuses, faults,
// Ctrl-C between records, and the progress line on a terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/cli_args.h"
#include "sim/outstation/outsim.h"
#include "tests/support/image_builder.h"
#include "tests/support/run_cli.h"
#include "tests/support/scratch_dir.h"

using fwtest::Bytes;
using testing_support::ChildOptions;
using testing_support::ChildProcess;
using testing_support::RunCli;
using testing_support::RunResult;
using namespace orvel::cli;  // the exit statuses

namespace {

// Runs the real program as a child process against a simulator that the test starts itself. Cli
// and the counter checks dereference sim_, so a test has to call StartSim first; the tests that
// need no device call RunCli directly and leave sim_ null.
class CliOutStation : public ::testing::Test {
  protected:
    // Stops the simulator while the scratch folder still exists, since TearDown runs before the
    // fixture's members are destroyed.
    void TearDown() override { sim_.reset(); }
    // Can be called again within one test: the assignment destroys the earlier simulator once the
    // new object has been built, and only then is the new one started. The assertion needs a void
    // function, so a failed start is recorded as a test failure and not returned.
    void StartSim(outsim::Options o = {}) {
        sim_ = std::make_unique<outsim::OutStationSim>(std::move(o));
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
    }
    // Writes an image with n1 records in section 1 and n2 in section 2 and returns its path. The
    // header counts and the loops use the same numbers, so counts and records agree. The counts
    // are cast to 16 bits, so keep both within 0 to 65535. The file name is the same for each
    // call.
    std::string Image(int n1, int n2, bool valid = true) {
        fwtest::ImageLayout l;
        l.count1 = static_cast<std::uint16_t>(n1);
        l.count2 = static_cast<std::uint16_t>(n2);
        for (int i = 0; i < n1; ++i)
            l.section1 = fwtest::Cat({l.section1, fwtest::Record(2, Bytes(30, 1))});
        // The fill byte differs from section 1's, so the records of the two sections are not
        // alike.
        for (int i = 0; i < n2; ++i)
            l.section2 = fwtest::Cat({l.section2, fwtest::Record(2, Bytes(30, 2))});
        // An invalid image differs from a valid one in its identifier's byte order alone, which
        // makes the identifier the reason for refusal.
        l.big_endian_magic = !valid;
        return dir_.Write("fw.zfw", fwtest::BuildImage(l));
    }
    // Takes the arguments by value because it puts the port and the command group in front:
    // {"read-versions"} becomes --port <device> outstation read-versions.
    RunResult Cli(std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", sim_->device_path(), "outstation"});
        return RunCli(args);
    }

    testing_support::ScratchDir dir_;
    std::unique_ptr<outsim::OutStationSim> sim_;
};

TEST_F(CliOutStation, ReadVersionsPrintsTwoLines) {
    StartSim();
    const RunResult r = Cli({"read-versions"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Firmware: V1.05.C - OS-MAIN - DSP-4\nBoot Loader: V2.10\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(CliOutStation, ReadVersionsAsJson) {
    StartSim();
    const RunResult j =
        RunCli({"--json", "--port", sim_->device_path(), "outstation", "read-versions"});
    EXPECT_EQ(j.exit_code, 0) << j.err;
    // Checked with ASSERT because parse throws on text that is not JSON.
    ASSERT_TRUE(nlohmann::json::accept(j.out)) << j.out;
    const nlohmann::json doc = nlohmann::json::parse(j.out);
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["firmware"], "V1.05.C - OS-MAIN - DSP-4");
    EXPECT_EQ(doc["boot_loader"], "V2.10");
}

TEST_F(CliOutStation, WriteFirmwareSucceeds) {
    StartSim();
    const RunResult r = Cli({"write-firmware", Image(3, 2)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Firmware updated successfully.\n");
    // The unequal counts tell the sections apart. Image(3, 2) has three records in section 1 and
    // two in section 2, and stage 1 must receive the two: section 2 goes to stage 1 and section 1
    // to stage 2.
    EXPECT_EQ(sim_->StageRecords(1).size(), 2u);
    EXPECT_EQ(sim_->StageRecords(2).size(), 3u);
}

TEST_F(CliOutStation, ABrokenImageNeverReachesThePort) {
    StartSim();
    const RunResult r = Cli({"write-firmware", Image(1, 1, false)});
    EXPECT_EQ(r.exit_code, kExitFile);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Firmware file validation failed.\n\nFile has incorrect identifier.\n");
    // The simulator is listening, so even one frame sent before the file was checked would be
    // counted here.
    EXPECT_EQ(sim_->counters().frames_received, 0u);
}

TEST_F(CliOutStation, FaultsPrintTheirTexts) {
    struct Case {
        const char* name;
        // Changes one setting in otherwise default options, so each case shows a single fault.
        std::function<void(outsim::Options&)> fault;
        const char* command;
        const char* err;
    } cases[] = {
        {"no charger", [](auto& o) { o.charger_flag = 0; }, "write-firmware",
         "No charger connected to system.\nPlease connect charger and try again.\n"},
        {"erase refused", [](auto& o) { o.erase_fails_stage1 = true; }, "write-firmware",
         "Failed to erase program memory.\n"},
        {"short version reply", [](auto& o) { o.version_reply_size = 20; }, "read-versions",
         "Size of reply is not what was expected.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        outsim::Options o;
        c.fault(o);
        // A new simulator for each case keeps one fault from carrying over into the next.
        StartSim(o);
        std::vector<std::string> args{c.command};
        // read-versions takes no file; an extra argument would end in a usage error before the
        // fault could show.
        if (std::string(c.command) == "write-firmware") {
            args.push_back(Image(1, 1));
        }
        const RunResult r = Cli(args);
        EXPECT_EQ(r.exit_code, kExitEquipment);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(CliOutStation, PortThatCannotBeOpened) {
    // A name in the scratch folder that is never created, so the result does not depend on the
    // devices of the machine.
    const std::string missing = dir_.path() + "/no-such-device";
    const RunResult r = RunCli({"--port", missing, "outstation", "read-versions"});
    EXPECT_EQ(r.exit_code, kExitPort);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Unable to open communications port.\n\nCouldn't open device.\n\n" + missing +
                         " does not exist. `orvel-cli ports` lists the serial devices of this "
                         "machine.\n");
}

TEST_F(CliOutStation, UsageErrors) {
    // In order: no command, an unknown command, a missing image file and an argument too many. No
    // simulator runs, so the status has to come from the arguments.
    for (const auto& argv :
         std::vector<std::vector<std::string>>{{"outstation"},
                                               {"outstation", "bogus"},
                                               {"outstation", "write-firmware"},
                                               {"outstation", "read-versions", "extra"}}) {
        SCOPED_TRACE(testing::PrintToString(argv));
        const RunResult r = RunCli(argv);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(CliOutStation, InterruptStopsBetweenRecords) {
    outsim::Options o;
    // Slows the transfer enough to be interrupted: the 400 records at 20 ms each add up to 8 s of
    // delay before the line rate is counted.
    o.pace_baud = 57600;
    o.record_delay_ms = 20;
    StartSim(o);
    ChildProcess p(ORVEL_CLI_PATH, {"--port", sim_->device_path(), "outstation", "write-firmware",
                                    Image(200, 200)});
    // Waiting for the log entry instead of a fixed time puts the signal inside stage 1 on slow and
    // fast machines alike.
    ASSERT_TRUE(sim_->WaitForLog("record 3 stage 1", 20000));
    p.Signal(SIGINT);
    const RunResult r = p.Finish(20000);
    EXPECT_EQ(r.exit_code, kExitSignalBase + SIGINT);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("stopped before it finished"), std::string::npos) << r.err;
    // Fewer than the 200 records of the section shows that the signal cut stage 1 short.
    EXPECT_LT(sim_->StageRecords(1).size(), 200u);
    // The port was given back properly: the line can be opened again at once.
    EXPECT_EQ(Cli({"read-versions"}).exit_code, 0);
}

TEST_F(CliOutStation, InterruptStopsAVersionRead) {
    StartSim();
    ChildProcess p(ORVEL_CLI_PATH, {"--port", sim_->device_path(), "outstation", "read-versions"});
    // The log entry shows that the exchange has begun, so the signal meets a running read and not
    // a program that is still starting.
    ASSERT_TRUE(sim_->WaitForLog("routing on", 20000));
    p.Signal(SIGHUP);
    const RunResult r = p.Finish(20000);
    // A hangup is reported in the same way as Ctrl-C, with its own number added to the base.
    EXPECT_EQ(r.exit_code, kExitSignalBase + SIGHUP);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "orvel-cli: stopped before the versions were read.\n");
}

TEST_F(CliOutStation, ProgressLineOnATerminal) {
    StartSim();
    // Standard error alone becomes a terminal. Standard output stays separate, so the result text
    // can still be compared exactly.
    ChildProcess p(ORVEL_CLI_PATH,
                   {"--port", sim_->device_path(), "outstation", "write-firmware", Image(2, 2)},
                   ChildOptions().StderrTty());
    const RunResult r = p.Finish(30000);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Firmware updated successfully.\n");
    // Looks for a part of the text, because the terminal receives the progress output as well as
    // any message.
    EXPECT_NE(r.err.find("Programming the Out Station"), std::string::npos) << r.err;
}

}  // namespace
