// The real orvel-cli program against the Base Station simulator on a pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/cli_args.h"
#include "platform/version.h"
#include "sim/basestation/basesim.h"
#include "tests/support/basesim_fixture.h"
#include "tests/support/image_builder.h"
#include "tests/support/run_cli.h"

namespace fs = std::filesystem;
using fwtest::Bytes;
using testing_support::ChildOptions;
using testing_support::ChildProcess;
using testing_support::Pattern;
using testing_support::RunCli;
using testing_support::RunResult;

namespace {

using Json = nlohmann::json;

// Every line of a --json run's stderr is one JSON object.
std::vector<Json> JsonLines(const std::string& err) {
    // A line that is not JSON fails the test but does not stop the loop, so the lines after it are
    // still checked. It is left out of the result, which then also has fewer entries than the
    // callers count on.
    std::vector<Json> lines;
    std::size_t start = 0;
    while (start < err.size()) {
        const std::size_t end = err.find('\n', start);
        // Without a final newline, end is npos and substr cuts the oversized length to the rest of
        // the text. For "{}\n{}" the first pass gives end 2 and start 3; the second finds no
        // newline, takes the last two characters and sets start to 5, the size, which ends the
        // loop.
        const std::string line = err.substr(start, end - start);
        EXPECT_TRUE(Json::accept(line)) << line;
        if (Json::accept(line)) {
            lines.push_back(Json::parse(line));
        }
        start = end == std::string::npos ? err.size() : end + 1;
    }
    return lines;
}

using namespace orvel::cli;  // the exit statuses

// Builds the same bytes on each call, so a test can compare a stored file with a second call
// instead of keeping a copy. The version text is what validate prints.
Bytes ValidImage() {
    return fwtest::SmallImage("CLI FW 1.5", Bytes(30, 0x11));
}

// Adds a work folder to the simulator fixture and makes it the child's current folder, so files
// that the program writes without --to land where a test can look for them.
class CliSimTest : public testing_support::BaseSimTest {
  protected:
    void SetUp() override {
        // A fatal failure in the base class returns from that function alone. This wrapper stops
        // here too, before root_ is used to build paths.
        ASSERT_NO_FATAL_FAILURE(BaseSimTest::SetUp());
        work_ = root_ + "/work";
        fs::create_directories(work_);
        // The tests below expect these two files in the listing: alpha.txt with 100 bytes at index
        // 0 and beta.bin with 1000 at index 1.
        ServeTwoFiles();
    }

    // orvel-cli --port <simulator> args..., run in the work folder.
    RunResult Cli(std::vector<std::string> args) {
        // Needs a running simulator, because the device path is read from it. The port goes first,
        // so a test's own arguments follow in the order given.
        args.insert(args.begin(), {"--port", sim_->device_path()});
        return RunCli(args, work_);
    }

    std::string work_;
};

}  // namespace

