// The firmware and version flows against the Base Station simulator on a pseudo-terminal.
#include "basestation/firmware.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "errors/errors.h"
#include "sim/basestation/basesim.h"
#include "tests/support/basesim_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/image_builder.h"
#include "tests/support/pty_pair.h"
#include "tests/support/recording_frontend.h"

namespace fs = std::filesystem;
namespace fw = orvel::firmware;
using fwtest::Bytes;
using orvel::MsgIcon;
using testing_support::RecordingFrontEnd;

namespace {

// Runs the firmware send, its verification and the version dialogue against the simulator and
// compares the recorded front-end calls, messages and stored files. An image from SampleImage is
// written to disk, Chosen validates it into a FirmwareState, WriteFirmware sends it and
// VerifyFirmware then reads the device's verdict. The version dialogue needs no image. Long
// silences are waited out on a fake clock, while a pulled line is imitated by a second thread that
// stops the simulator in real time. The last two tests call the parsing and table functions
// directly.
Bytes SampleImage(std::size_t data_records) {
    fwtest::ImageLayout s;
    s.version = "TEST FW 4.2";
    // The count has 16 bits, so an image of more than 65,535 records would carry a wrapped count;
    // the largest one built here has 2000.
    s.count1 = static_cast<std::uint16_t>(data_records);
    for (std::size_t i = 0; i < data_records; ++i) {
        // The 40 data bytes repeat the record's index cut to 8 bits, so neighbouring records
        // differ: record 1 is filled with 0x01, and so is record 257.
        s.section1 =
            fwtest::Cat({s.section1, fwtest::Record(2, Bytes(40, static_cast<std::uint8_t>(i)))});
    }
    // Must agree with section2, which holds this one record.
    s.count2 = 1;
    s.section2 = fwtest::Record(8, {0, 0, 0});
    return fwtest::BuildImage(s);
}

// Tests take SimOptions, change the fields their case is about and start the simulator with the
// result.
class FirmwareFlowTest : public testing_support::BaseSimTest {
  protected:
    basesim::Options SimOptions() const {
        basesim::Options o;
        o.store_dir = store_;
        o.step_timeout_ms = 400;
        o.resync_quiet_ms = 100;
        // The first number of a pair is the status word. 25 moves the progress bar one step and 0
        // ends the dialogue with success, so this script gives three steps.
        o.firmware_statuses = {{25, 10}, {25, 10}, {25, 10}, {0, 10}};
        // Two steps before the success, which are the two "stepit" calls that
        // ReadVersionsOpensThePortAndFillsTheBoxes expects.
        o.version_statuses = {{25, 10}, {25, 10}, {0, 10}};
        o.boot_version = "B1";
        o.firmware_version = "F2";
        o.software_version = "S3";
        return o;
    }

    // Starts the simulator with o and opens port on it.
    void Connect(orvel::DirectPort& port, basesim::Options o) {
        // The simulator has to run first, since the port is opened on the device path it provides.
        StartSim(std::move(o));
        // A failed ASSERT returns from this helper alone. Callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE so that the test stops too and doesn't go on with a closed port.
        ASSERT_TRUE(port.Open(sim_->device_path())) << port.LastError();
    }

    // Sources go under root_, apart from the simulator's store_, so a file found by Stored has
    // come over the line.
    std::string WriteFile(const std::string& name, const Bytes& bytes) const {
        const std::string p = root_ + "/" + name;
        Put(p, bytes);
        return p;
    }

    // A state holding a validated image, as the browse button leaves it.
    fw::FirmwareState Chosen(const std::string& path) {
        // A front end of its own keeps the calls made while choosing out of the recording that the
        // test checks later.
        RecordingFrontEnd fe;
        fw::FirmwareState state;
        // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
        // value.
        EXPECT_TRUE(fw::ChooseFirmwareImage(fe, state, path).outcome.ok);
        return state;
    }

    Bytes Stored(const std::string& name) const { return Get(store_ + "/" + name); }
};

}  // namespace

