// The simulator's link end and its replies, driven from the utility's end of a
// pseudo-terminal with frames built byte by byte in each test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/outsim/outsim_fixture.h"
#include "tests/support/pty_pair.h"

namespace outsimtest {
namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// The cast truncates to whole milliseconds: 19.9 ms reads as 19, so a check for at least 20 fails
// until the full 20 ms have passed.
long long MsSince(SteadyClock::time_point t0) {
    return std::chrono::duration_cast<Ms>(SteadyClock::now() - t0).count();
}

// The version reply as the layout says, built here field by field.
Bytes ExpectedVersion(int major, int minor, int revision, const Bytes& text1, const Bytes& text2) {
    // Bytes 0, 1 and 5 to 9 stay zero. Text 1 has bytes 10 to 21 (12 bytes) and text 2 bytes 22 to
    // 31 (10 bytes). Nothing is cut here: a longer text 1 would run into text 2's field, and a
    // longer text 2 would write past the end of r, so callers pass fields already cut to size.
    Bytes r(32, 0);
    r[2] = static_cast<std::uint8_t>(major);
    r[3] = static_cast<std::uint8_t>(minor);
    r[4] = static_cast<std::uint8_t>(revision);
    std::copy(text1.begin(), text1.end(), r.begin() + 10);
    std::copy(text2.begin(), text2.end(), r.begin() + 22);
    return r;
}

// Steps of 7, kept modulo 256, run through all 256 byte values before repeating, since 7 is odd.
// With n = 300 and first = 3 the bytes that need escaping are both in it: 0xAA at index 97 (3 +
// 679 = 682 = 2 * 256 + 170) and 0x24 at index 151 (3 + 1057 = 1060 = 4 * 256 + 36).
Bytes Pattern(std::size_t n, std::uint8_t first) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(first + i * 7);
    }
    return b;
}

// ---- Reset ---------------------------------------------------------------------------------

using ResetTest = OutSimTest;

// Numbers are five bits wide, so the cases take in the wrap: RESET 31 makes 0 the next number,
// RESET 7 makes it 8, RESET 0 makes it 1. In the answers, control and checksum add up to 0 modulo
// 256, as in 0x07 + 0xF9; ACK 0 therefore has checksum 0.
TEST_F(ResetTest, BothDirectionsRestartAfterTheResetNumber) {
    struct Case {
        unsigned n;
        Bytes answer;  // spelled out, not built with Frame()
    };
    for (const Case& c :
         {Case{31, B({0x24, 0x02, 0x1F, 0xE1})}, Case{7, B({0x24, 0x02, 0x07, 0xF9})},
          Case{0, B({0x24, 0x02, 0x00, 0x00})}}) {
        Start(Fast());
        u_->Write(Frame(Ctl(RESET, c.n)));
        EXPECT_EQ(u_->Read(4, kReply), c.answer) << c.n;
        // The utility's next frame carries n + 1, and so does the simulator's first reply.
        const unsigned next = (c.n + 1) % 32;
        auto reply = Request(next, kChargerRequest);
        ASSERT_TRUE(reply) << c.n;
        EXPECT_EQ(reply->control, Ctl(DATA_LAST, next)) << c.n;
        // The count is 1 on each pass because every case has a simulator of its own.
        EXPECT_EQ(sim_->counters().resets_received, 1u);
        // Called by hand so that the utility's end and the simulator are gone before the next case
        // starts new ones. The framework calls it once more after the test, which does nothing on
        // pointers already empty; it also cleans up when an ASSERT leaves the loop early.
        TearDown();
    }
}

TEST_F(ResetTest, AResetRequestIsAnsweredWithAResetOfItsOwn) {
    Start(Fast());
    ResetLink();
    // Moves both directions on to 1, so that a return to 0 can be told from a link that was never
    // reset.
    ASSERT_TRUE(Request(0, kChargerRequest));
    u_->Write(Frame(Ctl(RESET_REQUEST, 0)));
    EXPECT_EQ(u_->Read(4, kReply), kResetFrame);
    u_->Write(kAck31);
    // Acknowledged, so it is not sent again; the link is back at 0 both ways.
    auto reply = Request(0, kChargerRequest);
    // Without the restart the simulator would expect 1 here and take this frame 0 for a repeat,
    // leaving the request without a reply.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->control, Ctl(DATA_LAST, 0));
}