// --help on stdout, at most 80 columns, under the four headings in their order; --version
// with the product version; -h as --help.
TEST(CliProgram, HelpAndVersion) {
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        // A command follows the option and no port is given: help must win over running the
        // command.
        const RunResult help = RunCli({option, "list"});
        EXPECT_EQ(help.exit_code, 0);
        EXPECT_EQ(help.err, "");
        // rfind with position 0 can match at the start alone, so this tests the beginning of the
        // text without searching the rest.
        EXPECT_EQ(help.out.rfind("Usage: orvel-cli [OPTION]... COMMAND [ARG]...\n", 0), 0u);
        std::size_t at = 0;
        for (const char* heading :
             {"\nCommands:\n", "\nOptions:\n", "\nOutput:\n", "\nExit status:\n"}) {
            // Each search starts where the previous heading was found, so a heading in the wrong
            // place counts as missing. After a miss the position stays, and the remaining headings
            // are still checked.
            const std::size_t found = help.out.find(heading, at);
            EXPECT_NE(found, std::string::npos) << heading;
            at = found == std::string::npos ? at : found;
        }
        std::istringstream lines(help.out);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LE(line.size(), 80u) << line;
        }
    }
    const RunResult version = RunCli({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    // The version macro is joined to its neighbours by the compiler, so it has to remain a string
    // literal.
    EXPECT_EQ(version.out, "orvel-cli (TQR/VLX File Transfer Utility) " ORVEL_VERSION_STRING "\n");
    EXPECT_EQ(version.err, "");
}

// A mistake is told in two lines on stderr, in GNU words, with status 2 and nothing on
// stdout; with --json the same mistake is a JSON document on stdout.
TEST(CliProgram, UsageErrorsInTwoLines) {
    struct Case {
        std::vector<std::string> argv;
        const char* mistake;
    };
    // A missing value is worded differently for a long option and for a short one, as GNU programs
    // do. "--port=" is a separate case: the value is there but empty, so it is invalid and not
    // missing. "--to" is a known option given to the wrong command, unlike "--colour", which is
    // unknown.
    const Case cases[] = {
        {{}, "missing command"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"import", "one"}, "invalid INDEX 'one': a number from 0"},
        {{"import"}, "missing INDEX after 'import'"},
        {{"list", "extra"}, "unexpected argument 'extra'"},
        {{"--port"}, "option '--port' requires an argument"},
        {{"list", "-p"}, "option requires an argument -- 'p'"},
        {{"--port=", "list"}, "invalid argument '' for '--port'"},
        {{"--yes=no", "list"}, "option '--yes' doesn't allow an argument"},
        {{"-x", "list"}, "invalid option -- 'x'"},
        {{"--colour", "list"}, "unrecognized option '--colour'"},
        {{"list", "--to", "/tmp"}, "option '--to' belongs to 'import'"},
        {{"outstation"}, "missing command after 'outstation': read-versions or write-firmware"},
        {{"outstation", "erase"}, "unknown command 'outstation erase'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        const RunResult r = RunCli(c.argv);
        EXPECT_EQ(r.exit_code, kExitUsage);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("orvel-cli: ") + c.mistake +
                             "\nTry 'orvel-cli --help' for more information.\n");

        std::vector<std::string> json_argv = c.argv;
        // Put first so that it is read as an option in every case. Behind the lone "--port" it
        // would be taken as the port's name, and the mistake would be gone.
        json_argv.insert(json_argv.begin(), "--json");
        const RunResult j = RunCli(json_argv);
        EXPECT_EQ(j.exit_code, kExitUsage);
        ASSERT_TRUE(Json::accept(j.out)) << j.out;
        const Json doc = Json::parse(j.out);
        EXPECT_EQ(doc["ok"], false);
        EXPECT_EQ(doc["error"]["status"], kExitUsage);
        EXPECT_EQ(doc["error"]["kind"], "usage");
        // The document carries the mistake alone, without the second line that points to --help.
        EXPECT_EQ(doc["error"]["message"], std::string("orvel-cli: ") + c.mistake);
        const std::vector<Json> err = JsonLines(j.err);
        // ASSERT, because the next line reads the first element.
        ASSERT_EQ(err.size(), 1u) << j.err;
        EXPECT_EQ(err[0]["type"], "failure");
    }
}

TEST(CliProgram, ValidateNeedsNoDevice) {
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // string constant.
    char tmpl[] = "/tmp/orvel-cli-v-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const Bytes good = ValidImage();
    Bytes bad_type = good;
    // Changes one byte and keeps the length, so the check gets as far as the record type and does
    // not stop at a short file.
    bad_type[256] = 0x03;
    Bytes short_image = good;
    // Cuts the end off while the header still announces all the records.
    short_image.resize(good.size() - 10);
    struct Case {
        const char* name;
        Bytes image;
        int exit_code;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"good.zfw", good, 0, "CLI FW 1.5\n", ""},
        {"type.zfw", bad_type, kExitFile, "",
         "Firmware file validation failed.\n\nInvalid record type encountered in formware "
         "file.\n"},
        {"short.zfw", short_image, kExitFile, "",
         "Firmware file validation failed.\n\nThe file ends before the records that its header "
         "announces.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream is closed at the end of this statement, so the file is complete on
        // disk before the program opens it.
        std::ofstream(dir + "/" + c.name, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.image.data()),
                   static_cast<std::streamsize>(c.image.size()));
        RunResult r = RunCli({"validate", dir + "/" + c.name});
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // This name was not among the files written above, which gives the message for a file that
    // cannot be opened.
    RunResult missing = RunCli({"validate", dir + "/none.zfw"});
    EXPECT_EQ(missing.exit_code, kExitFile);
    EXPECT_EQ(missing.err, "Firmware file validation failed.\n\nUnable to open file.\n");
    // The checks above are EXPECTs, which do not leave the test early, so the folder is removed
    // even after a mismatch.
    fs::remove_all(dir);
}

