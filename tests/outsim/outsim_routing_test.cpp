// Routing and the boot loader behind it, driven from the utility's end of a pseudo-terminal
// with the routing frames and raw characters spelled out in each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/outsim/outsim_fixture.h"
#include "tests/support/image_builder.h"

namespace outsimtest {
namespace {

using SteadyClock = std::chrono::steady_clock;

long long MsSince(SteadyClock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count();
}

constexpr int kAnswer = 150;  // a boot loader answer due at once (the delays here are short)
constexpr int kErase = 300;   // an erase result (erase delay 20 ms in Fast())

// Records as they go to the boot loader: type character, L, L bytes. The third carries the
// routing-ending RESET as data.
const std::vector<Bytes> kStage1 = {B({'2', 4, 0x00, 0x10, 0x20, 0xCB}), B({'0', 0}),
                                    B({'8', 5, 0x24, 0x02, 0xBF, 0x41, 0x00})};
const std::vector<Bytes> kStage2 = {B({'2', 1, 0xFE}), B({'8', 2, 0xAA, 0x24})};

class RoutingTest : public OutSimTest {
  protected:
    // One answer character, '.' when none comes within ms, 'H' when the line dropped.
    char Answer(int ms) {
        Bytes a = u_->Read(1, ms);
        if (a.empty()) {
            return u_->HungUp() ? 'H' : '.';
        }
        return static_cast<char>(a[0]);
    }

    // Sends records, each once the previous one was answered; stops where the utility
    // would.
    bool SendRecords(const std::vector<Bytes>& records, std::string* t) {
        for (const Bytes& r : records) {
            u_->Write(r);
            const char a = Answer(kAnswer);
            t->push_back(a);
            if (a != '~') {
                return false;
            }
        }
        return true;
    }

