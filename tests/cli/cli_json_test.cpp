// orvel-cli --json from the real program, against both simulators on pseudo-terminals: each
// command's result fields, the error object with the exit status, the progress lines, and
// decode-trace's events. Every output a test keeps is checked against
// docs/orvel-cli.schema.json by python3-jsonschema (check_json.py) at the test's end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "cli/cli_args.h"
#include "sim/basestation/basesim.h"
#include "sim/outstation/outsim.h"
#include "tests/support/basesim_fixture.h"
#include "tests/support/image_builder.h"
#include "tests/support/run_cli.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using fwtest::Bytes;
using testing_support::ChildProcess;
using testing_support::Pattern;
using testing_support::RunCli;
using testing_support::RunResult;
using Json = nlohmann::json;
using namespace orvel::cli;  // the exit statuses

namespace {

// Runs the schema checker over a folder of outputs; its report, and whether all held.
RunResult CheckFolder(const std::string& dir) {
    // Finish waits for the script and hands back its output and exit status: the tests expect 0
    // when every output holds and 1 when some do not.
    return ChildProcess(ORVEL_PYTHON3, {ORVEL_CHECK_JSON, ORVEL_SCHEMA, dir}).Finish();
}

// Tries the import in the same interpreter that runs the checker, so a copy of jsonschema
// installed for another Python does not count.
bool HaveChecker() {
    return ChildProcess(ORVEL_PYTHON3, {"-c", "import jsonschema"}).Finish().exit_code == 0;
}

constexpr const char* kNoChecker =
    "python3-jsonschema is not installed (scripts/install-deps.sh installs it)";

// The outputs of the runs a test keeps, in a folder of their own: NAME.json is the document,
// NAME.jsonl the lines of standard error.
class Outputs {
  public:
    // The checker goes over the whole folder and its file count is compared with kept_, so nothing
    // but kept outputs may be put here.
    explicit Outputs(const std::string& dir) : dir_(dir) { fs::create_directories(dir); }

    // Names must be unique within a test: a repeated one would overwrite the earlier files while
    // kept_ still counted both. The files are written before parsing, so a broken document reaches
    // the checker too. The check is an EXPECT because gtest's ASSERT macros need a function that
    // returns void; text that does not parse comes back as a null Json.
    Json Keep(const std::string& name, const RunResult& r) {
        std::ofstream(dir_ + "/" + name + ".json") << r.out;
        std::ofstream(dir_ + "/" + name + ".jsonl") << r.err;
        // One for the document and one for standard error, which is written and counted even when
        // it is empty.
        kept_ += 2;
        EXPECT_TRUE(Json::accept(r.out)) << name << ": " << r.out;
        return Json::accept(r.out) ? Json::parse(r.out) : Json();
    }

    // Fails the test with the checker's report when an output breaks the schema.
    void CheckAgainstSchema() const {
        const RunResult check = CheckFolder(dir_);
        EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
        // The count guards against a checker that passes because it looked at too little: after
        // three runs the report has to say "6 files checked, 0 faults".
        EXPECT_NE(check.out.find(std::to_string(kept_) + " files checked, 0 faults"),
                  std::string::npos)
            << check.out;
    }

  private:
    std::string dir_;
    int kept_ = 0;
};

// Standard error's lines, each parsed.
std::vector<Json> Lines(const std::string& err) {
    std::vector<Json> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        // A line that is not JSON fails the test but still takes its place as a null, so the
        // number of entries equals the number of lines.
        EXPECT_TRUE(Json::accept(line)) << line;
        lines.push_back(Json::accept(line) ? Json::parse(line) : Json());
    }
    return lines;
}

// The expected error object in full. Comparing with it is exact, so an error that also carries a
// "reason" does not match and has to be spelled out by the test.
Json Error(int status, const char* kind, const std::string& message) {
    return {{"status", status}, {"kind", kind}, {"message", message}};
}