TEST_F(FirmwareFlowTest, ChoosingAValidImageKeepsItAndSetsTheRange) {
    const Bytes image = SampleImage(3);
    const std::string path = WriteFile("good.zfw", image);
    RecordingFrontEnd fe;
    fw::FirmwareState state;
    const fw::FirmwareChoice c = fw::ChooseFirmwareImage(fe, state, path);
    EXPECT_TRUE(c.outcome.ok);
    EXPECT_EQ(c.path_box, path);
    EXPECT_EQ(c.version_box, "TEST FW 4.2");
    EXPECT_EQ(state.m_strFirmwarePath, path);
    EXPECT_EQ(state.m_strFirmwareName, "good.zfw");
    // Compares as many bytes as the header holds, so the image must be at least that long.
    EXPECT_TRUE(
        std::equal(state.firmware_header.begin(), state.firmware_header.end(), image.begin()));
    // The upper end is the last byte's offset, not the size.
    EXPECT_EQ(fe.Calls(), (std::vector<std::string>{
                              "pos:0", "range:0.." + std::to_string(image.size() - 1), "step:1"}));
    EXPECT_TRUE(fe.messages.empty());
}

TEST_F(FirmwareFlowTest, ChoosingABrokenImageForgetsThePathButKeepsTheLastGoodOne) {
    const std::string good = WriteFile("good.zfw", SampleImage(1));
    Bytes broken = SampleImage(1);
    // Flipping one bit changes the byte whatever its value was, so the checksum can't match by
    // chance.
    broken[256 + 6 + 40] ^= 1;  // last byte of the first record: its checksum
    const std::string bad = WriteFile("bad.zfw", broken);
    fw::FirmwareState state = Chosen(good);
    const fw::FirmwareHeader kept = state.firmware_header;

    struct Case {
        std::string path;
        std::string reason;
    };
    // The list is built before the first pass, so short.zfw exists by then. Its 300 zero bytes
    // make a file that opens but has no valid identifier, and missing.zfw is never created.
    for (const Case& c :
         {Case{bad, "Checksum error encountered."},
          Case{root_ + "/missing.zfw", "Unable to open file."},
          Case{WriteFile("short.zfw", Bytes(300, 0)), "File has incorrect identifier."}}) {
        SCOPED_TRACE(c.path);
        // The failure of the previous pass cleared the path. Without setting it again, the check
        // for an empty path would pass even if the call left it alone.
        state.m_strFirmwarePath = good;
        RecordingFrontEnd fe;
        const fw::FirmwareChoice choice = fw::ChooseFirmwareImage(fe, state, c.path);
        EXPECT_FALSE(choice.outcome.ok);
        EXPECT_EQ(state.m_strFirmwarePath, "");
        EXPECT_EQ(state.m_strFirmwareName, "good.zfw");
        EXPECT_EQ(state.firmware_header, kept);
        // A refused file puts a single space in both boxes, not an empty string.
        EXPECT_EQ(choice.path_box, " ");
        EXPECT_EQ(choice.version_box, " ");
        ASSERT_EQ(fe.messages.size(), 1u);
        EXPECT_EQ(fe.messages[0].text, "Firmware file validation failed.\n\n" + c.reason);
        EXPECT_EQ(fe.messages[0].caption, "Critical Error");
        EXPECT_EQ(fe.messages[0].icon, MsgIcon::Stop);
        EXPECT_TRUE(fe.Calls("pos").empty());  // the progress bar is left alone
    }
}