TEST(CliProgram, APortThatCannotBeOpenedFails) {
    RunResult r = RunCli({"--port", "/dev/orvel-no-such-port", "list"});
    EXPECT_EQ(r.exit_code, kExitPort);
    EXPECT_EQ(r.out, "");
    // Compares the beginning alone, since more text may follow the port's name.
    EXPECT_EQ(r.err.rfind("Unable to open communications port : /dev/orvel-no-such-port\n", 0), 0u);
}

// The port as -p, glued to -p, after '=' and after the command; $ORVEL_PORT when none is
// given, and --port over it.
TEST_F(CliSimTest, ThePortInEachFormAndFromTheEnvironment) {
    StartSim(ProgramOptions());
    const std::string dev = sim_->device_path();
    // An entry for the child's environment that names a missing device. If the variable won over
    // --port, the last case below would end with kExitPort.
    const std::string nowhere = "ORVEL_PORT=/dev/orvel-no-such-port";
    struct Case {
        std::vector<std::string> args;
        std::string env;  // empty: ORVEL_PORT as the test has it (unset by the suite)
    };
    const Case cases[] = {
        {{"-p", dev, "list"}, ""},       {{"-p" + dev, "list"}, ""},
        {{"--port=" + dev, "list"}, ""}, {{"list", "--port", dev}, ""},
        {{"list"}, "ORVEL_PORT=" + dev}, {{"--port", dev, "list"}, nowhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.env);
        ChildOptions options;
        // A case without an entry of its own gets an empty ORVEL_PORT, so a port set in the
        // environment of the test run cannot stand in for the option under test.
        options.Env(c.env.empty() ? "ORVEL_PORT=" : c.env);
        // Starts the program directly, because Cli would put its own --port in front and hide the
        // form being tested.
        const RunResult r = ChildProcess(ORVEL_CLI_PATH, c.args, options).Finish();
        EXPECT_EQ(r.exit_code, kExitOk) << r.err;
        EXPECT_EQ(r.out, "0\t100\talpha.txt\n1\t1000\tbeta.bin\n");
    }
    // The counterpart of the last case: with no option given, the same entry must now be used, and
    // opening the port fails.
    const RunResult r =
        ChildProcess(ORVEL_CLI_PATH, {"list"}, ChildOptions().Env(nowhere)).Finish();
    EXPECT_EQ(r.exit_code, kExitPort);
    EXPECT_EQ(r.err.rfind("Unable to open communications port : /dev/orvel-no-such-port\n", 0), 0u)
        << r.err;
}

// A --trace file that cannot be created ends the command before it opens the port, with the
// reason and the port's status.
TEST_F(CliSimTest, ATraceThatCannotBeCreatedStopsBeforeAnythingIsSent) {
    StartSim(ProgramOptions());
    // The parent folders do not exist, so creating the file fails with the system's own reason.
    const std::string trace = root_ + "/no/such/folder/t.trace";
    const RunResult r = Cli({"--trace", trace, "list"});
    EXPECT_EQ(r.exit_code, kExitPort);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "orvel-cli: cannot create the trace " + trace + ": No such file or directory\n");
    // Gives bytes that might have been sent time to reach the simulator. Without the pause the
    // counters could be read as zero too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sim_->counters().commands, 0u);
    EXPECT_EQ(sim_->counters().garbage_bytes, 0u);
    // A folder in its place is refused too; a file that can be written is kept for the trace.
    fs::create_directories(root_ + "/folder.trace");
    // The simulator is still running, so the port's status can come from nothing but the trace.
    EXPECT_EQ(Cli({"--trace", root_ + "/folder.trace", "list"}).exit_code, kExitPort);
    const RunResult traced = Cli({"--trace", root_ + "/ok.trace", "list"});
    EXPECT_EQ(traced.exit_code, kExitOk) << traced.err;
    EXPECT_NE(Get(root_ + "/ok.trace").size(), 0u);
}