// Runs the program against a simulator and keeps each document, then lets TearDown check them all
// against the schema at once. A test starts its own simulator, since the options differ, and makes
// its runs through Cli, which adds the Base Station's port, or through Run, which takes the
// arguments as they are.
class CliJson : public testing_support::BaseSimTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(BaseSimTest::SetUp());
        if (!HaveChecker()) {
            // The skip returns from SetUp here, so outputs_ stays null; TearDown relies on that.
            GTEST_SKIP() << kNoChecker;
        }
        work_ = root_ + "/work";
        fs::create_directories(work_);
        // Kept apart from the work folder, where the tests put images, lists and imported files
        // that the checker must not count.
        outputs_ = std::make_unique<Outputs>(root_ + "/outputs");
        ServeTwoFiles();
    }
    void TearDown() override {
        // There is nothing to check when SetUp was skipped, and after a fatal failure the test
        // body ended early, so its outputs are left unchecked.
        if (outputs_ && !HasFatalFailure()) {
            outputs_->CheckAgainstSchema();
        }
        outsim_.reset();
        BaseSimTest::TearDown();
    }

    // orvel-cli --json --port <the Base Station> args..., in the work folder; kept as `name`.
    Json Cli(const std::string& name, std::vector<std::string> args, int status,
             RunResult* result = nullptr) {
        // The options go in front of the command and its operands. Without a running simulator the
        // port falls back to COM1, the parser's own default.
        args.insert(args.begin(), {"--json", "--port", sim_ ? sim_->device_path() : "COM1"});
        return Run(name, args, status, result);
    }
    Json Run(const std::string& name, const std::vector<std::string>& args, int status,
             RunResult* result = nullptr) {
        const RunResult r = RunCli(args, work_);
        // A wrong status is not fatal: the document is still kept and returned, so the checks that
        // follow can show what the program reported.
        EXPECT_EQ(r.exit_code, status) << name << ": " << r.out << r.err;
        if (result != nullptr) {
            *result = r;
        }
        return outputs_->Keep(name, r);
    }
    void StartOutSim(outsim::Options o = {}) {
        // make_unique builds the new simulator before the assignment destroys the old one, so a
        // test that replaces a running simulator resets outsim_ first.
        outsim_ = std::make_unique<outsim::OutStationSim>(std::move(o));
        std::string error;
        ASSERT_TRUE(outsim_->Start(&error)) << error;
    }
    // An Out Station image of n1 and n2 records.
    std::string OutStationImage(int n1, int n2) {
        fwtest::ImageLayout l;
        l.version = "DSP JSON";
        // The layout's counts are set apart from its sections, so they have to agree with the
        // number of records the loops below append. The casts mean that neither count may exceed
        // 65,535.
        l.count1 = static_cast<std::uint16_t>(n1);
        l.count2 = static_cast<std::uint16_t>(n2);
        for (int i = 0; i < n1; ++i) {
            l.section1 = fwtest::Cat({l.section1, fwtest::Record(2, Bytes(30, 1))});
        }
        for (int i = 0; i < n2; ++i) {
            l.section2 = fwtest::Cat({l.section2, fwtest::Record(2, Bytes(30, 2))});
        }
        // The path is fixed, so a second call overwrites the image of the first.
        const std::string path = root_ + "/dsp.zfw";
        Put(path, fwtest::BuildImage(l));
        return path;
    }

    std::string work_;
    std::unique_ptr<Outputs> outputs_;
    std::unique_ptr<outsim::OutStationSim> outsim_;
};

}  // namespace