// The whole Base Station road: opening, data phase, then the verification's status words.
TEST_F(FirmwareFlowTest, WriteAndVerifyStatusSequences) {
    // The steps field is the number of "stepit" calls expected, one for each 25 before the final
    // status. The erase timeout case sends 25 and then 12, so it steps once; the value 3 is
    // neither progress nor final, so that case steps zero times and still ends on the 0 after it.
    struct Case {
        const char* what;
        std::vector<basesim::StatusStep> statuses;
        const char* text;
        bool ok;
        std::size_t steps;
    };
    const Case cases[] = {
        {"progress then success",
         {{25, 10}, {25, 10}, {25, 10}, {0, 10}},
         "Firmware updated successfully",
         true,
         3},
        {"charger",
         {{23, 10}},
         "Please make sure that both charger \n and battery are connected to the device",
         false,
         0},
        {"a value outside the table is passed over",
         {{3, 10}, {0, 10}},
         "Firmware updated successfully",
         true,
         0},
        {"erase timeout",
         {{25, 10}, {12, 10}},
         "Erase timeout while trying to write DSP firmware",
         false,
         1},
    };
    const Bytes image = SampleImage(4);  // 256 + 4 * 42 + 5 = 429 bytes: 9 blocks
    const std::string path = WriteFile("fw-a.zfw", image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        basesim::Options o = SimOptions();
        o.firmware_statuses = c.statuses;
        // Port and channel are made anew in each pass, because each pass also starts a new
        // simulator.
        orvel::DirectPort port;
        orvel::PortChannel link(port);
        ASSERT_NO_FATAL_FAILURE(Connect(port, o));
        fw::FirmwareState state = Chosen(path);
        RecordingFrontEnd fe;

        // With false the image goes to the Base Station, and no out-station road has to be given.
        fw::WriteFirmwareResult w = fw::WriteFirmware(link, fe, state, false, nullptr);
        // This says only that the data phase went through and the device's verdict can be awaited.
        // The verdict itself comes from VerifyFirmware on the same link, so the test can't go on
        // without it.
        ASSERT_TRUE(w.start_verification);
        EXPECT_TRUE(fe.messages.empty());
        const std::string upper = std::to_string(image.size() - 1);
        EXPECT_EQ(fe.Calls("range").front(), "range:0.." + upper);
        EXPECT_EQ(fe.Calls().back(), "pos:0");
        EXPECT_EQ(fe.Count("disable"), 1u);
        EXPECT_EQ(fe.Count("enable"), 0u);  // stays disabled for the verification
        EXPECT_EQ(Stored("fw-a.zfw"), image);

        // A second recorder starts the verification's messages and step counts from nothing.
        RecordingFrontEnd vfe;
        const fw::VerifyResult v = fw::VerifyFirmware(link, vfe, state);
        EXPECT_EQ(v.end, fw::VerifyEnd::Final);
        EXPECT_EQ(v.outcome.ok, c.ok);
        ASSERT_EQ(vfe.messages.size(), 1u);
        EXPECT_EQ(vfe.messages[0].text, c.text);
        EXPECT_EQ(vfe.messages[0].caption, "");
        EXPECT_EQ(vfe.messages[0].icon, MsgIcon::None);
        EXPECT_EQ(vfe.Count("stepit"), c.steps);
        std::vector<std::string> expected_start = {"status:Verifying firmware udpate...", "pos:1",
                                                   "range:0.." + upper, "step:1"};
        // Kept in a named variable because the ranges below need iterators into one and the same
        // vector.
        std::vector<std::string> calls = vfe.Calls();
        EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4), expected_start);
        // The part of the ending that success and failure share: the status text is emptied, the
        // bar returns to 0 and the controls come back last.
        std::vector<std::string> end = {"status:", "pos:0", "enable"};
        // Success first fills the bar to its upper end, so five calls are compared; a failure
        // shows its message without moving the bar, which makes four.
        if (c.ok) {
            end.insert(end.begin(), {"pos:" + upper, "message:" + std::string(c.text)});
        } else {
            end.insert(end.begin(), "message:" + std::string(c.text));
        }
        // The size is unsigned, so it is cast to a signed type before it is subtracted from an
        // iterator.
        EXPECT_EQ(
            std::vector<std::string>(calls.end() - static_cast<long>(end.size()), calls.end()),
            end);
        // Ends this simulator before the next pass starts one with a different status script.
        sim_.reset();
    }
}

TEST_F(FirmwareFlowTest, VerificationCutsTheRangeTo16Bits) {
    orvel::DirectPort port;
    orvel::PortChannel link(port);
    ASSERT_NO_FATAL_FAILURE(Connect(port, SimOptions()));
    fw::FirmwareState state;
    // The low 16 bits are what remains: 74,565 - 65,536 = 9029. No image has to be chosen, since
    // the set-up takes its range from this field.
    state.progress_upper = 0x12345;  // an image of 74,566 bytes
    RecordingFrontEnd fe;
    fe.abort = true;  // only the set-up is looked at
    fw::VerifyFirmware(link, fe, state);
    EXPECT_EQ(fe.Calls("range"), std::vector<std::string>{"range:0..9029"});  // 0x2345
}

TEST_F(FirmwareFlowTest, NothingHappensWithoutAValidatedImage) {
    orvel::DirectPort port;
    orvel::PortChannel link(port);
    ASSERT_NO_FATAL_FAILURE(Connect(port, SimOptions()));
    fw::FirmwareState state;
    RecordingFrontEnd fe;
    const fw::WriteFirmwareResult w = fw::WriteFirmware(link, fe, state, false, nullptr);
    EXPECT_FALSE(w.start_verification);
    // The return comes before the first front-end call, so not even the controls or the bar are
    // touched, unlike with a closed port.
    EXPECT_TRUE(fe.Calls().empty());
    EXPECT_EQ(sim_->counters().commands, 0u);
}