// The request is acknowledged at once while its reply waits 300 ms, and the second reset falls
// into that gap. ResetLink also checks the order: a reply sent before the reset's answer would be
// read in place of ACK 31.
TEST_F(ResetTest, AResetCancelsAReplyStillWaitingForItsDelay) {
    auto o = Fast();
    o.reply_delay_ms = 300;
    Start(o);
    ResetLink();
    u_->Write(Frame(Ctl(DATA_LAST, 0), VersionRequest()));
    EXPECT_EQ(u_->Read(4, kReply), Ack(0));
    ResetLink();
    // 500 ms outlasts the 300 ms delay, so a reply that was merely late would still be caught.
    EXPECT_TRUE(u_->Quiet(500));
    EXPECT_TRUE(sim_->WaitForLog("reply version cancelled by reset", 0));
}

// ---- Version and charger replies -----------------------------------------------------------

using ReplyTest = OutSimTest;

// A terminated text gives up the last byte of its field to the zero: 11 of text 1's 12 bytes and 9
// of text 2's 10 are left for characters. Unterminated, text 1 fills all 12, and a shorter one is
// repeated until it does: "AB" goes in six times. An empty text leaves its field all zeros.
TEST_F(ReplyTest, TheVersionReplyCarriesTheOptionsInItsFields) {
    struct Case {
        const char* what;
        std::string text1, text2;
        bool unterminated;
        Bytes field1, field2;  // what the fields must hold (zeros after them are implied)
    };
    const Case cases[] = {
        {"defaults", "OS-MAIN", "DSP-4", false, Str("OS-MAIN"), Str("DSP-4")},
        {"texts cut to keep their zero", "ABCDEFGHIJKLMNOP", "0123456789AB", false,
         Str("ABCDEFGHIJK"), Str("012345678")},
        {"text 1 fills its field with no zero", "ABCDEFGHIJKLMNOP", "T2", true, Str("ABCDEFGHIJKL"),
         Str("T2")},
        {"a short unterminated text 1 repeats", "AB", "", true, Str("ABABABABABAB"), {}},
        {"empty texts", "", "", false, {}, {}},
    };
    for (const Case& c : cases) {
        auto o = Fast();
        // 200 does not fit a signed byte, so the major number must travel as an unsigned one.
        o.version_major = 200;
        o.version_minor = 7;
        o.version_revision = 25;
        o.version_text1 = c.text1;
        o.version_text2 = c.text2;
        o.version_text1_unterminated = c.unterminated;
        Start(o);
        ResetLink();
        auto reply = Request(0, VersionRequest());
        ASSERT_TRUE(reply) << c.what;
        EXPECT_TRUE(reply->checksum_ok) << c.what;
        EXPECT_EQ(reply->control, Ctl(DATA_LAST, 0)) << c.what;
        EXPECT_EQ(reply->payload, ExpectedVersion(200, 7, 25, c.field1, c.field2)) << c.what;
        // The request is recorded once and whole, as the 32 bytes of its payload without the
        // framing.
        EXPECT_EQ(sim_->MessagesReceived(), std::vector<Bytes>{VersionRequest()}) << c.what;
        EXPECT_TRUE(sim_->WaitForLog("reply version (32 bytes)", 0)) << c.what;
        TearDown();
    }
}

TEST_F(ReplyTest, TheChargerReplyCarriesTheFlagInByte6) {
    // 0x80 shows that the option's byte is sent as it is, not reduced to 0 or 1.
    for (int flag : {0, 1, 0x80}) {
        auto o = Fast();
        o.charger_flag = static_cast<std::uint8_t>(flag);
        Start(o);
        ResetLink();
        auto reply = Request(0, kChargerRequest);
        ASSERT_TRUE(reply) << flag;
        EXPECT_EQ(reply->payload, B({0x05, 0, 0, 0, 0, 0, flag, 0})) << flag;
        TearDown();
    }
}