TEST_F(CliJson, QueriesAndTheDocumentsOfEveryFailure) {
    // The successful queries come first, then failures that need no answer from the Base Station,
    // and last the ones where it falls silent.
    StartSim(ProgramOptions());
    const Json list = Cli("list", {"list"}, kExitOk);
    EXPECT_EQ(list["schema"], 1);
    EXPECT_EQ(list["command"], "list");
    EXPECT_EQ(list["port"], sim_->device_path());
    EXPECT_EQ(list["files"].size(), 2u);
    EXPECT_FALSE(list.contains("error"));
    Cli("read-versions", {"read-versions"}, kExitOk);

    Put(work_ + "/good.zfw", fwtest::SmallImage("JSON FW 2", Bytes(30, 7)));
    const Json valid = Cli("validate", {"validate", "good.zfw"}, kExitOk);
    EXPECT_EQ(valid["version"], "JSON FW 2");
    Put(work_ + "/bad.zfw", Bytes(300, 0));
    const Json invalid = Cli("validate-bad", {"validate", "bad.zfw"}, kExitFile);
    EXPECT_EQ(invalid["error"]["kind"], "file");
    // The reason stands alone at the top level and again inside the error's message, after the
    // heading and a blank line; both have to be the same text.
    EXPECT_EQ(invalid["error"]["message"],
              "Firmware file validation failed.\n\n" + invalid["reason"].get<std::string>());
    Run("ports", {"--json", "ports"}, kExitOk);

    // A mistake, a port and a trace that cannot be had: a document with its cause each time.
    const Json usage = Run("usage", {"--json", "import", "x"}, kExitUsage);
    EXPECT_EQ(usage["command"], "import");
    EXPECT_EQ(usage["error"],
              Error(kExitUsage, "usage", "orvel-cli: invalid INDEX 'x': a number from 0"));
    const Json no_port =
        Run("no-port", {"--json", "--port", root_ + "/no-such-device", "read-versions"}, kExitPort);
    EXPECT_EQ(no_port["error"]["kind"], "port");
    EXPECT_EQ(no_port["error"]["reason"], root_ + "/no-such-device: No such file or directory");
    // The simulator's count of commands is taken before the run. If it is unchanged afterwards,
    // the program gave up on the trace file before it talked to the Base Station.
    const auto commands_before = sim_->counters().commands;
    const Json no_trace = Cli("no-trace", {"--trace", root_ + "/none/t.trace", "list"}, kExitPort);
    EXPECT_EQ(no_trace["error"], Json({{"status", kExitPort},
                                       {"kind", "port"},
                                       {"message", "orvel-cli: cannot create the trace " + root_ +
                                                       "/none/t.trace: No such file or directory"},
                                       {"reason", "No such file or directory"}}));
    EXPECT_EQ(sim_->counters().commands, commands_before) << "the failed trace sent nothing";

    // The Base Station stops answering half-way through a listing.
    basesim::Options o = ProgramOptions();
    o.list_silent_after_records = 1;
    // The running simulator is taken down before its successor starts with the new options;
    // sim_->device_path() is read again on each run, so Cli follows the change.
    sim_.reset();
    StartSim(o);
    const Json cut = Cli("list-cut", {"list"}, kExitEquipment);
    EXPECT_EQ(cut["complete"], false);
    EXPECT_EQ(cut["error"]["kind"], "equipment");
    // The listing breaks off here, so the import cannot tell whether file 7 exists and blames the
    // equipment. With a complete listing, a missing index is kExitFailed instead, as the import
    // test shows.
    const Json other = Cli("import-none", {"import", "7"}, kExitEquipment);
    EXPECT_EQ(other["error"]["status"], kExitEquipment);
}