TEST_F(FirmwareFlowTest, ClosedPortWritesNothingShowsNothingAndEnablesTheControls) {
    // The simulator runs although the port stays closed, so that its command counter can show that
    // nothing was sent.
    StartSim(SimOptions());
    orvel::DirectPort port;  // never opened
    orvel::PortChannel link(port);
    fw::FirmwareState state = Chosen(WriteFile("fw.zfw", SampleImage(1)));
    RecordingFrontEnd fe;
    const fw::WriteFirmwareResult w = fw::WriteFirmware(link, fe, state, false, nullptr);
    EXPECT_FALSE(w.start_verification);
    // No message box appears here; the caller learns of the failure from start_verification alone.
    EXPECT_TRUE(fe.messages.empty());
    EXPECT_EQ(fe.Count("enable"), 1u);
    EXPECT_EQ(fe.Calls().back(), "pos:0");
    EXPECT_EQ(sim_->counters().commands, 0u);
}

TEST_F(FirmwareFlowTest, AnImageThatHasGoneIsReportedBeforeAnythingIsWritten) {
    orvel::DirectPort port;
    orvel::PortChannel link(port);
    ASSERT_NO_FATAL_FAILURE(Connect(port, SimOptions()));
    const std::string path = WriteFile("gone.zfw", SampleImage(1));
    fw::FirmwareState state = Chosen(path);
    // Removed after validation, so the state still names a good image and the failure comes when
    // WriteFirmware opens the file again.
    fs::remove(path);
    RecordingFrontEnd fe;
    EXPECT_FALSE(fw::WriteFirmware(link, fe, state, false, nullptr).start_verification);
    ASSERT_EQ(fe.messages.size(), 1u);
    EXPECT_EQ(fe.messages[0].text, "Unable to open source file.  Firmware update was not started.");
    EXPECT_EQ(fe.messages[0].caption, "File Transfer Failed");
    // The file is opened before the controls are locked, so this road has nothing to unlock.
    EXPECT_EQ(fe.Count("disable"), 0u);
    EXPECT_TRUE(sim_->Log().empty() || sim_->counters().commands == 0u);
}

TEST_F(FirmwareFlowTest, ANameThatDoesNotFitIsRefusedBeforeAnythingIsWritten) {
    orvel::DirectPort port;
    orvel::PortChannel link(port);
    ASSERT_NO_FATAL_FAILURE(Connect(port, SimOptions()));
    const std::string name = std::string(44, 'n') + ".zfw";  // 48 characters
    fw::FirmwareState state = Chosen(WriteFile(name, SampleImage(1)));
    RecordingFrontEnd fe;
    EXPECT_FALSE(fw::WriteFirmware(link, fe, state, false, nullptr).start_verification);
    ASSERT_EQ(fe.messages.size(), 1u);
    // Only the part that tells the user nothing was started is checked, not the whole text.
    EXPECT_NE(fe.messages[0].text.find("Firmware update was not started."), std::string::npos);
    EXPECT_EQ(fe.Count("enable"), 1u);
    // The simulator handles its input apart from this thread. The pause gives a wrongly sent
    // command time to be counted; without it the zero below could simply have been read too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sim_->counters().commands, 0u);
}

