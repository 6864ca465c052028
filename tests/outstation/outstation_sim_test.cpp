// The Out Station road end to end: the worker, the transactions and the link library on one
// side of a pseudo-terminal, the Out Station simulator (its own link peer and boot loader) on
// the other. Timings are shortened where a test waits for a limit to pass.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "errors/errors.h"
#include "firmware/worker.h"
#include "sim/common/phase_fault.h"
#include "sim/outstation/outsim.h"
#include "tests/support/image_builder.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/worker_sink.h"

namespace {

using namespace orvel::firmware;
using fwtest::Bytes;
using outstation_testing::RecordingSink;
using outstation_testing::Steps;

// Fields not set here keep their defaults, poll_interval_us and poke_interval_ms among them. The
// two routing pauses come to 50 + 150 = 200 ms, and the limits are short enough for a table of
// failing cases to run through quickly. A test that depends on the equipment's real limits passes
// OutStationTimings{} to StartWorker instead.
OutStationTimings Quick() {
    OutStationTimings t;
    t.version_reply_ms = 1000;
    t.charger_reply_ms = 1000;
    t.route_reset_pause_ms = 50;
    t.route_start_pause_ms = 150;
    t.handshake_limit_ms = 1000;
    t.after_read_version_ms = 50;
    t.version_silence_ms = 300;
    t.version_limit_ms = 2000;
    t.after_load_ms = 50;
    t.erase_limit_ms = 1000;
    t.record_limit_ms = 500;
    t.between_stages_ms = 50;
    t.second_stage_pause_ms = 100;
    return t;
}

// Joins a simulator, a worker and a sink that records the worker's notifications. A test fills
// outsim::Options, calls StartSim, then Image if it writes firmware, then StartWorker, and posts
// commands through Run. The sequence string from the sink is compared whole in most tests, so an
// added or lost notification fails them.
class OutStationSimTest : public ::testing::Test {
  protected:
    // The worker goes first, while the simulator still holds the other end of its line.
    void TearDown() override {
        worker_.reset();
        sim_.reset();
    }
    // ASSERT_TRUE leaves only this helper on failure; the calling test runs on. When a simulator
    // already exists, the new one is built before the old one is destroyed, so a test that loops
    // drops its worker before calling this.
    void StartSim(outsim::Options o) {
        sim_ = std::make_unique<outsim::OutStationSim>(std::move(o));
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
    }
    // Needs a simulator that has started, since the device path comes from it. The session and the
    // sink belong to the fixture and carry over from one worker to the next.
    void StartWorker(const OutStationTimings& t = Quick()) {
        worker_ = std::make_unique<COutStationWorker>(
            session_, WorkerEnv{orvel::trans::VexcomLink(), serial::DefaultClock(), sink_, t});
        std::string error;
        ASSERT_TRUE(worker_->Start(sim_->device_path(), &error)) << error;
    }
    // Runs one command to its END and returns the notifications' sequence.
    std::string Run(std::int32_t command) {
        // Cleared before posting, so that the one END waited for below belongs to this command and
        // not to an earlier one.
        sink_.Clear();
        THREAD_MESSAGE m;
        m.nType = command;
        // Sent with every command; for a test that has not called Image it is a
        // default-constructed image, which the read commands do without.
        m.image = image_;
        session_.PostCommand(m);
        // If no END comes within 60 s the test is marked failed, but the partial sequence is still
        // returned and shows how far the command got.
        EXPECT_TRUE(sink_.WaitFor(WM_WORKER_END, 1, 60000));
        return sink_.Sequence();
    }
    // Text of the first notification of this kind. "(none)" keeps a notification that did not come
    // apart from one that came with an empty text.
    std::string Failure(int message) {
        for (const auto& n : sink_.got()) {
            if (n.message == message) {
                return n.text;
            }
        }
        return "(none)";
    }
    // An image with n1 records in section 1 and n2 in section 2, every byte value used.
    void Image(int n1, int n2) {
        // Section 1 needs at least 7 records to hold every byte value: record i starts at i * 40,
        // so the seventh runs from 240 past 255 and wraps round to 23. With 2 records the values
        // are only 0 to 79.
        fwtest::ImageLayout l;
        l.count1 = static_cast<std::uint16_t>(n1);
        l.count2 = static_cast<std::uint16_t>(n2);
        for (int i = 0; i < n1; ++i) {
            Bytes data(40);
            for (std::size_t k = 0; k < data.size(); ++k)
                data[k] = static_cast<std::uint8_t>(i * 40 + k);
            l.section1 = fwtest::Cat({l.section1, fwtest::Record(i == n1 - 1 ? 8 : 2, data)});
        }
        for (int i = 0; i < n2; ++i) {
            // 0x24 and 0xAA are the bytes a link frame escapes and 0x55 is 'U', the handshake
            // answer; as record data they have to arrive unchanged. The last byte tells the
            // records apart.
            Bytes data{0x24, 0xAA, 0x00, 0x55, static_cast<std::uint8_t>(i)};
            l.section2 = fwtest::Cat({l.section2, fwtest::Record(i == 0 ? 0 : 2, data)});
        }
        // Kept for comparison with Received. The stages run in the opposite order to the sections:
        // stage 1 carries section 2 and stage 2 carries section 1.
        s1_ = l.section1;
        s2_ = l.section2;
        orvel::firmware::ImageCheck check;
        ASSERT_TRUE(
            LoadValidatedImage(dir_.Write("fw.zfw", fwtest::BuildImage(l)), &image_, &check))
            << check.reason;
    }
    // Joins the records of one stage without separators, the same form as fwtest::OnTheLine gives
    // for a section.
    Bytes Received(int stage) const {
        Bytes out;
        for (const auto& r : sim_->StageRecords(stage)) {
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    }

    testing_support::ScratchDir dir_;
    ValidatedImage image_;
    Bytes s1_, s2_;
    std::unique_ptr<outsim::OutStationSim> sim_;
    RecordingSink sink_;
    CCommsSession session_;
    // Declared last and so destroyed first, before the session, sink and simulator it works with.
    std::unique_ptr<COutStationWorker> worker_;
};

TEST_F(OutStationSimTest, ReadVersionsWithTheEquipmentsTimings) {
    outsim::Options o;
    o.version_major = 2;
    o.version_minor = 7;
    o.version_revision = 3;
    o.version_text1 = "MAIN";
    o.version_text2 = "DSP";
    o.boot_version = "BL 1.4";
    o.handshake_answer_poke = 3;
    StartSim(o);
    StartWorker(OutStationTimings{});
    EXPECT_EQ(Run(TM_READ_VERSIONS), "BEGIN " + Steps(4) + " VERSIONS_OK END");
    // Minor 7 is shown with two digits as 07, and revision 3 as the letter D.
    EXPECT_EQ(session_.FirmwareVersion(), "V2.07.D - MAIN - DSP");
    EXPECT_EQ(session_.BootVersion(), "BL 1.4");
    // One entry per handshake, holding the poke that was answered: a version read makes a single
    // handshake.
    EXPECT_EQ(sim_->HandshakePokes(), std::vector<int>{3});
    EXPECT_EQ(sim_->CommandsSeen(), std::vector<std::string>{"@lv"});
}

TEST_F(OutStationSimTest, RepeatedReadsFindTheLinkAgainAfterRouting) {
    outsim::Options o;
    // These two characters must turn up at the end of the boot version read below.
    o.boot_version_after_plus = "xy";
    StartSim(o);
    StartWorker();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Run(TM_READ_VERSIONS), "BEGIN " + Steps(4) + " VERSIONS_OK END");
        EXPECT_EQ(session_.BootVersion(), "V2.10xy");
    }
    // Stopped and started again: a fresh open on the same line.
    worker_->Stop(false);
    // The simulator is still the same one, so the new worker opens the same device path.
    StartWorker();
    EXPECT_EQ(Run(TM_READ_VERSIONS), "BEGIN " + Steps(4) + " VERSIONS_OK END");
}