TEST_F(CliJson, ImportAndTheFirmwareWriteTellTheirResults) {
    StartSim(ProgramOptions());
    RunResult r;
    // Indexes count from 0, so 1 is the second file listed, beta.bin.
    const Json got = Cli("import", {"import", "1", "--to", work_}, kExitOk, &r);
    EXPECT_EQ(got["index"], 1);
    EXPECT_EQ(got["name"], "beta.bin");
    EXPECT_EQ(got["size"], 1000);
    EXPECT_EQ(got["destination"], work_ + "/beta.bin");
    EXPECT_EQ(got["bytes"], 1000);
    // Progress counts the bytes received, to the last one.
    Json last;
    // Lines with other units may be mixed in, so only the last one counted in bytes is kept; it
    // has to reach the file's full size of 1000.
    for (const Json& line : Lines(r.err)) {
        if (line["unit"] == "bytes") {
            last = line;
        }
    }
    EXPECT_EQ(last["done"], 1000) << r.err;
    EXPECT_EQ(last["total"], 1000);

    // The same import again, without --yes: the file already there is not replaced. The document
    // still names the destination, with 0 bytes written.
    const Json kept = Cli("import-exists", {"import", "1", "--to", work_}, kExitFile);
    EXPECT_EQ(kept["destination"], work_ + "/beta.bin");
    EXPECT_EQ(kept["bytes"], 0);
    EXPECT_EQ(kept["error"]["kind"], "file");
    const Json beyond = Cli("import-beyond", {"import", "9"}, kExitFailed);
    EXPECT_EQ(beyond["error"], Error(kExitFailed, "failed",
                                     "orvel-cli: there is no file 9: the Base Station lists 2 "
                                     "files"));

    const Bytes image = fwtest::SmallImage("JSON FW 3", Pattern(60, 9));
    Put(work_ + "/fw.zfw", image);
    const Json fw = Cli("write-firmware", {"write-firmware", "fw.zfw"}, kExitOk, &r);
    EXPECT_EQ(fw["version"], "JSON FW 3");
    EXPECT_EQ(fw["bytes_sent"], image.size());
    EXPECT_EQ(fw["bytes_total"], image.size());
    EXPECT_EQ(fw["final_status"], 0);
    EXPECT_EQ(fw["final_text"], "Firmware updated successfully");
    bool words = false;
    for (const Json& line : Lines(r.err)) {
        // A null total marks a count whose end is not known in advance; one such line among the
        // others is enough.
        words = words || (line["unit"] == "status words" && line["total"].is_null());
    }
    EXPECT_TRUE(words) << "the verification counts the Base Station's progress words: " << r.err;

    basesim::Options o = ProgramOptions();
    // The run ends on the second pair: its 11 comes back as final_status, and the text for it
    // serves both as final_text and as the error's message.
    o.firmware_statuses = {{25, 10}, {11, 10}};
    sim_.reset();
    StartSim(o);
    const Json failed = Cli("write-firmware-failed", {"write-firmware", "fw.zfw"}, kExitEquipment);
    EXPECT_EQ(failed["final_status"], 11);
    EXPECT_EQ(failed["final_text"], "Failed to erase DSP firmware");
    EXPECT_EQ(failed["error"], Error(kExitEquipment, "equipment", "Failed to erase DSP firmware"));
}

// A list whose second file meets a line that drops: each file with its outcome and the bytes
// the Base Station took of it.
TEST_F(CliJson, WriteSoftwareTellsEachFilesOutcome) {
    basesim::Options o = ProgramOptions();
    // The line drops after two blocks: one.exe fits its 40 bytes into the first, the second takes
    // 48 of two.fd's 150 bytes, and three.fd is never begun. That gives the three different
    // outcomes below.
    o.hangup_after_blocks = 2;
    StartSim(o);
    Put(work_ + "/one.exe", Pattern(40, 1));
    Put(work_ + "/two.fd", Pattern(150, 2));
    Put(work_ + "/three.fd", Pattern(10, 3));
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // list before the program reads it.
    std::ofstream(work_ + "/set.ftl") << "one.exe\ntwo.fd\nthree.fd\n";
    const Json doc = Cli("write-software-list", {"write-software", "set.ftl"}, kExitEquipment);
    EXPECT_EQ(doc["list"], true);
    ASSERT_EQ(doc["files"].size(), 3u) << doc.dump(2);
    const Json want = Json::parse(R"([
        {"name": "one.exe", "size": 40, "bytes_sent": 40, "outcome": "sent"},
        {"name": "two.fd", "size": 150, "bytes_sent": 48, "outcome": "failed"},
        {"name": "three.fd", "size": 10, "bytes_sent": 0, "outcome": "not sent"}])");
    for (std::size_t i = 0; i < 3; ++i) {
        Json file = doc["files"][i];
        // As the list names it, in the list's own folder.
        EXPECT_EQ(file["path"], want[i]["name"]);
        // With the path checked and removed, the rest is compared as a whole, so a field too many
        // fails as surely as a wrong value.
        file.erase("path");
        EXPECT_EQ(file, want[i]);
    }

    // A list entry that cannot be read is refused before the port is opened.
    std::ofstream(work_ + "/gap.ftl") << "one.exe\nmissing.fd\n";
    // The port names a device that does not exist, so trying to open it would end in kExitPort;
    // getting kExitFile shows that the list was checked first.
    const Json gap = Run(
        "write-software-gap",
        {"--json", "--port", root_ + "/no-such-device", "write-software", "gap.ftl"}, kExitFile);
    EXPECT_EQ(gap["files"], Json::array());
    EXPECT_NE(gap["error"]["message"].get<std::string>().find("missing.fd"), std::string::npos);
}