TEST_F(FirmwareFlowTest, SendFailuresAndTheirTexts) {
    const std::string path = WriteFile("fw.zfw", SampleImage(4));
    // With silent_after_blocks at 0 the simulator acknowledges no block at all. The second row
    // leaves it at -1 and ends the transfer through the abort flag instead.
    struct Case {
        const char* what;
        int silent_after_blocks;
        bool abort;
        const char* text;
        const char* caption;
    };
    const Case cases[] = {
        {"no acknowledgement", 0, false,
         "Device did not respond as expected.  Firmware update is incomplete and may cause an "
         "unusable operating state.",
         "File Transfer Failed"},
        {"window closed during the transfer", -1, true,
         "Firmware update was not completed because the application was closed.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        basesim::Options o = SimOptions();
        o.silent_after_blocks = c.silent_after_blocks;
        // Silence is all the no-acknowledgement case waits for, so a fake clock serves it.
        testing_support::FakeClock fake;
        // The fake clock is declared before the port, so it outlives the port that uses it. The
        // abort case exchanges real data with the simulator and runs on the default clock.
        orvel::DirectPort port(c.abort ? serial::DefaultClock() : fake);
        orvel::PortChannel link(port);
        ASSERT_NO_FATAL_FAILURE(Connect(port, o));
        fw::FirmwareState state = Chosen(path);
        RecordingFrontEnd fe;
        // Set before the send begins, so the first check for an abort already sees it.
        fe.abort = c.abort;
        const fw::WriteFirmwareResult w = fw::WriteFirmware(link, fe, state, false, nullptr);
        EXPECT_FALSE(w.start_verification);
        ASSERT_EQ(fe.messages.size(), 1u);
        EXPECT_EQ(fe.messages[0].text, c.text);
        EXPECT_EQ(fe.messages[0].caption, c.caption);
        EXPECT_EQ(fe.messages[0].icon, MsgIcon::Exclamation);
        // The controls were locked for the transfer. As no verification follows to release them,
        // the failed send has to do it itself, once.
        EXPECT_EQ(fe.Count("enable"), 1u);
        sim_.reset();
    }
}

TEST_F(FirmwareFlowTest, VerificationGivesUpAfterTheSilenceLimit) {
    testing_support::FakeClock clock;
    orvel::DirectPort port(clock);
    orvel::PortChannel link(port);
    ASSERT_NO_FATAL_FAILURE(Connect(port, SimOptions()));  // idle: it sends nothing unless asked
    fw::FirmwareState state;
    RecordingFrontEnd fe;
    // Both readings come from the fake clock, so the test checks the length of the silence without
    // waiting it out.
    const std::uint64_t start = clock.NowMs();
    const fw::VerifyResult v = fw::VerifyFirmware(link, fe, state);
    const std::uint64_t took = clock.NowMs() - start;
    EXPECT_EQ(v.end, fw::VerifyEnd::Silence);
    EXPECT_FALSE(v.outcome.ok);
    // The lower bound shows that the flow doesn't give up early, the upper one that it stops soon
    // after the limit.
    EXPECT_GE(took, fw::kVerifySilenceLimitMs);
    EXPECT_LT(took, fw::kVerifySilenceLimitMs + 6000);  // at most one more read
    ASSERT_EQ(fe.messages.size(), 1u);
    EXPECT_EQ(fe.messages[0].text, fw::kVerifySilenceText);
    EXPECT_EQ(fe.messages[0].icon, MsgIcon::Exclamation);
    EXPECT_EQ(fe.Calls().back(), "enable");
}

TEST_F(FirmwareFlowTest, ClosingTheWindowEndsTheVerificationWithoutAMessage) {
    testing_support::FakeClock clock;
    orvel::DirectPort port(clock);
    orvel::PortChannel link(port);
    ASSERT_NO_FATAL_FAILURE(Connect(port, SimOptions()));
    fw::FirmwareState state;
    RecordingFrontEnd fe;
    fe.abort_after_checks = 3;  // the window closes while the third read waits
    const std::uint64_t start = clock.NowMs();
    const fw::VerifyResult v = fw::VerifyFirmware(link, fe, state);
    // A separate end value lets the caller tell a closed window from silence. Nothing is shown,
    // but the controls are still enabled as the last call.
    EXPECT_EQ(v.end, fw::VerifyEnd::Aborted);
    EXPECT_TRUE(fe.messages.empty());
    EXPECT_EQ(fe.Calls().back(), "enable");
    // Seen at the next check: three silent reads, not the silence limit.
    EXPECT_LT(clock.NowMs() - start, 3 * 5300u);
}

TEST_F(FirmwareFlowTest, APortThatFailsEndsTheVerificationWithItsReason) {
    orvel::DirectPort port;
    orvel::PortChannel link(port);
    ASSERT_NO_FATAL_FAILURE(Connect(port, SimOptions()));
    fw::FirmwareState state;
    RecordingFrontEnd fe;
    // Runs beside the verification, which blocks this thread. The port keeps its real clock, since
    // the stop also comes in real time.
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sim_->Stop();  // the line goes down, as when the adapter is pulled
    });
    const fw::VerifyResult v = fw::VerifyFirmware(link, fe, state);
    // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole process.
    unplug.join();
    EXPECT_EQ(v.end, fw::VerifyEnd::PortFailed);
    ASSERT_EQ(fe.messages.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the reason in the brackets is left open.
    EXPECT_EQ(fe.messages[0].text.rfind("The serial port failed (", 0), 0u) << fe.messages[0].text;
    EXPECT_EQ(fe.Calls().back(), "enable");
}