    // A firmware write as the utility runs it: routing, handshake, "@ld", the erase result
    // and stage 1's records; then a handshake, the erase result and stage 2's records. The
    // transcript has what came back ('U', '!', '-', '~'), '.' for an answer that did not
    // come and 'H' for a dropped line; it ends where the utility would give up, or after
    // `stages` stages.
    std::string FirmwareWrite(const std::vector<Bytes>& stage1 = kStage1,
                              const std::vector<Bytes>& stage2 = kStage2, int stages = 2) {
        std::string t;
        Route();
        for (int stage = 1; stage <= stages; ++stage) {
            if (Handshake() < 0) {
                return t + '.';
            }
            t += 'U';
            if (stage == 1) {
                u_->Write(std::string("@ld"));
            }
            t += Answer(kErase);
            if (t.back() != '!' || !SendRecords(stage == 1 ? stage1 : stage2, &t)) {
                return t;
            }
        }
        return t;
    }
};

TEST_F(RoutingTest, TheHandshakeIsAnsweredAtTheConfiguredPoke) {
    for (int k : {1, 3}) {
        auto o = Fast();
        o.handshake_answer_poke = k;
        Start(o);
        Route();
        EXPECT_EQ(Handshake(), k);
        EXPECT_EQ(sim_->pokes_seen(), k);
        EXPECT_EQ(sim_->HandshakePokes(), std::vector<int>{k});
        EXPECT_TRUE(sim_->WaitForLog("handshake U after " + std::to_string(k) + " pokes", 0));
        TearDown();
    }
    auto o = Fast();
    o.handshake_answer_poke = 0;
    Start(o);
    Route();
    EXPECT_EQ(Handshake(6), -1);
    EXPECT_EQ(sim_->HandshakePokes(), std::vector<int>{6});
}

TEST_F(RoutingTest, APokeWhereACommandIsDueStartsTheHandshakeAgain) {
    auto o = Fast();
    o.handshake_answer_poke = 2;
    Start(o);
    Route();
    EXPECT_EQ(Handshake(), 2);
    EXPECT_EQ(Handshake(), 2);  // the utility missed the 'U'
    u_->Write(std::string("@lv"));
    EXPECT_EQ(u_->ReadUntilQuiet(kAnswer), Str("V2.10+"));
    EXPECT_EQ(sim_->HandshakePokes(), (std::vector<int>{2, 2}));
}

TEST_F(RoutingTest, TheVersionCommandIsAnsweredWithTheTextAndAPlus) {
    struct Case {
        const char* what;
        std::string after_plus;
        bool no_plus;
        Bytes expected;
    };
    const Case cases[] = {
        {"text and plus", "", false, Str("V2.10+")},
        {"bytes waiting after the plus", "xy", false, Str("V2.10+xy")},
        {"no plus", "", true, Str("V2.10")},
    };
    for (const Case& c : cases) {
        auto o = Fast();
        o.boot_version_after_plus = c.after_plus;
        o.boot_version_no_plus = c.no_plus;
        Start(o);
        Route();
        ASSERT_EQ(Handshake(), 1) << c.what;
        u_->Write(std::string("@lv"));
        EXPECT_EQ(u_->ReadUntilQuiet(kAnswer), c.expected) << c.what;
        EXPECT_EQ(sim_->CommandsSeen(), std::vector<std::string>{"@lv"}) << c.what;
        TearDown();
    }
}

TEST_F(RoutingTest, TwoStagesKeepTheirRecordsByteForByte) {
    auto o = Fast();
    o.erase_delay_ms = 150;
    Start(o);
    Route();
    ASSERT_EQ(Handshake(), 1);
    u_->Write(std::string("@ld"));
    EXPECT_EQ(Answer(kErase), '!');
    std::string t;
    EXPECT_TRUE(SendRecords(kStage1, &t)) << t;
    // No routing frames and no command: the next handshake is the second stage, which
    // erases unasked, the erase delay after the poke that the 'U' answers.
    const auto t0 = SteadyClock::now();
    u_->Write(B({0x00}));
    EXPECT_EQ(Answer(kAnswer), 'U');
    EXPECT_EQ(Answer(kErase), '!');
    EXPECT_GE(MsSince(t0), 149);  // on a whole-millisecond clock
    EXPECT_TRUE(SendRecords(kStage2, &t)) << t;

    EXPECT_EQ(sim_->StageRecords(1), kStage1);
    EXPECT_EQ(sim_->StageRecords(2), kStage2);
    EXPECT_EQ(sim_->CommandsSeen(), std::vector<std::string>{"@ld"});
    EXPECT_EQ(sim_->HandshakePokes(), (std::vector<int>{1, 1}));
    EXPECT_TRUE(sim_->routing()) << "a RESET inside a record is data";
    EXPECT_EQ(sim_->counters().records, 5u);
    EXPECT_TRUE(sim_->WaitForLog("erase ! stage 1", 0));
    EXPECT_TRUE(sim_->WaitForLog("record 3 stage 1 type 8 len 5", 0));
    EXPECT_TRUE(sim_->WaitForLog("record 2 stage 2 type 8 len 2", 0));
}

TEST_F(RoutingTest, FaultsShowInWhatTheUtilityGetsBack) {
    struct Case {
        const char* what;
        std::function<void(outsim::Options&)> set;
        std::string transcript;
    };
    const Case cases[] = {
        {"none", [](outsim::Options&) {}, "U!~~~U!~~"},
        {"erase fails in stage 1", [](outsim::Options& o) { o.erase_fails_stage1 = true; }, "U-"},
        {"erase silent in stage 1", [](outsim::Options& o) { o.erase_silent_stage1 = true; }, "U."},
        {"erase fails in stage 2", [](outsim::Options& o) { o.erase_fails_stage2 = true; },
         "U!~~~U-"},
        {"erase silent in stage 2", [](outsim::Options& o) { o.erase_silent_stage2 = true; },
         "U!~~~U."},
        {"no ack for record 2 of stage 1",
         [](outsim::Options& o) {
             o.missing_ack_stage = 1;
             o.missing_ack_record = 2;
         },
         "U!~."},
        {"no ack for record 1 of stage 2",
         [](outsim::Options& o) {
             o.missing_ack_stage = 2;
             o.missing_ack_record = 1;
         },
         "U!~~~U!."},
        {"hang-up after record 2 of stage 1",
         [](outsim::Options& o) {
             o.hangup_stage = 1;
             o.hangup_after_records = 2;
         },
         "U!~H"},
        {"hang-up after record 1 of stage 2",
         [](outsim::Options& o) {
             o.hangup_stage = 2;
             o.hangup_after_records = 1;
         },
         "U!~~~U!H"},
        {"no handshake answer", [](outsim::Options& o) { o.handshake_answer_poke = 0; }, "."},
    };
    for (const Case& c : cases) {
        auto o = Fast();
        c.set(o);
        Start(o);
        EXPECT_EQ(FirmwareWrite(), c.transcript) << c.what;
        EXPECT_EQ(sim_->running(), c.transcript.back() != 'H') << c.what;
        TearDown();
    }
}

TEST_F(RoutingTest, AHangUpRightAfterTheEraseIsLoggedBeforeTheLineGoes) {
    auto o = Fast();
    o.hangup_stage = 1;
    o.hangup_after_records = 0;
    Start(o);
    Route();
    ASSERT_EQ(Handshake(), 1);
    u_->Write(std::string("@ld"));
    ASSERT_TRUE(sim_->WaitForLog("hangup", kReply));
    const auto log = sim_->Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "erase ! stage 1");
    EXPECT_EQ(log.back(), "hangup");
    EXPECT_FALSE(sim_->running());
}

TEST_F(RoutingTest, RecordsOfAnUnknownTypeGetNoAnswer) {
    Start(Fast());
    Route();
    ASSERT_EQ(Handshake(), 1);
    u_->Write(std::string("@ld"));
    ASSERT_EQ(Answer(kErase), '!');
    const std::uint64_t garbage = sim_->counters().garbage_bytes;
    u_->Write(B({0x02, 0x01, 0xFE}));  // type 2 without its 0x30
    EXPECT_TRUE(u_->Quiet(kAnswer));
    EXPECT_EQ(sim_->counters().garbage_bytes, garbage + 3);
    u_->Write(kStage1[0]);
    EXPECT_EQ(Answer(kAnswer), '~');
    EXPECT_EQ(sim_->StageRecords(1), std::vector<Bytes>{kStage1[0]});
}

TEST_F(RoutingTest, StrayBytesFollowStageOneOnceItHasGoneQuiet) {
    auto o = Fast();
    o.stray_after_stage1 = "~!U";
    Start(o);
    Route();
    ASSERT_EQ(Handshake(), 1);
    u_->Write(std::string("@ld"));
    ASSERT_EQ(Answer(kErase), '!');
    // Records sent at once after each '~' get nothing but their '~'.
    std::string t;
    ASSERT_TRUE(SendRecords({kStage1[0], kStage1[1]}, &t)) << t;
    const auto t0 = SteadyClock::now();
    u_->Write(kStage1[2]);
    EXPECT_EQ(Answer(kAnswer), '~');
    EXPECT_EQ(u_->Read(3, kReply), Str("~!U"));
    EXPECT_GE(MsSince(t0), 99);  // on a whole-millisecond clock
    EXPECT_TRUE(u_->Quiet(kQuiet));
    // Stage 2 goes on as usual.
    ASSERT_EQ(Handshake(), 1);
    EXPECT_EQ(Answer(kErase), '!');
    EXPECT_TRUE(SendRecords(kStage2, &t)) << t;
}

TEST_F(RoutingTest, AResetFrameEndsRoutingWhereNoRecordIsUnderWay) {
    auto o = Fast();
    o.erase_delay_ms = 100;
    Start(o);
    auto handshake = [this] { ASSERT_EQ(Handshake(), 1); };
    auto read_version = [this] {
        ASSERT_EQ(Handshake(), 1);
        u_->Write(std::string("@lv"));
        ASSERT_EQ(u_->ReadUntilQuiet(kAnswer), Str("V2.10+"));
    };
    auto erasing = [this] {
        ASSERT_EQ(Handshake(), 1);
        u_->Write(std::string("@ld"));
    };
    auto between_records = [this] {
        ASSERT_EQ(Handshake(), 1);
        u_->Write(std::string("@ld"));
        ASSERT_EQ(Answer(kErase), '!');
        u_->Write(kStage1[0]);
        ASSERT_EQ(Answer(kAnswer), '~');
    };
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"right after routing began", [] {}},     {"where a command is due", handshake},
        {"after the version text", read_version}, {"while erasing", erasing},
        {"between records", between_records},
    };
    for (const auto& [what, steps] : cases) {
        Route();
        steps();
        u_->Write(kResetFrame);
        // ACK 31 and nothing else: an erase under way is abandoned.
        EXPECT_EQ(u_->ReadUntilQuiet(kQuiet), kAck31) << what;
        EXPECT_FALSE(sim_->routing()) << what;
        // Both directions are back at 0.
        auto reply = Request(0, kChargerRequest);
        ASSERT_TRUE(reply) << what;
        EXPECT_EQ(reply->control, Ctl(DATA_LAST, 0)) << what;
    }
    // After routing again, a handshake expects a command again.
    Route();
    read_version();
    EXPECT_EQ(sim_->counters().routing_starts, 6u);
}