// A frame's length byte counts control, payload and checksum and may be at most 254, which leaves
// 252 payload bytes. A reply of 252 thus fits one DATA_LAST, while 300 becomes a DATA_MORE of 252
// and a DATA_LAST of 48. Size 0 still sends one frame, with an empty payload.
TEST_F(ReplyTest, ReplySizesCutOrPadTheReply) {
    struct Case {
        bool version;
        int size;
        std::vector<unsigned> pieces;  // payload sizes of the frames, DATA_MORE then DATA_LAST
    };
    const Case cases[] = {
        {true, 31, {31}}, {true, 33, {33}},   {true, 0, {0}},         {false, 7, {7}},
        {false, 9, {9}},  {true, 252, {252}}, {true, 300, {252, 48}},
    };
    for (const Case& c : cases) {
        auto o = Fast();
        (c.version ? o.version_reply_size : o.charger_reply_size) = c.size;
        Start(o);
        ResetLink();
        const Bytes request = c.version ? VersionRequest() : kChargerRequest;
        u_->Write(Frame(Ctl(DATA_LAST, 0), request));
        ASSERT_EQ(u_->Read(4, kReply), Ack(0));
        Bytes whole;
        // The pieces are read with no ACK in between, so the second one has to follow while the
        // first is still unacknowledged. Their numbers count up from 0, where the reset left the
        // simulator's side.
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            auto f = u_->ReadFrame(kReply);
            ASSERT_TRUE(f) << c.size;
            const bool last = i + 1 == c.pieces.size();
            EXPECT_EQ(f->control, Ctl(last ? DATA_LAST : DATA_MORE, i)) << c.size;
            EXPECT_EQ(f->payload.size(), c.pieces[i]) << c.size;
            whole.insert(whole.end(), f->payload.begin(), f->payload.end());
        }
        Bytes normal = c.version ? ExpectedVersion(1, 5, 2, Str("OS-MAIN"), Str("DSP-4"))
                                 : B({0x05, 0, 0, 0, 0, 0, 1, 0});
        // The sized reply is the usual one cut at its end or followed by zeros: 31 loses the last
        // byte of text 2's field, 33 gains one zero.
        normal.resize(static_cast<std::size_t>(c.size), 0);
        EXPECT_EQ(whole, normal) << c.size;
        TearDown();
    }
}

// The fault withholds the reply, not the link's acknowledgement. Number 0 is therefore used up by
// the unanswered request and the other one goes out as 1. Only one kind of request is silenced in
// each case.
TEST_F(ReplyTest, ARequestLeftUnansweredIsStillAcknowledged) {
    struct Case {
        bool version;
        const char* log;
    };
    for (const Case& c :
         {Case{true, "no reply to version (fault)"}, Case{false, "no reply to charger (fault)"}}) {
        auto o = Fast();
        o.no_version_reply = c.version;
        o.no_charger_reply = !c.version;
        Start(o);
        ResetLink();
        u_->Write(Frame(Ctl(DATA_LAST, 0), c.version ? VersionRequest() : kChargerRequest));
        EXPECT_EQ(u_->Read(4, kReply), Ack(0)) << c.log;
        EXPECT_TRUE(u_->Quiet(kQuiet)) << c.log;
        EXPECT_TRUE(sim_->WaitForLog(c.log, 0));
        // The other request is still answered.
        auto other = Request(1, c.version ? kChargerRequest : VersionRequest());
        EXPECT_TRUE(other) << c.log;
        TearDown();
    }
}

TEST_F(ReplyTest, StrayBytesFollowTheChargerReplyOutsideAnyFrame) {
    for (std::uint32_t delay : {0u, 50u}) {
        auto o = Fast();
        o.stray_after_charger = "~!U";
        o.stray_after_charger_ms = delay;
        Start(o);
        ResetLink();
        u_->Write(Frame(Ctl(DATA_LAST, 0), kChargerRequest));
        ASSERT_EQ(u_->Read(4, kReply), Ack(0));
        Bytes outside;
        // Bytes met before the frame is complete land in outside; finding it empty shows that no
        // stray byte came ahead of the reply.
        auto reply = u_->ReadFrame(kReply, &outside);
        ASSERT_TRUE(reply) << delay;
        // The clock starts once the reply has been read, which can be later than the moment it was
        // sent. Part of the 50 ms may be gone by then, which is why less than that is asked for
        // below.
        const auto t0 = SteadyClock::now();
        EXPECT_TRUE(outside.empty()) << delay;
        if (delay == 0) {
            // Already in, right behind the frame.
            EXPECT_EQ(u_->Read(3, 0), Str("~!U"));
        } else {
            EXPECT_TRUE(u_->Quiet(20));
            EXPECT_EQ(u_->Read(3, kReply), Str("~!U"));
            // Only a lower bound (a whole-millisecond clock, and a busy machine may be later).
            EXPECT_GE(MsSince(t0), 20);
        }
        // The strays are sent once, not repeated while the reply is still unacknowledged.
        EXPECT_TRUE(u_->Quiet(kQuiet)) << delay;
        // The version reply has none.
        u_->Write(Ack(0));
        ASSERT_TRUE(Request(1, VersionRequest()));
        EXPECT_TRUE(u_->Quiet(kQuiet)) << delay;
        TearDown();
    }
}