// One row of the fault table: a change to default simulator options, the command to run, and the
// exact notifications expected, with the error code in brackets.
struct FaultCase {
    const char* name;
    std::function<void(outsim::Options&)> fault;
    std::int32_t command;
    std::string sequence;
    std::string text;  // of the failure notification
};

TEST_F(OutStationSimTest, FaultsGiveTheirNotifications) {
    const FaultCase cases[] = {
        {"no version reply", [](auto& o) { o.no_version_reply = true; }, TM_READ_VERSIONS,
         "BEGIN STEP VERSION_FAILED(20) END", "Timout encountered while waiting for message"},
        {"short version reply", [](auto& o) { o.version_reply_size = 31; }, TM_READ_VERSIONS,
         "BEGIN STEP VERSION_FAILED(20) END", "Size of reply is not what was expected."},
        {"oversized version reply", [](auto& o) { o.version_reply_size = 40; }, TM_READ_VERSIONS,
         "BEGIN STEP VERSION_FAILED(20) END",
         "There was not enough space in the comms\nbuffer for the message to be sent.\n\nPlease "
         "get an updated version of vexcom.dll\nfrom your software supplier."},
        {"boot loader silent", [](auto& o) { o.handshake_answer_poke = 0; }, TM_READ_VERSIONS,
         "BEGIN STEP STEP BOOT_VERSION_FAILED(6) END", "Handshaking failed."},
        {"version text without its end", [](auto& o) { o.boot_version_no_plus = true; },
         TM_READ_VERSIONS, "BEGIN STEP STEP BOOT_VERSION_FAILED(6) END",
         "Boot loader version reply did not end."},
        {"no charger", [](auto& o) { o.charger_flag = 0; }, TM_WRITE_FIRMWARE,
         "BEGIN STEP CHARGER_FAILED(23) END",
         "No charger connected to system.\nPlease connect charger and try again."},
        {"no charger reply", [](auto& o) { o.no_charger_reply = true; }, TM_WRITE_FIRMWARE,
         "BEGIN STEP CHARGER_FAILED(20) END", "Timout encountered while waiting for message"},
        {"erase refused", [](auto& o) { o.erase_fails_stage1 = true; }, TM_WRITE_FIRMWARE,
         "BEGIN STEP FIRMWARE_FAILED(11) END", "Failed to erase program memory."},
        {"no erase result", [](auto& o) { o.erase_silent_stage1 = true; }, TM_WRITE_FIRMWARE,
         "BEGIN STEP FIRMWARE_FAILED(12) END", "Timeout encountered erasing memory."},
        {"second erase refused", [](auto& o) { o.erase_fails_stage2 = true; }, TM_WRITE_FIRMWARE,
         "BEGIN " + Steps(4) + " FIRMWARE_FAILED(11) END", "Failed to erase program memory."},
        {"missing acknowledgement",
         [](auto& o) {
             // With 3 records in section 2 the expected steps are 1 for the charger phase, 3 for
             // stage 1 and 1 for the first record of stage 2, which makes 5 before the second
             // record fails.
             o.missing_ack_stage = 2;
             o.missing_ack_record = 2;
         },
         TM_WRITE_FIRMWARE, "BEGIN " + Steps(5) + " FIRMWARE_FAILED(13) END",
         "Failed to program record."},
        {"line dropped mid-stage",
         [](auto& o) {
             // The only step expected is the charger's: the record after which the line drops does
             // not count as programmed.
             o.hangup_stage = 1;
             o.hangup_after_records = 1;
         },
         TM_WRITE_FIRMWARE, "BEGIN STEP FIRMWARE_FAILED(13) END", kConnectionLostText},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The old worker must be gone before StartSim replaces the simulator whose line it has
        // open.
        worker_.reset();
        outsim::Options o;
        c.fault(o);
        StartSim(o);
        Image(2, 3);
        StartWorker();
        EXPECT_EQ(Run(c.command), c.sequence);
        const std::string seq = sink_.Sequence();
        // The order of the searches matters: "BOOT_VERSION_FAILED" also contains "VERSION_FAILED",
        // so the plain version failure is what remains when nothing else matched.
        const int failed = seq.find("CHARGER") != std::string::npos     ? WM_WORKER_CHARGER_FAILED
                           : seq.find("FIRMWARE_") != std::string::npos ? WM_WORKER_FIRMWARE_FAILED
                           : seq.find("BOOT_") != std::string::npos ? WM_WORKER_BOOT_VERSION_FAILED
                                                                    : WM_WORKER_VERSION_FAILED;
        EXPECT_EQ(Failure(failed), c.text);
        if (c.command == TM_READ_VERSIONS) {
            // Only the version of the phase that failed has to be empty; when the boot loader
            // fails, the firmware version has already been read.
            EXPECT_EQ(seq.find("BOOT_") != std::string::npos ? session_.BootVersion()
                                                             : session_.FirmwareVersion(),
                      "");
        }
        // A prefix test, so it takes in both "no charger" and "no charger reply".
        if (std::string(c.name).rfind("no charger", 0) == 0) {
            EXPECT_EQ(sim_->counters().routing_starts, 0u) << "nothing written without a charger";
        }
    }
}