TEST_F(RoutingTest, AnyOtherLinkFrameBetweenRecordsRestartsTheLinkAndIsAnswered) {
    // After a firmware write the utility's numbers went on from its charger request: its next
    // request is DATA_LAST 1, with no RESET in front.
    Start(Fast());
    ASSERT_NO_FATAL_FAILURE(ResetLink());
    ASSERT_TRUE(Request(0, kChargerRequest));
    std::string t = FirmwareWrite();
    ASSERT_EQ(t, "U!~~~U!~~");
    u_->Write(Frame(Ctl(DATA_LAST, 1), VersionRequest()));
    // The Out Station's own RESET, then the reply as the first frame of the new link.
    EXPECT_EQ(u_->Read(4, kReply), kResetFrame);
    u_->Write(kAck31);
    auto reply = u_->ReadFrame(kReply);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->control, Ctl(DATA_LAST, 0));
    EXPECT_EQ(reply->payload.size(), 32u);
    u_->Write(Ack(0));
    EXPECT_TRUE(u_->Quiet(kQuiet)) << "RESET and reply acknowledged: nothing to send again";
    EXPECT_FALSE(sim_->routing());
    // The request's zeros never reached the boot loader as pokes.
    EXPECT_EQ(sim_->HandshakePokes(), (std::vector<int>{1, 1}));
    EXPECT_EQ(sim_->StageRecords(2), kStage2);
    EXPECT_TRUE(sim_->WaitForLog("routing off by frame c1: sent reset 31", 0));
    // Both ends go on from 0.
    auto next = Request(0, kChargerRequest);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->control, Ctl(DATA_LAST, 1));
}