// The link layer takes the frame whatever its message holds, so the number is used up and ACK 0
// goes out. The log names the message by its first byte in hex.
TEST_F(ReplyTest, UnknownMessagesAreAcknowledgedAndRecordedButNotAnswered) {
    Start(Fast());
    ResetLink();
    u_->Write(Frame(Ctl(DATA_LAST, 0), B({0x42, 1, 2})));
    EXPECT_EQ(u_->Read(4, kReply), Ack(0));
    EXPECT_TRUE(u_->Quiet(kQuiet));
    EXPECT_EQ(sim_->MessagesReceived(), std::vector<Bytes>{B({0x42, 1, 2})});
    EXPECT_TRUE(sim_->WaitForLog("message 42 unknown", 0));
}

// ---- Frames in ------------------------------------------------------------------------------

using FrameTest = OutSimTest;

// The steps share one link and depend on their order, each answer following from the number
// expected next. After the reset that is 0; heartbeat 0 moves it to 1, data 1 to 2 and heartbeat 2
// to 3, so heartbeats use up numbers just as data does. Frames out of order, repeated or spoiled
// leave it where it is. Data 3 against an expected 1 gets 0x40, class NAK_SEQUENCE with number 0,
// the last one taken.
TEST_F(FrameTest, EachFrameIsAnsweredByItsNumber) {
    // One link, frames in order; each step's answer spelled out.
    struct Step {
        const char* what;
        Bytes frame;
        Bytes answer;
    };
    const Step steps[] = {
        {"heartbeat 0 in order", Frame(Ctl(HEARTBEAT, 0)), B({0x24, 0x02, 0x00, 0x00})},
        {"data 3 ahead of 1", Frame(Ctl(DATA_LAST, 3), B({0x42})), B({0x24, 0x02, 0x40, 0xC0})},
        {"data 1 in order", Frame(Ctl(DATA_LAST, 1), B({0x42})), B({0x24, 0x02, 0x01, 0xFF})},
        {"data 1 again: ACK of the number expected", Frame(Ctl(DATA_LAST, 1), B({0x42})),
         B({0x24, 0x02, 0x02, 0xFE})},
        {"bad checksum: NAK_CHECKSUM of the last in order", Frame(Ctl(DATA_LAST, 2), B({0x42}), 1),
         B({0x24, 0x02, 0x61, 0x9F})},
        {"heartbeat payload is ignored", Frame(Ctl(HEARTBEAT, 2), B({1, 2})),
         B({0x24, 0x02, 0x02, 0xFE})},
        {"heartbeat 31 far behind", Frame(Ctl(HEARTBEAT, 31)), B({0x24, 0x02, 0x03, 0xFD})},
    };
    Start(Fast());
    ResetLink();
    for (const Step& s : steps) {
        u_->Write(s.frame);
        EXPECT_EQ(u_->Read(4, kReply), s.answer) << s.what;
    }
    EXPECT_TRUE(u_->Quiet(kQuiet));
    // Data 1 came twice but is recorded once, and neither the early data 3 nor the spoiled data 2
    // is recorded at all.
    EXPECT_EQ(sim_->MessagesReceived(), std::vector<Bytes>{B({0x42})});
    const outsim::Counters c = sim_->counters();
    EXPECT_EQ(c.checksum_errors, 1u);
    EXPECT_EQ(c.sequence_errors, 1u);
    // The second data 1 and heartbeat 31. Numbers wrap at 32, so with 3 expected, 31 counts as 4
    // behind rather than 28 ahead.
    EXPECT_EQ(c.repeats, 2u);
    // One for the sequence error and one for the bad checksum; repeats are answered with an ACK.
    EXPECT_EQ(c.naks_sent, 2u);
}