TEST_F(CliSimTest, ListPrintsIndexSizeAndName) {
    StartSim(ProgramOptions());
    RunResult r = Cli({"list"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // One line per file with index, size and name, separated by tabs. The index starts at 0 and is
    // the number that import takes.
    EXPECT_EQ(r.out, "0\t100\talpha.txt\n1\t1000\tbeta.bin\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(CliSimTest, ImportIntoFoldersAndFilePaths) {
    StartSim(ProgramOptions());
    // The current folder by default, a folder with --to, a file path with --to.
    RunResult here = Cli({"import", "1"});
    EXPECT_EQ(here.exit_code, 0) << here.err;
    EXPECT_EQ(here.out, work_ + "/beta.bin is successfully received\n");
    // The two served files differ in length and pattern, so receiving the wrong one would show
    // here.
    EXPECT_EQ(Get(work_ + "/beta.bin"), Pattern(1000, 2));

    fs::create_directories(root_ + "/in");
    RunResult folder = Cli({"import", "0", "--to", root_ + "/in"});
    EXPECT_EQ(folder.exit_code, 0) << folder.err;
    EXPECT_EQ(folder.out, root_ + "/in/alpha.txt is successfully received\n");
    EXPECT_EQ(Get(root_ + "/in/alpha.txt"), Pattern(100, 1));

    // The last part of this path does not exist but its folder does, so it is taken as the new
    // file's name and the name on the device is dropped.
    RunResult file = Cli({"import", "0", "--to", root_ + "/in/renamed.dat"});
    EXPECT_EQ(file.exit_code, 0) << file.err;
    EXPECT_EQ(file.out, root_ + "/in/renamed.dat is successfully received\n");
    EXPECT_EQ(Get(root_ + "/in/renamed.dat"), Pattern(100, 1));
}

TEST_F(CliSimTest, AnExistingDestinationIsReplacedOnlyWithYes) {
    StartSim(ProgramOptions());
    Put(work_ + "/alpha.txt", {'o', 'l', 'd'});
    // The difference from this value is what counts below, so the check does not rely on the
    // counter starting at zero.
    const auto commands_before = sim_->counters().commands;
    RunResult no = Cli({"import", "0"});
    EXPECT_EQ(no.exit_code, kExitFile);
    EXPECT_EQ(no.out, "");
    EXPECT_NE(no.err.find("alpha.txt exists"), std::string::npos) << no.err;
    EXPECT_EQ(Get(work_ + "/alpha.txt"), (Bytes{'o', 'l', 'd'}));
    // Only the listing ran: nothing was requested.
    EXPECT_EQ(sim_->counters().commands, commands_before + 1);
    EXPECT_EQ(sim_->counters().exports_done, 0u);

    // The same import with --yes, on the file that the refusal left untouched.
    RunResult yes = Cli({"--yes", "import", "0"});
    EXPECT_EQ(yes.exit_code, 0) << yes.err;
    EXPECT_EQ(Get(work_ + "/alpha.txt"), Pattern(100, 1));
}

TEST_F(CliSimTest, ImportFailures) {
    basesim::Options o = ProgramOptions();
    // The extra file follows the two served ones, so it has index 2 and the listing has three
    // entries. Index 3 is then the first one past the end.
    o.extra_files = {{"../escape.txt", "x"}};
    StartSim(o);
    RunResult range = Cli({"import", "3"});
    EXPECT_EQ(range.exit_code, kExitFailed);
    EXPECT_NE(range.err.find("there is no file 3"), std::string::npos) << range.err;

    RunResult hostile = Cli({"import", "2"});
    EXPECT_EQ(hostile.exit_code, kExitFile);
    EXPECT_NE(hostile.err.find("is not a plain file name"), std::string::npos) << hostile.err;
    // The work folder is root_/work, so following "../" from there would have created the file at
    // exactly this path.
    EXPECT_FALSE(fs::exists(root_ + "/escape.txt"));
    EXPECT_EQ(sim_->counters().exports_done, 0u);

    // The folder above the file name is missing. The program refuses and does not create it.
    RunResult nofolder = Cli({"import", "0", "--to", root_ + "/missing/x.txt"});
    EXPECT_EQ(nofolder.exit_code, kExitFile);
    EXPECT_NE(nofolder.err.find("is not an existing folder"), std::string::npos);
    // Nothing but the destination's files were left in the work folder.
    EXPECT_TRUE(fs::is_empty(work_));
}

TEST_F(CliSimTest, WriteSoftwareOneFileAndAList) {
    StartSim(ProgramOptions());
    Put(root_ + "/one.exe", Pattern(500, 3));
    Put(root_ + "/two.fd", Pattern(48, 4));
    // One entry ends in CR LF, a blank line follows and the next entry ends in LF alone. Both
    // endings must work and the blank line must not count as a file. The paths are absolute, so
    // the list does not depend on the current folder.
    std::ofstream(root_ + "/set.ftl") << root_ << "/one.exe\r\n\n" << root_ << "/two.fd\n";

    RunResult one = Cli({"write-software", root_ + "/one.exe"});
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(one.out, "Base Station software update has completed successfully.\n");
    EXPECT_EQ(Get(store_ + "/one.exe"), Pattern(500, 3));

    // Removed so that the check after the list run cannot be met by the copy from the first run.
    fs::remove(store_ + "/one.exe");
    RunResult list = Cli({"write-software", root_ + "/set.ftl"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.err, "");
    EXPECT_FALSE(list.out.empty());
    EXPECT_EQ(Get(store_ + "/one.exe"), Pattern(500, 3));
    EXPECT_EQ(Get(store_ + "/two.fd"), Pattern(48, 4));

    // The file is missing on this machine, so the command ends with the file status and not with
    // that of the equipment.
    RunResult missing = Cli({"write-software", root_ + "/none.exe"});
    EXPECT_EQ(missing.exit_code, kExitFile);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "Unable to open source file.  Software update was not started.\n");
}

TEST_F(CliSimTest, WriteFirmwareThroughToTheFinalStatus) {
    struct Case {
        // The statuses that the simulator reports in turn. The last one decides the outcome.
        std::vector<basesim::StatusStep> statuses;
        int exit_code;
        const char* out;
        const char* err;
    };
    // In the first case 25 comes twice and 0 then reports success. In the second 25 is followed by
    // 23, which gives the charger and battery message; in the third 3 is followed by 11, which
    // gives the erase message. The program therefore has to keep waiting after 25 and 3.
    const Case cases[] = {
        {{{25, 10}, {25, 10}, {0, 10}}, 0, "Firmware updated successfully\n", ""},
        {{{25, 10}, {23, 10}},
         kExitEquipment,
         "",
         "Please make sure that both charger \n and battery are connected to the device\n"},
        {{{3, 10}, {11, 10}}, kExitEquipment, "", "Failed to erase DSP firmware\n"},
    };
    Put(root_ + "/fw.zfw", ValidImage());
    for (const Case& c : cases) {
        basesim::Options o = ProgramOptions();
        o.firmware_statuses = c.statuses;
        StartSim(o);
        RunResult r = Cli({"write-firmware", root_ + "/fw.zfw"});
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // Holds for the failing cases too: the whole image is transferred first, and the failure
        // is reported afterwards.
        EXPECT_EQ(Get(store_ + "/fw.zfw"), ValidImage());
        // Clears away the simulator and the stored file, so the next case cannot pass on what this
        // one left behind.
        sim_.reset();
        fs::remove(store_ + "/fw.zfw");
    }
}

TEST_F(CliSimTest, ABrokenImageNeverReachesThePort) {
    StartSim(ProgramOptions());
    Bytes broken = ValidImage();
    // Flipping all the bits changes the byte whatever its value was, so the checksum is sure to be
    // wrong.
    broken[broken.size() - 1] ^= 0xFF;  // the last record's checksum
    Put(root_ + "/broken.zfw", broken);
    RunResult r = Cli({"write-firmware", root_ + "/broken.zfw"});
    EXPECT_EQ(r.exit_code, kExitFile);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Firmware file validation failed.\n\nChecksum error encountered.\n");
    // Leaves time for stray bytes to arrive before the counters are compared with zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sim_->counters().commands, 0u);
    EXPECT_EQ(sim_->counters().garbage_bytes, 0u);
}

TEST_F(CliSimTest, ReadVersionsPrintsThreeLines) {
    // Three different texts, so two versions in each other's place would be noticed.
    basesim::Options o = ProgramOptions();
    o.boot_version = "B1";
    o.firmware_version = "F2";
    o.software_version = "S3";
    StartSim(o);
    RunResult r = Cli({"read-versions"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Boot Sector: B1\nFirmware: F2\nSoftware: S3\n");

    // The options are read when a simulator starts, so a new status list needs a new simulator.
    sim_.reset();
    o.version_statuses = {{28, 10}};
    StartSim(o);
    RunResult fail = Cli({"read-versions"});
    EXPECT_EQ(fail.exit_code, kExitEquipment);
    EXPECT_EQ(fail.out, "");
    EXPECT_EQ(fail.err, "Failed to retreive firmware version. Please retry again.\n");
}

// A transfer paced to the real line rate, long enough to be interrupted: it stops at the next
// block, and the status says by which signal (128 + its number).
TEST_F(CliSimTest, InterruptStopsTheTransferAtTheNextBlock) {
    // With the usual ten bits on the line for each byte, 100,000 bytes at 115,200 bits per second
    // take about 8.7 s.
    Put(root_ + "/big.exe", Pattern(100'000, 5));  // about 9 s at the line rate
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        basesim::Options o = ProgramOptions();
        o.pace_baud = 115200;
        sim_.reset();
        StartSim(o);
        ChildProcess p(ORVEL_CLI_PATH,
                       {"--port", sim_->device_path(), "write-software", root_ + "/big.exe"});
        // The log entry shows that the transfer has begun. The 500 ms that follow let some blocks
        // pass and still leave most of the file unsent.
        ASSERT_TRUE(sim_->WaitForLog("name", 5000));
        p.PumpFor(500);
        p.Signal(signal);
        RunResult r = p.Finish(20000);
        // SIGINT is 2 and SIGTERM is 15, so the statuses are 130 and 143.
        EXPECT_EQ(r.exit_code, kExitSignalBase + signal);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Software update was not completed because the application was closed.\n");
        // The transfer stopped early: the end block that follows the last acknowledged block
        // leaves the device with no more than the part sent.
        EXPECT_LT(sim_->counters().blocks_received, 100'000u / 48);
    }
}

// Commands that only ask stop at their next read: what was listed stays on stdout, the stop is
// said, and the status tells the signal.
TEST_F(CliSimTest, AnInterruptStopsAListingAtItsNextRead) {
    basesim::Options o = ProgramOptions();
    o.fault.kind = simcommon::PhaseFault::Kind::Pause;
    o.fault.phase = "list-record";
    o.fault.occurrence = 3;  // before the second file's size record
    // Three times as long as Finish waits below, so the program can end in time only if the signal
    // breaks off its read.
    o.fault.pause_ms = 60'000;
    StartSim(o);
    ChildProcess p(ORVEL_CLI_PATH, {"--port", sim_->device_path(), "list"});
    ASSERT_TRUE(sim_->WaitForLog("fault pause at list-record#3", 10'000));
    p.Signal(SIGINT);
    const RunResult r = p.Finish(20'000);
    EXPECT_EQ(r.exit_code, kExitSignalBase + SIGINT);
    // The first file had both its size and its name when the pause began, so it is a complete
    // line.
    EXPECT_EQ(r.out, "0\t100\talpha.txt\n");
    EXPECT_EQ(r.err, "orvel-cli: stopped before the listing was complete.\n");
}

// The first signal asks for a stop at the next block; a second one, while the Base Station
// still holds that block back, ends the program at once: by that signal, with neither a
// partly received file nor harm to the file it was to replace.
TEST_F(CliSimTest, ASecondSignalEndsAnImportAtOnceAndLeavesNoPartialFile) {
    const Bytes kept = {'k', 'e', 'e', 'p'};
    // The second signal may repeat the first or be a different one; both must end the program at
    // once.
    for (int second : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(second);
        basesim::Options o = ProgramOptions();
        o.fault.kind = simcommon::PhaseFault::Kind::Pause;
        o.fault.phase = "export-block";
        o.fault.occurrence = 3;
        o.fault.pause_ms = 5000;
        sim_.reset();
        StartSim(o);
        // Written anew in each round. The command has --yes, so this file would be replaced if the
        // import were allowed to finish.
        Put(work_ + "/beta.bin", kept);
        ChildProcess p(ORVEL_CLI_PATH,
                       {"--port", sim_->device_path(), "--yes", "import", "1", "--to", work_});
        ASSERT_TRUE(sim_->WaitForLog("fault pause at export-block#3", 5000));
        // Past the pause after block 2: the program now waits for block 3.
        p.PumpFor(400);
        p.Signal(SIGINT);
        // Keeps the signals apart. Two pending signals of the same kind merge into one, and the
        // program would then see a single request to stop.
        p.PumpFor(100);
        p.Signal(second);
        const RunResult r = p.Finish(10000);
        // A stop at the next block would exit normally with kExitSignalBase plus the number. Here
        // the signal itself ends the process, which the runner reports as -1.
        EXPECT_EQ(r.exit_code, -1);  // ended by the signal
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(work_)) {
            left.push_back(e.path().filename().string());
        }
        // Compares the whole folder, so a temporary file under any name would also fail the test.
        EXPECT_EQ(left, std::vector<std::string>{"beta.bin"});
        EXPECT_EQ(Get(work_ + "/beta.bin"), kept);
    }
}

TEST_F(CliSimTest, AFailingPortEndsWithAClearMessage) {
    basesim::Options o = ProgramOptions();
    // Real line speed keeps the transfer going for several seconds, so the port is sure to fail in
    // the middle of it.
    o.pace_baud = 115200;
    StartSim(o);
    Put(root_ + "/big.exe", Pattern(100'000, 6));
    ChildProcess p(ORVEL_CLI_PATH,
                   {"--port", sim_->device_path(), "write-software", root_ + "/big.exe"});
    ASSERT_TRUE(sim_->WaitForLog("name", 5000));
    p.PumpFor(500);
    sim_->Stop();  // the line goes down mid-transfer
    RunResult r = p.Finish(20000);
    EXPECT_EQ(r.exit_code, kExitEquipment);
    // The text in the parentheses is not compared, since it depends on how the system reports the
    // lost line.
    EXPECT_EQ(r.err.rfind("The serial port failed (", 0), 0u) << r.err;
}

TEST_F(CliSimTest, ProgressIsDrawnOnlyOnATerminal) {
    basesim::Options o = ProgramOptions();
    o.pace_baud = 115200;
    StartSim(o);
    Put(root_ + "/mid.exe", Pattern(6000, 7));  // about half a second
    // The same transfer runs twice, and the kind of standard error is the one thing that changes.
    for (bool tty : {true, false}) {
        SCOPED_TRACE(tty);
        ChildProcess p(ORVEL_CLI_PATH,
                       {"--port", sim_->device_path(), "write-software", root_ + "/mid.exe"},
                       ChildOptions().StderrTty(tty));
        RunResult r = p.Finish(20000);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "Base Station software update has completed successfully.\n");
        if (tty) {
            // The carriage return takes the cursor back to the start of the line, so each update
            // overwrites the one before.
            EXPECT_NE(r.err.find("\rTransferring "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("% complete... ["), std::string::npos);
            EXPECT_NE(r.err.find(" KB/s"), std::string::npos);
        } else {
            // Without a terminal a successful run must leave standard error empty, so that scripts
            // can treat text there as a message.
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST_F(CliSimTest, AListingThatFailsHalfWayStillShowsWhatArrived) {
    basesim::Options o = ProgramOptions();
    o.list_silent_after_records = 3;  // size and name of the first file, size of the second
    StartSim(o);
    // One text for the plain output, the document and the standard error line, so the three cannot
    // drift apart.
    const char* kFailure =
        "A serial communications error has occurred while receiving import file name details.";

    RunResult plain = Cli({"list"});
    EXPECT_EQ(plain.exit_code, kExitEquipment);
    // The second file's size arrived but its name did not, so it is left out instead of being
    // shown half filled.
    EXPECT_EQ(plain.out, "0\t100\talpha.txt\n");
    EXPECT_EQ(plain.err, std::string(kFailure) + "\n");

    RunResult json = Cli({"--json", "list"});
    EXPECT_EQ(json.exit_code, kExitEquipment);
    ASSERT_TRUE(Json::accept(json.out)) << json.out;
    const Json doc = Json::parse(json.out);
    EXPECT_EQ(doc["ok"], false);
    // Compares the whole object, so an additional member in the error would fail the test as well.
    EXPECT_EQ(doc["error"],
              Json({{"status", kExitEquipment}, {"kind", "equipment"}, {"message", kFailure}}));
    // Tells a reader of the document that the list below is cut short, which the files alone do
    // not show.
    EXPECT_EQ(doc["complete"], false);
    EXPECT_EQ(doc["files"], Json::parse(R"([{"index":0,"size":100,"name":"alpha.txt"}])"));
    const std::vector<Json> err = JsonLines(json.err);
    ASSERT_EQ(err.size(), 1u) << json.err;
    EXPECT_EQ(err[0], Json({{"type", "failure"}, {"message", kFailure}}));
}

TEST_F(CliSimTest, JsonDocumentsOfTheQueryCommands) {
    basesim::Options o = ProgramOptions();
    // A name that needs escaping, and one byte that is not UTF-8 on its own (Latin-1 e-acute
    // is widened, so the document stays valid).
    o.extra_files = {{"quote\"back\\slash\ttab", "x"}, {"caf\xe9", "y"}};
    StartSim(o);

    RunResult list = Cli({"--json", "list"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    ASSERT_TRUE(Json::accept(list.out)) << list.out;
    const Json files = Json::parse(list.out)["files"];
    // ASSERT, because the checks below read elements up to index 3.
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[1], Json::parse(R"({"index":1,"size":1000,"name":"beta.bin"})"));
    EXPECT_EQ(files[2]["name"], "quote\"back\\slash\ttab");
    // The single byte E9 from the device has become the character U+00E9, which takes the two
    // bytes C3 A9 in UTF-8.
    EXPECT_EQ(files[3]["name"], "caf\u00e9");
    EXPECT_EQ(list.err, "");

    RunResult versions = Cli({"--json", "read-versions"});
    EXPECT_EQ(versions.exit_code, 0) << versions.err;
    ASSERT_TRUE(Json::accept(versions.out)) << versions.out;
    const Json v = Json::parse(versions.out);
    EXPECT_EQ(v["ok"], true);
    EXPECT_EQ(v["boot_sector"], "BS-BOOT 1.02");
    EXPECT_EQ(v["firmware"], "BS-FW 3.41");
    EXPECT_EQ(v["software"], "BS-SW 2.70");
    // Progress lines are allowed here but not required, so an empty standard error passes and a
    // failure line does not.
    for (const Json& line : JsonLines(versions.err)) {
        EXPECT_EQ(line["type"], "progress");
    }

    const std::string image = work_ + "/good.zfw";
    Put(image, ValidImage());
    // Runs without a port, since validate reads just the file.
    RunResult valid = RunCli({"--json", "validate", image});
    EXPECT_EQ(valid.exit_code, 0) << valid.err;
    ASSERT_TRUE(Json::accept(valid.out)) << valid.out;
    const Json d = Json::parse(valid.out);
    EXPECT_EQ(d["version"], "CLI FW 1.5");
    // These counts follow from the image that SmallImage builds and change with it.
    EXPECT_EQ(d["section1_records"], 3);
    EXPECT_EQ(d["section2_records"], 1);
}

TEST_F(CliSimTest, JsonProgressAndFailuresGoToStderrAsLines) {
    StartSim(ProgramOptions());
    // Exactly 40 blocks of 48 bytes, 1920 in all, so even the last block is full and each count is
    // a multiple of 48. The name can be given without a folder because the program runs in the
    // work folder.
    Put(work_ + "/APP.BIN", Pattern(48 * 40, 3));
    RunResult sent = Cli({"--json", "write-software", "APP.BIN"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    const std::vector<Json> lines = JsonLines(sent.err);
    ASSERT_FALSE(lines.empty());
    for (const Json& line : lines) {
        EXPECT_EQ(line["type"], "progress");
        EXPECT_LE(line["done"].get<long>(), line["total"].get<long>());
    }
    // The transfer's lines count the bytes the Base Station acknowledged, a block (48) at a
    // time, up to the whole file.
    Json last_bytes;
    for (const Json& line : lines) {
        // Lines that count in another unit are left to the general check above; their totals have
        // nothing to do with the file's size.
        if (line["unit"] == "bytes") {
            EXPECT_EQ(line["total"], 48 * 40);
            EXPECT_EQ(line["done"].get<long>() % 48, 0) << line;
            last_bytes = line;
        }
    }
    // If no line counted bytes, last_bytes is still null and this comparison fails, so the loop
    // cannot pass by finding nothing.
    EXPECT_EQ(last_bytes["done"], 48 * 40) << sent.err;
    const Json doc = Json::parse(sent.out);
    EXPECT_EQ(doc["ok"], true);
    // A single file gives a single message.
    ASSERT_EQ(doc["messages"].size(), 1u);

    // The failure is told twice, as a line on standard error and as the document on standard
    // output; the checks below hold the two to the same message.
    RunResult missing = RunCli({"--json", "--port", "/dev/orvel-no-such-port", "list"});
    EXPECT_EQ(missing.exit_code, kExitPort);
    const std::vector<Json> err = JsonLines(missing.err);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0]["type"], "failure");
    EXPECT_EQ(err[0]["message"].get<std::string>().rfind(
                  "Unable to open communications port : /dev/orvel-no-such-port", 0),
              0u);
    const Json failed = Json::parse(missing.out);
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["error"]["status"], kExitPort);
    EXPECT_EQ(failed["error"]["kind"], "port");
    EXPECT_EQ(failed["error"]["message"], err[0]["message"]);
    // The system's reason has a member of its own, so a script need not cut it out of the message.
    EXPECT_EQ(failed["error"]["reason"], "/dev/orvel-no-such-port: No such file or directory");
}