TEST_F(RoutingTest, HeldBytesThatMakeNoFrameReachTheBootLoader) {
    struct Case {
        const char* what;
        Bytes bytes;
        const char* answer;  // from the boot loader
    };
    const Case cases[] = {
        {"a length of 0 is a poke", B({0x24, 0x00}), "U"},
        {"a start byte cut short by another", B({0x24, 0x05, 0x24, 0x00}), "U"},
        {"a bad checksum drops the frame", Frame(Ctl(DATA_LAST, 0), Bytes(4, 0), 1), ""},
    };
    for (const Case& c : cases) {
        Start(Fast());
        Route();
        u_->Write(c.bytes);
        EXPECT_EQ(u_->ReadUntilQuiet(kAnswer), Str(c.answer)) << c.what;
        EXPECT_TRUE(sim_->routing()) << c.what;
        TearDown();
    }
}

TEST_F(RoutingTest, AResetFrameInsideARecordIsRecordData) {
    Start(Fast());
    Route();
    ASSERT_EQ(Handshake(), 1);
    u_->Write(std::string("@ld"));
    ASSERT_EQ(Answer(kErase), '!');
    u_->Write(Cat(B({'2', 6}), kResetFrame));
    EXPECT_TRUE(u_->Quiet(kAnswer));
    EXPECT_TRUE(sim_->routing());
    u_->Write(B({0x11, 0x22}));
    EXPECT_EQ(Answer(kAnswer), '~');
    EXPECT_EQ(sim_->StageRecords(1),
              std::vector<Bytes>{Cat(Cat(B({'2', 6}), kResetFrame), B({0x11, 0x22}))});
    // The utility sends its RESET again: now it counts.
    u_->Write(kResetFrame);
    EXPECT_EQ(u_->Read(4, kReply), kAck31);
    EXPECT_FALSE(sim_->routing());
}

TEST_F(RoutingTest, ARecordCutShortIsDroppedSoThatTheNextResetCounts) {
    auto o = Fast();
    o.record_gap_ms = 100;
    Start(o);
    Route();
    ASSERT_EQ(Handshake(), 1);
    u_->Write(std::string("@ld"));
    ASSERT_EQ(Answer(kErase), '!');
    u_->Write(B({'2', 10, 1, 2, 3}));
    ASSERT_TRUE(sim_->WaitForLog("record cut short stage 1 after 5 bytes", kReply));
    u_->Write(kResetFrame);
    EXPECT_EQ(u_->Read(4, kReply), kAck31);
    EXPECT_TRUE(sim_->StageRecords(1).empty());
}

// ---- The version a firmware write leaves behind ---------------------------------------------

// A record as it goes to the boot loader, with its checksum right.
Bytes LineRecord(std::uint8_t type, const Bytes& data) {
    return fwtest::OnTheLine(fwtest::Record(type, data));
}