TEST_F(FrameTest, EscapedBytesPassBothWays) {
    auto o = Fast();
    o.version_text1 = "$\xAA$";
    o.version_reply_size = 34;  // L = 36 = 0x24: the length byte itself is escaped
    Start(o);
    ResetLink();
    // Inside a frame 0x24 goes out as AA FE and 0xAA as AA 22. The message also holds 0xFE and
    // 0x22 themselves, right after an escaped 0x24: they must come through unchanged, as they have
    // a special meaning only directly behind 0xAA.
    const Bytes odd = B({0x42, 0x24, 0xAA, 0x24, 0xFE, 0x22});
    u_->Write(Frame(Ctl(DATA_LAST, 0), odd));
    EXPECT_EQ(u_->Read(4, kReply), Ack(0));
    auto reply = Request(1, VersionRequest());
    ASSERT_TRUE(reply);
    EXPECT_EQ(sim_->MessagesReceived(), (std::vector<Bytes>{odd, VersionRequest()}));
    EXPECT_TRUE(reply->checksum_ok);
    Bytes expected = ExpectedVersion(1, 5, 2, B({0x24, 0xAA, 0x24}), Str("DSP-4"));
    expected.resize(34, 0);
    EXPECT_EQ(reply->payload, expected);
    EXPECT_EQ(Bytes(reply->line.begin(), reply->line.begin() + 3), B({0x24, 0xAA, 0xFE}));
    // Offset 14 is where text 1 starts on the line: start byte, two bytes for the escaped length,
    // control, then ten payload bytes that need no escape. The five bytes are two whole escapes
    // and the first half of the third.
    EXPECT_EQ(Bytes(reply->line.begin() + 14, reply->line.begin() + 19),
              B({0xAA, 0xFE, 0xAA, 0x22, 0xAA}));
}

TEST_F(FrameTest, PiecesOfAMessageAreReassembled) {
    Start(Fast());
    ResetLink();
    const Bytes big = Cat(B({0x42}), Pattern(300, 3));
    // 301 bytes are split into 252, the most one frame holds, and 49. Both frames are written
    // before either ACK is read, so the two answers arrive as eight bytes in a row.
    u_->Write(Frame(Ctl(DATA_MORE, 0), Bytes(big.begin(), big.begin() + 252)));
    u_->Write(Frame(Ctl(DATA_LAST, 1), Bytes(big.begin() + 252, big.end())));
    EXPECT_EQ(u_->Read(8, kReply), Cat(Ack(0), Ack(1)));
    // A version request in two pieces is answered once its last piece is in.
    u_->Write(Frame(Ctl(DATA_MORE, 2), Bytes(16, 0)));
    EXPECT_EQ(u_->Read(4, kReply), Ack(2));
    // The first 16 zeros must not be taken for a request. The reply delay is 5 ms, so an early
    // answer would show within this wait.
    EXPECT_TRUE(u_->Quiet(100));
    auto reply = Request(3, Bytes(16, 0));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload.size(), 32u);
    EXPECT_EQ(sim_->MessagesReceived(), (std::vector<Bytes>{big, VersionRequest()}));
}

// None of the first three writes may draw an answer: the first four bytes read back must already
// be the ACK of the last one, a heartbeat 0 (0xE0 + 0x20 = 0x100).
TEST_F(FrameTest, BytesOutsideFramesAndBrokenFramesAreDroppedSilently) {
    Start(Fast());
    ResetLink();
    u_->Write(Str("hello"));                       // outside any frame
    u_->Write(B({0x24, 0x05, 0xC0, 0x42}));        // cut off by the next start byte
    u_->Write(B({0x24, 0x01, 0x24, 0xFF}));        // lengths 1 and 255 are refused
    u_->Write(B({0xAA, 0xFE, 0x02, 0xE0, 0x20}));  // an escaped start byte still starts one
    EXPECT_EQ(u_->Read(4, kReply), Ack(0));
    EXPECT_TRUE(u_->Quiet(kQuiet));
    const outsim::Counters c = sim_->counters();
    // Just the five letters of "hello". Bytes of a frame that was begun and then given up are not
    // counted as garbage.
    EXPECT_EQ(c.garbage_bytes, 5u);
    // The frame promising five bytes but cut off after two, the one of length 1 and the one of
    // length 255.
    EXPECT_EQ(c.frames_dropped, 3u);
    EXPECT_EQ(c.checksum_errors, 0u);
    EXPECT_TRUE(sim_->MessagesReceived().empty());
}

// ---- Frames out: acknowledgement and retransmission ------------------------------------------