TEST_F(CliJson, TheOutStationsFirmwareWriteCountsRecords) {
    StartOutSim();
    const std::string port = outsim_->device_path();
    Run("outstation-read-versions", {"--json", "-p", port, "outstation", "read-versions"}, kExitOk);
    RunResult r;
    const Json doc = Run(
        "outstation-write-firmware",
        {"--json", "-p", port, "outstation", "write-firmware", OutStationImage(3, 2)}, kExitOk, &r);
    // The image holds 3 records in one section and 2 in the other, and the program counts both
    // together: 5.
    EXPECT_EQ(doc["version"], "DSP JSON");
    EXPECT_EQ(doc["records_sent"], 5);
    EXPECT_EQ(doc["records_total"], 5);
    EXPECT_EQ(doc["final_text"], "Firmware updated successfully.");
    std::vector<long> done;
    // Every line on standard error has to be a progress line in records here, so a stray warning
    // would fail the loop.
    for (const Json& line : Lines(r.err)) {
        EXPECT_EQ(line["unit"], "records");
        EXPECT_EQ(line["total"], 5);
        done.push_back(line["done"].get<long>());
    }
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back(), 5) << r.err;

    outsim::Options o;
    o.charger_flag = 0;
    // The new simulator has its own device path, which is why the run below asks for it again and
    // does not use port.
    outsim_.reset();
    StartOutSim(o);
    const Json refused = Run("outstation-no-charger",
                             {"--json", "-p", outsim_->device_path(), "outstation",
                              "write-firmware", OutStationImage(3, 2)},
                             kExitEquipment);
    // The refusal comes before the first record, so nothing is counted as sent, and the
    // equipment's text is also the error's message.
    EXPECT_EQ(refused["records_sent"], 0);
    EXPECT_EQ(refused["error"]["kind"], "equipment");
    EXPECT_EQ(refused["final_text"], refused["error"]["message"]);
}