const Bytes kData = B({0x01, 0x00, 0x00, 0x11, 0x22});

// Stage 2 of an image whose header record carries `text`.
std::vector<Bytes> Section1(const std::string& text) {
    return {LineRecord(0, Str(text)), LineRecord(2, kData)};
}

std::string Transcript(const std::vector<Bytes>& stage2) {
    return "U!~~~U!" + std::string(stage2.size(), '~');
}

class WrittenVersionTest : public RoutingTest {
  protected:
    // Text 2 of the version reply as the utility reads it after a write: a RESET ends the
    // routing, then the version request on the restarted link.
    Bytes DspVersion() {
        u_->Write(kResetFrame);
        EXPECT_EQ(u_->Read(4, kReply), kAck31);
        return Text2(Request(0, VersionRequest()));
    }

    static Bytes Text2(const std::optional<Decoded>& reply) {
        if (!reply || reply->payload.size() != 32) {
            ADD_FAILURE() << "no version reply";
            return {};
        }
        EXPECT_EQ(reply->payload[31], 0) << "text 2 keeps its zero inside its field";
        const auto field = reply->payload.begin() + 22;
        return Bytes(field, std::find(field, field + 10, 0));
    }
};

TEST_F(WrittenVersionTest, AWriteThatGoesThroughBecomesTheDspVersion) {
    struct Case {
        const char* what;
        std::vector<Bytes> stage2;
        Bytes text2;
    };
    const Case cases[] = {
        {"the header record's text", Section1("DSP-4.10"), Str("DSP-4.10")},
        {"cut to the field", Section1("OS-DSP 4.10"), Str("OS-DSP 4.")},
        {"up to a zero byte", {LineRecord(0, B({'D', '5', 0, 'x'}))}, Str("D5")},
        {"8-bit bytes as they stand", {LineRecord(0, B({0xC4, '-', '1'}))}, B({0xC4, '-', '1'})},
        {"the first header record only",
         {LineRecord(0, Str("A-1")), LineRecord(0, Str("B-2"))},
         Str("A-1")},
        {"an empty header record", {LineRecord(0, {})}, {}},
    };
    for (const Case& c : cases) {
        Start(Fast());
        // kStage1 holds a header record of its own; only stage 2's counts.
        ASSERT_EQ(FirmwareWrite(kStage1, c.stage2), Transcript(c.stage2)) << c.what;
        EXPECT_EQ(DspVersion(), c.text2) << c.what;
        TearDown();
    }
}

TEST_F(WrittenVersionTest, TheRequestThatEndsTheRoutingIsAnsweredWithTheNewVersion) {
    // As after a write: the utility's numbers went on from its charger request, and its
    // version request comes as DATA_LAST 1 with no RESET in front.
    Start(Fast());
    ASSERT_NO_FATAL_FAILURE(ResetLink());
    ASSERT_TRUE(Request(0, kChargerRequest));
    ASSERT_EQ(FirmwareWrite(kStage1, Section1("DSP-4.10")), Transcript(Section1("")));
    u_->Write(Frame(Ctl(DATA_LAST, 1), VersionRequest()));
    EXPECT_EQ(u_->Read(4, kReply), kResetFrame);
    u_->Write(kAck31);
    EXPECT_EQ(Text2(u_->ReadFrame(kReply)), Str("DSP-4.10"));
}