using ResendTest = OutSimTest;

TEST_F(ResendTest, AnUnacknowledgedReplyGoesOutAgainAfterTwoSeconds) {
    // Real time, with loose bounds: nothing before 1.5 s, the same frame again by 4 s.
    Start(Fast());
    ResetLink();
    auto reply = Request(0, VersionRequest(), false);
    ASSERT_TRUE(reply);
    const auto t0 = SteadyClock::now();
    auto again = u_->ReadFrame(4000);
    ASSERT_TRUE(again);
    const long long ms = MsSince(t0);
    EXPECT_GE(ms, 1500);
    // Comparing the raw line shows that the resend keeps its frame number; a fresh number would
    // change both control and checksum.
    EXPECT_EQ(again->line, reply->line);
    std::printf("reply sent again after %lld ms\n", ms);
    EXPECT_EQ(sim_->counters().retransmissions, 1u);
}

TEST_F(ResendTest, AnAcknowledgedReplyIsNotSentAgain) {
    // On the fake clock the 2 s pass in a blink and, with no limit, resends would never
    // stop: only the acknowledgement ends them.
    auto o = Fast();
    o.clock = &fake_clock_;
    o.retransmit_limit = 0;
    Start(o);
    ResetLink();
    auto reply = Request(0, VersionRequest());
    ASSERT_TRUE(reply);
    u_->ReadUntilQuiet(kQuiet);  // copies that went out before the ACK was in
    // The count need not be 0, as copies may go out on the fast clock before the ACK gets in. What
    // matters is that it stands still afterwards.
    const std::uint64_t resent = sim_->counters().retransmissions;
    EXPECT_TRUE(u_->Quiet(kQuiet));
    EXPECT_EQ(sim_->counters().retransmissions, resent);
}

TEST_F(ResendTest, ANeverAcknowledgedReplyIsDroppedAfterTheLimit) {
    auto o = Fast();
    o.clock = &fake_clock_;
    o.retransmit_limit = 3;
    Start(o);
    ResetLink();
    auto reply = Request(0, VersionRequest(), false);
    ASSERT_TRUE(reply);
    int copies = 0;
    // The first sending was already read by Request, so only resends are counted here. The loop
    // ends after 200 ms without a frame; the limit is what lets it end.
    while (auto f = u_->ReadFrame(kQuiet)) {
        EXPECT_EQ(f->line, reply->line);
        ++copies;
    }
    EXPECT_EQ(copies, 3);
    EXPECT_EQ(sim_->counters().given_up, 1u);
    EXPECT_TRUE(sim_->WaitForLog("gave up 1 frames after 3 resends", 0));
}

TEST_F(ResendTest, ANakResendsAtOnceFromTheFirstFrameNotCovered) {
    for (Cls nak : {NAK_SEQUENCE, NAK_CHECKSUM}) {
        Start(Fast());
        ResetLink();
        // Two replies outstanding, numbered 0 and 1.
        auto r0 = Request(0, kChargerRequest, false);
        auto r1 = Request(1, VersionRequest(), false);
        ASSERT_TRUE(r0 && r1);
        // NAK 1: the utility took everything before 1, so only reply 1 goes out again, well
        // before the 2 s resend.
        u_->Write(Frame(Ctl(nak, 1)));
        auto again = u_->ReadFrame(1000);
        ASSERT_TRUE(again) << nak;
        EXPECT_EQ(again->line, r1->line) << nak;
        // ACK 1 covers it; nothing is left to send.
        u_->Write(Ack(1));
        u_->Write(Frame(Ctl(nak, 2)));
        EXPECT_TRUE(u_->Quiet(kQuiet)) << nak;
        // Both NAKs count, including the second, which found nothing left to resend.
        EXPECT_EQ(sim_->counters().naks_received, 2u);
        TearDown();
    }
}

// ---- The line --------------------------------------------------------------------------------

using LineTest = OutSimTest;

TEST_F(LineTest, ASilentOutStationAnswersNothing) {
    auto o = Fast();
    o.silent = true;
    Start(o);
    u_->Write(kResetFrame);
    u_->Write(Frame(Ctl(DATA_LAST, 0), VersionRequest()));
    EXPECT_TRUE(u_->Quiet(kQuiet));
    // The 4 bytes of the reset and 36 of the request: start byte, length, control, 32 zeros and
    // checksum, none of which needs an escape.
    EXPECT_EQ(sim_->counters().ignored_bytes, 4u + 36u);
}