TEST_F(FirmwareFlowTest, APortThatFailsDuringTheSendIsReported) {
    basesim::Options o = SimOptions();
    o.pace_baud = 115200;  // about 2 KB/s of blocks: the image takes seconds
    orvel::DirectPort port;
    orvel::PortChannel link(port);
    ASSERT_NO_FATAL_FAILURE(Connect(port, o));
    // The 2000 records carry 80,000 data bytes. At 11,520 bytes/s the line needs about seven
    // seconds for those alone, so a stop after one second falls well inside the data phase.
    fw::FirmwareState state = Chosen(WriteFile("big.zfw", SampleImage(2000)));
    RecordingFrontEnd fe;
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        sim_->Stop();
    });
    const fw::WriteFirmwareResult w = fw::WriteFirmware(link, fe, state, false, nullptr);
    unplug.join();
    EXPECT_FALSE(w.start_verification);
    ASSERT_EQ(fe.messages.size(), 1u);
    EXPECT_EQ(fe.messages[0].text.rfind("The serial port failed (", 0), 0u) << fe.messages[0].text;
    EXPECT_EQ(fe.Count("enable"), 1u);
}

namespace {

// Counts the calls handed over and does nothing else, so a test can tell which of the two was
// reached.
class RecordingRoad : public fw::IOutStationRoad {
  public:
    void WriteFirmwareOutStation() override { ++writes; }
    void ReadVersionsOutStation() override { ++reads; }
    int writes = 0;
    int reads = 0;
};

}  // namespace

TEST_F(FirmwareFlowTest, OutStationSelectedHandsOverToItsRoad) {
    orvel::DirectPort port;
    orvel::PortChannel link(port);
    ASSERT_NO_FATAL_FAILURE(Connect(port, SimOptions()));
    fw::FirmwareState state = Chosen(WriteFile("fw.zfw", SampleImage(1)));
    RecordingFrontEnd fe;
    RecordingRoad road;
    // The out-station road takes over completely: the return value is false because there is no
    // Base Station verification to start, not because something failed.
    EXPECT_FALSE(fw::WriteFirmware(link, fe, state, true, &road).start_verification);
    fw::VersionView view;
    fw::ReadVersions(link, fe, sim_->device_path(), view, true, &road);
    EXPECT_EQ(road.writes, 1);
    EXPECT_EQ(road.reads, 1);
    // Gives the simulator time to count a command that should not have been sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sim_->counters().commands, 0u);
}

// --- The version dialogue -----------------------------------------------------------------

namespace {

// Keeps a copy of the texts at each call, so emptying the boxes and filling them can be told apart
// afterwards.
struct ViewLog {
    std::vector<fw::VersionTexts> shown;
    std::vector<bool> read_button;
};

// The lambdas hold a reference to log, so log must outlive the view. The tests declare it first
// for that reason.
fw::VersionView MakeView(ViewLog& log) {
    fw::VersionView view;
    view.show_boxes = [&log](const fw::VersionTexts& t) { log.shown.push_back(t); };
    view.enable_read = [&log](bool on) { log.read_button.push_back(on); };
    return view;
}

}  // namespace

TEST_F(FirmwareFlowTest, ReadVersionsOpensThePortAndFillsTheBoxes) {
    StartSim(SimOptions());
    orvel::DirectPort port;  // closed: the handler opens it
    orvel::PortChannel link(port);
    RecordingFrontEnd fe;
    ViewLog log;
    fw::VersionView view = MakeView(log);
    const orvel::Outcome out =
        fw::ReadVersions(link, fe, sim_->device_path(), view, false, nullptr);
    EXPECT_TRUE(out.ok);
    // ReadVersions opens a closed port itself from the path it is given and leaves it open.
    // ReadBaseVersions doesn't open it, as ClosedPortFailsSilently shows.
    EXPECT_TRUE(port.m_bPortOpen);
    EXPECT_EQ(view.texts.boot_sector, "B1");
    EXPECT_EQ(view.texts.firmware, "F2");
    EXPECT_EQ(view.texts.software, "S3");
    EXPECT_TRUE(fe.messages.empty());
    // The two "stepit" calls stand for the two 25 statuses of the script. The 0 then fills the bar
    // to 4 before it is cleared.
    EXPECT_EQ(fe.Calls(), (std::vector<std::string>{"pos:0", "range:0..4", "step:1", "pos:0",
                                                    "stepit", "stepit", "pos:4", "pos:0"}));
    // Emptied by the handler, emptied again before the dialogue, then filled.
    ASSERT_EQ(log.shown.size(), 3u);
    EXPECT_EQ(log.shown[1].firmware, "");
    EXPECT_EQ(log.shown[2].firmware, "F2");
    // The button goes off first and ends switched on; the second true repeats the first and
    // changes nothing.
    EXPECT_EQ(log.read_button, (std::vector<bool>{false, true, true}));
}