TEST_F(WrittenVersionTest, TheOutStationSampleImageReportsItsOwnVersion) {
    std::ifstream f(std::string(ORVEL_SAMPLES_DIR) + "/firmware/outstation-dsp.zfw",
                    std::ios::binary);
    const Bytes image{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    ASSERT_GT(image.size(), 256u);
    const auto version_at = image.begin() + 6;
    const Bytes header_text(version_at, std::find(version_at, image.begin() + 256, 0));
    // Little-endian numbers of the header, and the records of a section as the utility
    // forwards them.
    auto number = [&image](std::size_t at, int size) {
        std::uint32_t v = 0;
        for (int i = size - 1; i >= 0; --i) {
            v = v << 8 | image[at + static_cast<std::size_t>(i)];
        }
        return v;
    };
    auto section = [&image](std::size_t at, std::uint32_t count) {
        std::vector<Bytes> records;
        for (std::uint32_t i = 0; i < count && at + 2 <= image.size(); ++i) {
            const std::size_t end = std::min(image.size(), at + 2 + image[at + 1]);
            records.push_back(
                fwtest::OnTheLine(Bytes(image.begin() + static_cast<std::ptrdiff_t>(at),
                                        image.begin() + static_cast<std::ptrdiff_t>(end))));
            at = end;
        }
        return records;
    };
    const std::vector<Bytes> section1 = section(256, number(166, 2));
    const std::vector<Bytes> section2 = section(number(168, 4), number(172, 2));

    Start(Fast());
    EXPECT_EQ(DspVersion(), Str("DSP-4"));
    // The second section goes first.
    const std::string t = FirmwareWrite(section2, section1);
    EXPECT_EQ(t,
              "U!" + std::string(section2.size(), '~') + "U!" + std::string(section1.size(), '~'));
    EXPECT_EQ(DspVersion(), header_text);
    EXPECT_EQ(header_text, Str("DSP-4.10"));
}

TEST_F(WrittenVersionTest, AFailedWriteLeavesTheDspVersion) {
    struct Case {
        const char* what;
        std::function<void(outsim::Options&)> set;
        std::string transcript;
    };
    const Case cases[] = {
        {"erase fails in stage 1", [](outsim::Options& o) { o.erase_fails_stage1 = true; }, "U-"},
        {"erase fails in stage 2", [](outsim::Options& o) { o.erase_fails_stage2 = true; },
         "U!~~~U-"},
        {"erase silent in stage 2", [](outsim::Options& o) { o.erase_silent_stage2 = true; },
         "U!~~~U."},
        {"no ack for record 2 of stage 1",
         [](outsim::Options& o) {
             o.missing_ack_stage = 1;
             o.missing_ack_record = 2;
         },
         "U!~."},
        {"no ack for the header record",
         [](outsim::Options& o) {
             o.missing_ack_stage = 2;
             o.missing_ack_record = 1;
         },
         "U!~~~U!."},
        {"no ack for the record after the header",
         [](outsim::Options& o) {
             o.missing_ack_stage = 2;
             o.missing_ack_record = 2;
         },
         "U!~~~U!~."},
        {"no handshake answer", [](outsim::Options& o) { o.handshake_answer_poke = 0; }, "."},
    };
    for (const Case& c : cases) {
        auto o = Fast();
        c.set(o);
        Start(o);
        ASSERT_EQ(FirmwareWrite(kStage1, Section1("DSP-9.99")), c.transcript) << c.what;
        EXPECT_EQ(DspVersion(), Str("DSP-4")) << c.what;
        TearDown();
    }
}

TEST_F(WrittenVersionTest, OnlyAWriteThatWentThroughChangesTheDspVersion) {
    auto o = Fast();
    o.record_gap_ms = 100;
    Start(o);
    EXPECT_EQ(DspVersion(), Str("DSP-4"));

    // Whole, but no header record in stage 2: nothing says what it is.
    ASSERT_EQ(FirmwareWrite(kStage1, {LineRecord(2, kData)}), "U!~~~U!~");
    EXPECT_EQ(DspVersion(), Str("DSP-4"));
    EXPECT_TRUE(sim_->WaitForLog("write went through without a header record", 0));

    ASSERT_EQ(FirmwareWrite(kStage1, Section1("DSP-4.10")), Transcript(Section1("")));
    EXPECT_EQ(DspVersion(), Str("DSP-4.10"));

    // The utility gives up after stage 1.
    ASSERT_EQ(FirmwareWrite(kStage1, Section1("DSP-5.00"), 1), "U!~~~");
    EXPECT_EQ(DspVersion(), Str("DSP-4.10"));

    // A record of stage 2 cut short after the header record.
    ASSERT_EQ(FirmwareWrite(kStage1, {LineRecord(0, Str("DSP-5.00"))}), "U!~~~U!~");
    u_->Write(B({'2', 10, 1, 2, 3}));
    ASSERT_TRUE(sim_->WaitForLog("record cut short stage 2 after 5 bytes", kReply));
    EXPECT_EQ(DspVersion(), Str("DSP-4.10"));

    ASSERT_EQ(FirmwareWrite(kStage1, Section1("DSP-5.00")), Transcript(Section1("")));
    EXPECT_EQ(DspVersion(), Str("DSP-5.00"));
    EXPECT_TRUE(sim_->WaitForLog("dsp version now \"DSP-5.00\"", 0));
}

}  // namespace
}  // namespace outsimtest