TEST_F(LineTest, PacedAnswersNeverBeatTheLineRate) {
    // At 57600 baud: the 36-byte request counts as arrived after 6.25 ms, then ACK (4 bytes)
    // and reply (36 bytes) take 6.9 ms more; paced wake-ups may aim up to 0.3 ms early. Only
    // the lower bound is checked.
    auto o = Fast();
    o.pace_baud = 57600;
    // With no reply delay, the time measured comes from the pacing alone.
    o.reply_delay_ms = 0;
    Start(o);
    ResetLink();
    const auto t0 = SteadyClock::now();
    auto reply = Request(0, VersionRequest());
    ASSERT_TRUE(reply);
    // At ten bit times a byte, 36 bytes take 6.25 ms and the 40 bytes of the answers 6.94 ms,
    // 13.19 ms in all. The bound of 12.5 ms leaves 0.69 ms, room for two wake-ups that are each
    // 0.3 ms early. It is taken in microseconds because whole milliseconds would swallow that
    // margin.
    EXPECT_GE(
        std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - t0).count(),
        12500);
}

// The second and third resets run over a device that was closed and opened again, so an answer to
// them shows that the simulator outlived the hangup.
TEST_F(LineTest, TheLineSurvivesTheUtilityClosingAndReopeningIt) {
    Start(Fast());
    for (int i = 0; i < 3; ++i) {
        ResetLink();
        u_->Close();
        ASSERT_TRUE(u_->Open(sim_->device_path())) << i;
    }
    EXPECT_TRUE(sim_->running());
}

TEST_F(LineTest, AnExclusiveMarkLeftByAVanishedUtilityIsClearedWhenIdle) {
    auto o = Fast();
    o.release_exclusive_idle_ms = 200;
    Start(o);
    u_.reset();
    // A utility that dies closes its descriptor without lifting the mark.
    int fd = ::open(sim_->device_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // While the mark is set, further opens of the terminal fail with EBUSY, except for a
    // privileged process.
    ASSERT_EQ(::ioctl(fd, TIOCEXCL), 0);
    ::close(fd);
    ASSERT_TRUE(sim_->WaitForLog("cleared its exclusive-use mark", 3000));
    fd = ::open(sim_->device_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Starts at 1 so that a failing ioctl cannot pass for a cleared mark. The mark itself is read
    // because a privileged test run could open the device even with it set.
    int exclusive = 1;
    EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ::close(fd);
}

// u_ stays empty in this test, so the fixture's helpers, which all write through it, cannot be
// used.
TEST_F(LineTest, ServesADeviceItIsGiven) {
    // The simulator opens the slave end as its device; the test talks on the master end.
    testing_support::PtyPair pair;
    auto o = Fast();
    o.device = pair.slave_path();
    sim_ = std::make_unique<outsim::OutStationSim>(o);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    EXPECT_EQ(sim_->device_path(), pair.slave_path());
    pair.Write(kResetFrame);
    EXPECT_EQ(pair.Read(4, kReply), kAck31);
    // Stopped by hand because sim_ belongs to the fixture and outlives pair, whose slave end it
    // has open.
    sim_->Stop();
    sim_->Stop();  // idempotent
    EXPECT_FALSE(sim_->running());
}

// The limits hold for options set directly in the struct too, not just for those read from a
// command line. Each case spoils one field of otherwise valid options, and the lambdas capture
// nothing, so they convert to plain function pointers.
TEST_F(LineTest, OptionsOutOfRangeAreRefusedAtStart) {
    struct Case {
        const char* what;
        void (*set)(outsim::Options&);
    };
    const Case cases[] = {
        {"reply size", [](outsim::Options& o) { o.version_reply_size = 5000; }},
        {"negative reply size", [](outsim::Options& o) { o.charger_reply_size = -1; }},
        {"hangup stage", [](outsim::Options& o) { o.hangup_stage = 3; }},
        {"missing ack record", [](outsim::Options& o) { o.missing_ack_record = 0; }},
    };
    for (const Case& c : cases) {
        outsim::Options o = Fast();
        c.set(o);
        outsim::OutStationSim sim(o);
        std::string error;
        EXPECT_FALSE(sim.Start(&error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

}  // namespace
}  // namespace outsimtest