TEST_F(OutStationSimTest, AHungUpLineEndsTheCommandAtOnceWithItsOwnWords) {
    // The equipment's own limits (5 s for a handshake, 15 s for an erase or a record): a
    // command that only noticed the line at the end of its limit would say that the limit ran
    // out, after seconds. Each phase's code stays; the words say what happened.
    struct Case {
        const char* phase;  // where the simulator drops the line
        std::int32_t command;
        const char* failure;  // the notification, with its code
        int failed_message;
    };
    // The codes 20, 6, 12 and 13 are also what these phases give for a missing answer, so only the
    // text tells a hang-up from a time limit.
    const Case cases[] = {
        {"request-version", TM_READ_VERSIONS, "VERSION_FAILED(20)", WM_WORKER_VERSION_FAILED},
        {"boot-version", TM_READ_VERSIONS, "BOOT_VERSION_FAILED(6)", WM_WORKER_BOOT_VERSION_FAILED},
        {"reply-charger", TM_WRITE_FIRMWARE, "CHARGER_FAILED(20)", WM_WORKER_CHARGER_FAILED},
        {"request-routing", TM_WRITE_FIRMWARE, "FIRMWARE_FAILED(6)", WM_WORKER_FIRMWARE_FAILED},
        {"handshake", TM_WRITE_FIRMWARE, "FIRMWARE_FAILED(6)", WM_WORKER_FIRMWARE_FAILED},
        {"stage1-erase", TM_WRITE_FIRMWARE, "FIRMWARE_FAILED(12)", WM_WORKER_FIRMWARE_FAILED},
        {"stage1-mid-record", TM_WRITE_FIRMWARE, "FIRMWARE_FAILED(13)", WM_WORKER_FIRMWARE_FAILED},
        {"stage2-record#2", TM_WRITE_FIRMWARE, "FIRMWARE_FAILED(13)", WM_WORKER_FIRMWARE_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        worker_.reset();
        outsim::Options o;
        std::string error;
        ASSERT_TRUE(simcommon::ParsePhaseFault(std::string("hangup@") + c.phase, &o.fault, &error))
            << error;
        // When the simulator dropped the line, for the figure printed below.
        auto dropped_ns = std::make_shared<std::atomic<std::int64_t>>(0);
        // The simulator outlives this pass of the loop, and its callback with it, so the lambda
        // shares ownership of the counter instead of referring to a local.
        o.on_log = [dropped_ns](const std::string& line) {
            if (line == "hangup") {
                dropped_ns->store(std::chrono::steady_clock::now().time_since_epoch().count());
            }
        };
        StartSim(o);
        Image(2, 3);
        StartWorker(OutStationTimings{});
        const std::string seq = Run(c.command);
        // Same clock as in the callback, so the two can be subtracted; the division by 1e6 below
        // takes its ticks as nanoseconds, 2500000 giving 2.5 ms.
        const std::int64_t ended_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        // Searched for rather than compared whole, because the number of steps before the failure
        // depends on the phase. "VERSION_FAILED(20)" would also match inside a boot version
        // failure; the check by message kind on the next line rules that out.
        EXPECT_NE(seq.find(std::string(c.failure) + " END"), std::string::npos) << seq;
        EXPECT_EQ(Failure(c.failed_message), kConnectionLostText);
        std::printf("hang-up at %-18s: the command ended %.1f ms after the line dropped\n", c.phase,
                    (ended_ns - dropped_ns->load()) / 1e6);
        // The next command opens the port afresh, which is gone: it says so, and only once.
        sink_.Clear();
        THREAD_MESSAGE again;
        again.nType = TM_READ_VERSIONS;
        session_.PostCommand(again);
        EXPECT_TRUE(sink_.WaitFor(WM_WORKER_END, 1, 20000));
        // No BEGIN here: the command ends at the failed open, before any of its phases.
        EXPECT_EQ(sink_.Sequence(), "OPEN_FAILED END");
    }
}

TEST_F(OutStationSimTest, SilentOutStationFailsTheLink) {
    outsim::Options o;
    o.silent = true;
    StartSim(o);
    StartWorker();
    EXPECT_EQ(Run(TM_READ_VERSIONS), "BEGIN STEP VERSION_FAILED(20) END");
    // The code is 20 as for a missing version reply, but the words differ: here the request itself
    // was not acknowledged.
    EXPECT_EQ(Failure(WM_WORKER_VERSION_FAILED), "No acknowledgement received from remote device.");
}

TEST_F(OutStationSimTest, FirmwareRecordsArriveByteForByteAndStrayInputIsDiscarded) {
    outsim::Options o;
    o.handshake_answer_poke = 2;
    // These are the boot loader's own answers: 'U' to the handshake, '!' to the erase and '~' to a
    // record. Left in the input, they would pass for replies that had not yet been given.
    o.stray_after_charger = "U!~";
    o.stray_after_stage1 = "~U!";
    StartSim(o);
    Image(7, 4);
    StartWorker();
    // One step for the charger phase and one for each of the 7 + 4 records.
    EXPECT_EQ(Run(TM_WRITE_FIRMWARE), "BEGIN " + Steps(12) + " FIRMWARE_OK END");
    EXPECT_EQ(Received(1), fwtest::OnTheLine(s2_));
    EXPECT_EQ(Received(2), fwtest::OnTheLine(s1_));
    // A single load command serves both stages, although each has its own handshake, as the two
    // entries below show.
    EXPECT_EQ(sim_->CommandsSeen(), std::vector<std::string>{"@ld"});
    EXPECT_EQ(sim_->HandshakePokes(), (std::vector<int>{2, 2}));
    EXPECT_EQ(sim_->counters().routing_starts, 1u) << "only the first stage routes";
    // And the link is found again for the next command.
    EXPECT_EQ(Run(TM_READ_VERSIONS), "BEGIN " + Steps(4) + " VERSIONS_OK END");
}

TEST_F(OutStationSimTest, PacedWriteAt57600) {
    outsim::Options o;
    o.pace_baud = 57600;
    o.record_delay_ms = 2;
    StartSim(o);
    // Section 1 is 20 records of 43 bytes and section 2 is 10 of 8 bytes, 940 bytes in all, or
    // about 163 ms at 10 bits a byte. The record delay adds 30 * 2 = 60 ms.
    Image(20, 10);
    // Paced records on a slow (sanitized, loaded) build can take longer than the quick limit.
    OutStationTimings t = Quick();
    t.record_limit_ms = 5000;
    StartWorker(t);
    EXPECT_EQ(Run(TM_WRITE_FIRMWARE), "BEGIN " + Steps(31) + " FIRMWARE_OK END");
    EXPECT_EQ(Received(1), fwtest::OnTheLine(s2_));
    EXPECT_EQ(Received(2), fwtest::OnTheLine(s1_));
}

TEST_F(OutStationSimTest, CancelStopsBetweenRecordsAndExitClosesThePort) {
    outsim::Options o;
    // At 20 ms a record the 200 records need at least 4 s, which leaves ample time to cancel in
    // the middle.
    o.record_delay_ms = 20;
    StartSim(o);
    Image(100, 100);
    StartWorker();
    THREAD_MESSAGE m;
    m.nType = TM_WRITE_FIRMWARE;
    m.image = image_;
    // Posted directly because Run would wait for the END, and the cancel has to come before it.
    session_.PostCommand(m);
    // Five steps are the charger's and four records', so stage 1 is under way with most of its 100
    // records still to go.
    ASSERT_TRUE(sink_.WaitFor(WM_WORKER_STEP, 5, 20000));
    worker_->Stop(true);
    // Read without waiting: the failure and the END must have been delivered by the time Stop
    // returns.
    EXPECT_NE(sink_.Sequence().find("FIRMWARE_FAILED(30) END"), std::string::npos);
    EXPECT_LT(sim_->StageRecords(1).size(), 100u);
    // Checked while the worker object still exists, so it is Stop that has to close the port, not
    // the destructor.
    EXPECT_FALSE(orvel::trans::VexcomLink().comm_is_open());
}

}  // namespace