// A signal in the middle of a dialogue or of a trace that is still being written: the command
// stops at its next step and still ends with its document, what it had so far included, and
// 128 + the signal as its status.
TEST_F(CliJson, AnInterruptedCommandStillEndsWithItsDocument) {
    struct Case {
        const char* name;
        const char* command;
        const char* phase;  // the Base Station holds its answer back before this step
        int occurrence;
        int signal;
        const char* message;
    };
    const Case cases[] = {
        // before the second file's size record: the first file is listed
        {"list-stopped", "list", "list-record", 3, SIGINT,
         "orvel-cli: stopped before the listing was complete."},
        {"read-versions-stopped", "read-versions", "version-status", 2, SIGTERM,
         "orvel-cli: stopped before the versions were read."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        basesim::Options o = ProgramOptions();
        o.fault.kind = simcommon::PhaseFault::Kind::Pause;
        o.fault.phase = c.phase;
        o.fault.occurrence = c.occurrence;
        o.fault.pause_ms = 60'000;  // far longer than the run may take
        sim_.reset();
        StartSim(o);
        // Started directly and not through RunCli, because the test has to act while the program
        // is still running.
        ChildProcess p(ORVEL_CLI_PATH, {"--json", "--port", sim_->device_path(), c.command});
        // The signal may be sent only once the pause has begun. Any earlier, the program could be
        // at another step, and how many files it had listed would depend on timing.
        ASSERT_TRUE(sim_->WaitForLog(
            "fault pause at " + std::string(c.phase) + "#" + std::to_string(c.occurrence), 10'000));
        p.Signal(c.signal);
        // The limit of 20 seconds is well below the 60-second pause, so a program that merely
        // waited the pause out would not finish in time.
        const RunResult r = p.Finish(20'000);
        // With a base of 128, SIGINT, which is 2, gives 130 and SIGTERM, which is 15, gives 143.
        EXPECT_EQ(r.exit_code, kExitSignalBase + c.signal) << r.out << r.err;
        const Json doc = outputs_->Keep(c.name, r);
        EXPECT_EQ(doc["ok"], false);
        EXPECT_EQ(doc["error"], Error(kExitSignalBase + c.signal, "stopped", c.message));
        if (std::string(c.command) == "list") {
            EXPECT_EQ(doc["complete"], false);
            ASSERT_EQ(doc["files"].size(), 1u);
            EXPECT_EQ(doc["files"][0]["name"], "alpha.txt");
        }
    }

    // decode-trace reading a trace that is still being written, through a named pipe.
    sim_.reset();
    StartSim(ProgramOptions());
    const std::string trace = root_ + "/list.trace";
    ASSERT_EQ(RunCli({"--port", sim_->device_path(), "--trace", trace, "list"}).exit_code, 0);
    // The complete decoding of the same trace, against which the interrupted one is compared event
    // by event.
    const Json whole = Run("decode-trace-whole", {"--json", "decode-trace", trace}, kExitOk);
    const std::string fifo = root_ + "/live.trace";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ChildProcess p(ORVEL_CLI_PATH, {"--json", "decode-trace", fifo});
    // The writer's end opens once the program has opened the reader's, after its handler is in.
    int writer = -1;
    for (int i = 0; i < 1000 && writer < 0; ++i) {
        // Opening a pipe for writing without blocking fails as long as nobody reads it, so the
        // loop tries again, for about 10 seconds at most. A blocking open would hang the test if
        // the program never opened its end.
        writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_GE(writer, 0) << "decode-trace never opened the pipe";
    std::string text;
    {
        std::ifstream in(trace);
        std::string line;
        for (int i = 0; i < 6 && std::getline(in, line); ++i) {
            // getline strips the line end, so it is put back; the program gets six complete lines
            // and not a torn one.
            text += line + "\n";
        }
    }
    // The writer stays open after this. Closing it would give the program an end of file, and it
    // would finish normally before the signal came.
    ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The signal is to find the program waiting for more: the lines taken, and asleep.
    const auto waiting = [&] {
        // Two conditions together: FIONREAD reports no unread bytes in the pipe, and the third
        // field of the process's stat file is S, for sleeping. Either alone could hold while the
        // lines are still being handled. Reading the fields with >> relies on a program name
        // without spaces.
        int unread = -1;
        std::ifstream stat("/proc/" + std::to_string(p.pid()) + "/stat");
        std::string pid, name, state;
        stat >> pid >> name >> state;
        return ::ioctl(writer, FIONREAD, &unread) == 0 && unread == 0 && state == "S";
    };
    for (int i = 0; i < 1000 && !waiting(); ++i) {
        p.PumpFor(10);
    }
    ASSERT_TRUE(waiting());
    p.Signal(SIGINT);
    // Only after the program has ended is the writer closed, so the signal alone can have stopped
    // it.
    const RunResult r = p.Finish(20'000);
    ::close(writer);
    EXPECT_EQ(r.exit_code, kExitSignalBase + SIGINT) << r.out << r.err;
    const Json doc = outputs_->Keep("decode-trace-stopped", r);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["error"], Error(kExitSignalBase + SIGINT, "stopped",
                                  "orvel-cli: stopped before the whole trace was decoded."));
    // What had arrived is decoded as it would be from the whole file, but for the last event,
    // which a trace that ends there may leave incomplete.
    ASSERT_GE(doc["events"].size(), 2u);
    // Fewer events than the whole trace gives show that it stopped part-way; the minimum of two
    // leaves the loop below at least one to compare, since it passes over the last.
    ASSERT_LT(doc["events"].size(), whole["events"].size());
    for (std::size_t i = 0; i + 1 < doc["events"].size(); ++i) {
        EXPECT_EQ(doc["events"][i], whole["events"][i]) << i;
    }
}

// decode-trace --json gives the listing's lines as events, the same lines in the same order.
TEST_F(CliJson, DecodeTraceGivesTheListingAsEvents) {
    StartSim(ProgramOptions());
    const std::string trace = root_ + "/list.trace";
    ASSERT_EQ(RunCli({"--port", sim_->device_path(), "--trace", trace, "list"}).exit_code, 0);
    { std::ofstream(trace, std::ios::app) << "not a trace line\n"; }
    const RunResult text = RunCli({"decode-trace", trace});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    RunResult r;
    const Json doc = Run("decode-trace", {"--json", "decode-trace", trace}, kExitOk, &r);
    // Just the line appended above; the recorded trace itself has to decode without any.
    EXPECT_EQ(doc["malformed_lines"], 1);
    std::vector<std::string> listed;
    std::istringstream in(text.out);
    for (std::string line; std::getline(in, line);) {
        listed.push_back(line);
    }
    // One event for each listed line, malformed ones included, is what allows index i to pair them
    // in the loop.
    ASSERT_EQ(doc["events"].size(), listed.size());
    std::set<std::string> kinds;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const Json& e = doc["events"][i];
        kinds.insert(e["event"].get<std::string>());
        if (e["event"] == "malformed") {
            // The search ends with the event's text, so whatever the listing puts after it is not
            // checked.
            EXPECT_NE(listed[i].find("line " + std::to_string(e["line"].get<int>()) +
                                     ": not a trace line (" + e["text"].get<std::string>()),
                      std::string::npos)
                << listed[i];
            continue;
        }
        // "<seconds> <device> <event> <text>" in the listing.
        const std::string tail = e["device"].get<std::string>() + " " +
                                 e["event"].get<std::string>() +
                                 (e["text"] == "" ? "" : " " + e["text"].get<std::string>());
        EXPECT_EQ(listed[i].substr(listed[i].size() - tail.size()), tail);
        char seconds[32];
        const long us = e["time_us"].get<long>();
        // The listing shows microseconds as seconds with six decimals, and the zero padding
        // matters: 1000042 becomes "1.000042", not "1.42".
        std::snprintf(seconds, sizeof seconds, "%ld.%06ld", us / 1000000, us % 1000000);
        EXPECT_NE(listed[i].find(seconds), std::string::npos) << listed[i];
    }
    // Equality with the full set means the recorded listing has to produce each of these kinds, so
    // none of the comparisons above passes for lack of an example.
    EXPECT_EQ(kinds, (std::set<std::string>{"open", "settings", "purge", "tx", "rx", "close",
                                            "malformed"}));
    const std::vector<Json> err = Lines(r.err);
    // A single line on standard error: the warning, with no progress lines beside it.
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0]["type"], "warning");

    const Json missing =
        Run("decode-trace-missing", {"--json", "decode-trace", root_ + "/absent.trace"}, kExitFile);
    // Even when the trace cannot be opened, the document keeps its events field, as an empty
    // array.
    EXPECT_EQ(missing["events"], Json::array());
    EXPECT_EQ(missing["error"]["reason"], "No such file or directory");
}

// The schema is no formality: the checker refuses what it forbids, each fault on its own.
TEST(CliJsonSchema, TheCheckerRefusesWhatTheSchemaForbids) {
    if (!HaveChecker()) {
        GTEST_SKIP() << kNoChecker;
    }
    testing_support::ScratchDir dir;
    struct Case {
        const char* name;
        const char* text;
    };
    // Each text is well-formed JSON that breaks one rule, so it is the schema and not the parser
    // that has to refuse it. The extension tells a document from lines of standard error, as in
    // Outputs.
    const Case broken[] = {
        {"unknown-field.json",
         R"({"schema":1,"command":"list","ok":true,"messages":[],"port":"p","complete":true,)"
         R"("files":[],"extra":1})"},
        {"kind-of-another-status.json", R"({"schema":1,"command":null,"ok":false,"messages":[],)"
                                        R"("error":{"status":3,"kind":"file","message":"m"}})"},
        {"ok-with-error.json",
         R"({"schema":1,"command":"ports","ok":true,"messages":[],"ports":[],)"
         R"("error":{"status":1,"kind":"failed","message":"m"}})"},
        {"result-missing.json",
         R"({"schema":1,"command":"import","ok":true,"messages":[],"port":"p","index":0})"},
        {"outcome-unknown.json",
         R"({"schema":1,"command":"write-software","ok":true,"messages":[],"port":"p",)"
         R"("file":"f","list":false,"files":[{"path":"f","name":"f","size":1,"bytes_sent":1,)"
         R"("outcome":"maybe"}]})"},
        {"progress-without-unit.jsonl", R"({"type":"progress","status":"","done":1,"total":2})"},
    };
    for (const Case& c : broken) {
        dir.Write(c.name, std::string_view(c.text));
    }
    const RunResult r = CheckFolder(dir.path());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // The exit status alone would be 1 even if only one file were refused, so each name has to
    // appear in the report by itself.
    for (const Case& c : broken) {
        EXPECT_NE(r.out.find(std::string(c.name) + ":"), std::string::npos)
            << c.name << " passed:\n"
            << r.out;
    }
}