TEST_F(FirmwareFlowTest, VersionFailureStatuses) {
    struct Case {
        // An unknown value such as 99 ends this dialogue with the general failure text. The
        // verification differs: there a value outside its table is passed over and the wait goes
        // on.
        std::uint32_t status;
        const char* text;
    };
    const Case cases[] = {
        {6, "Handshake failed with DSP"},
        {20, "There was an error in the trans module"},
        {27, "Error getting boot sector version"},
        {28, "Failed to retreive firmware version. Please retry again."},
        {99, "Falied to retreive firmware information."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        basesim::Options o = SimOptions();
        // One progress status comes before the failure, so exactly one "stepit" is expected and
        // the failure is met in the middle of the dialogue.
        o.version_statuses = {{25, 10}, {c.status, 10}};
        orvel::DirectPort port;
        orvel::PortChannel link(port);
        ASSERT_NO_FATAL_FAILURE(Connect(port, o));
        RecordingFrontEnd fe;
        ViewLog log;
        fw::VersionView view = MakeView(log);
        const orvel::Outcome out = fw::ReadBaseVersions(link, fe, sim_->device_path(), view);
        EXPECT_FALSE(out.ok);
        ASSERT_EQ(fe.messages.size(), 1u);
        EXPECT_EQ(fe.messages[0].text, c.text);
        EXPECT_EQ(fe.messages[0].caption, "");
        EXPECT_EQ(fe.messages[0].icon, MsgIcon::None);
        EXPECT_EQ(fe.Count("stepit"), 1u);
        EXPECT_EQ(fe.Calls().back(), "pos:0");
        EXPECT_EQ(view.texts.firmware, "");
        sim_.reset();
    }
}

TEST_F(FirmwareFlowTest, NoStatusWithinFiveSecondsFailsAndLeavesTheBoxesEmpty) {
    basesim::Options o = SimOptions();
    // An empty script makes the simulator send no status at all, so the wait has to run out.
    o.version_statuses = {};
    testing_support::FakeClock clock;
    orvel::DirectPort port(clock);
    orvel::PortChannel link(port);
    ASSERT_NO_FATAL_FAILURE(Connect(port, o));
    RecordingFrontEnd fe;
    ViewLog log;
    fw::VersionView view = MakeView(log);
    const std::uint64_t start = clock.NowMs();
    EXPECT_FALSE(fw::ReadBaseVersions(link, fe, sim_->device_path(), view).ok);
    EXPECT_GE(clock.NowMs() - start, 5000u);
    ASSERT_EQ(fe.messages.size(), 1u);
    EXPECT_EQ(fe.messages[0].text, "Falied to retreive firmware information.");
    // ReadBaseVersions is called directly, so the boxes are emptied once, not twice as through
    // ReadVersions, and they are never filled.
    ASSERT_EQ(log.shown.size(), 1u);
    EXPECT_EQ(log.shown[0].boot_sector, "");
    // A timeout doesn't close the port, so a later attempt can use it again.
    EXPECT_TRUE(port.m_bPortOpen);
}

TEST_F(FirmwareFlowTest, ClosedPortFailsSilently) {
    StartSim(SimOptions());
    orvel::DirectPort port;
    orvel::PortChannel link(port);
    RecordingFrontEnd fe;
    // No callbacks are set, so the flow must also cope with a view that shows nothing.
    fw::VersionView view;
    EXPECT_FALSE(fw::ReadBaseVersions(link, fe, sim_->device_path(), view).ok);
    EXPECT_TRUE(fe.messages.empty());
    // The bar is cleared before the port is looked at; the range is never set.
    EXPECT_EQ(fe.Calls(), std::vector<std::string>{"pos:0"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sim_->counters().commands, 0u);
}

TEST_F(FirmwareFlowTest, AShortVersionBlockShowsWhatArrivedWholeAndFails) {
    basesim::Options o = SimOptions();
    // The firmware field starts at byte 15, so 15 of its bytes arrive, enough for "F2" and its
    // zero. The software field starts at byte 55 and is missed completely.
    o.version_block_bytes = 30;  // boot sector whole, firmware text and its zero, no software
    orvel::DirectPort port;
    orvel::PortChannel link(port);
    ASSERT_NO_FATAL_FAILURE(Connect(port, o));
    RecordingFrontEnd fe;
    fw::VersionView view;
    EXPECT_FALSE(fw::ReadBaseVersions(link, fe, sim_->device_path(), view).ok);
    // Texts that arrived whole are still shown although the call as a whole fails.
    EXPECT_EQ(view.texts.boot_sector, "B1");
    EXPECT_EQ(view.texts.firmware, "F2");
    EXPECT_EQ(view.texts.software, "");
    ASSERT_EQ(fe.messages.size(), 1u);
    EXPECT_EQ(fe.messages[0].text, fw::kVersionsIncompleteText);
}

TEST_F(FirmwareFlowTest, APortThatFailsDuringTheVersionReadIsReported) {
    basesim::Options o = SimOptions();
    // The final status is held back far longer than the 300 ms after which the line goes down, so
    // the failure hits a read that is still waiting.
    o.version_statuses = {{25, 10}, {0, 60'000}};
    orvel::DirectPort port;
    orvel::PortChannel link(port);
    ASSERT_NO_FATAL_FAILURE(Connect(port, o));
    RecordingFrontEnd fe;
    fw::VersionView view;
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sim_->Stop();
    });
    EXPECT_FALSE(fw::ReadBaseVersions(link, fe, sim_->device_path(), view).ok);
    unplug.join();
    ASSERT_EQ(fe.messages.size(), 1u);
    EXPECT_EQ(fe.messages[0].text.rfind("The serial port failed (", 0), 0u) << fe.messages[0].text;
}

TEST(VersionBlock, TextsFromWholeAndCutBlocks) {
    // Zeroed at the start, and put copies no terminator, so a text shorter than its field is ended
    // by the zeros already there.
    std::uint8_t block[fw::kVersionBlockSize] = {};
    auto put = [&](std::size_t off, const std::string& s) {
        std::copy(s.begin(), s.end(), block + off);
    };
    put(0, "BOOT");
    // The field covers bytes 15 to 54. A text that fills it has no zero, so the parser must stop
    // at the field's end and not run on into the software text.
    put(15, std::string(40, 'f'));  // fills its field, no zero
    // The single byte 0xE9 has to come out as the two UTF-8 bytes of the same letter, as the first
    // row expects.
    put(55, "SW \xe9");
    // A text counts once its zero or its whole field has arrived. "SW" with the blank and the
    // accented letter takes bytes 55 to 58, so 59 received bytes lack the zero at offset 59 and
    // the text stays empty. With 3 bytes just "BOO" is there, and a cut text is not shown.
    struct Case {
        std::size_t received;
        const char* boot;
        std::string firmware;
        const char* software;
        bool complete;
    };
    const Case cases[] = {
        {80, "BOOT", std::string(40, 'f'), "SW \u00e9", true},
        {59, "BOOT", std::string(40, 'f'), "", false},  // software cut before its zero
        {54, "BOOT", "", "", false},                    // firmware field one byte short
        {5, "BOOT", "", "", false},                     // the boot text and its zero only
        {3, "", "", "", false},
        {0, "", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.received);
        // Starts as true, so the rows that expect false prove that the parser writes it.
        bool complete = true;
        const fw::VersionTexts t = fw::ParseVersionBlock(block, c.received, &complete);
        EXPECT_EQ(t.boot_sector, c.boot);
        EXPECT_EQ(t.firmware, c.firmware);
        EXPECT_EQ(t.software, c.software);
        EXPECT_EQ(complete, c.complete);
    }
}

TEST(StatusTables, FinalTextsAndPassedOverValues) {
    EXPECT_STREQ(fw::VerifyStatusText(0), "Firmware updated successfully");
    EXPECT_STREQ(fw::VerifyStatusText(13), "No record acknowledgement");
    // A null pointer means that the status is not final and the wait goes on. This holds for the
    // progress value 25 as well as for values without a text.
    EXPECT_EQ(fw::VerifyStatusText(25), nullptr);
    // The values cover gaps between the final statuses and, with 0xFFFFFFFF, a number far above
    // them that must not be used as an index.
    for (std::uint32_t v : {1u, 4u, 16u, 22u, 24u, 26u, 0xFFFFFFFFu}) {
        EXPECT_EQ(fw::VerifyStatusText(v), nullptr) << v;
    }
}
