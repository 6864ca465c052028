// The frame encoder, the byte receiver and the dispatcher over an in-memory wire.
#include <functional>
#include <string>

#include "tests/link/link_test_fixture.h"

using vexcom::g_link;

namespace {

// One stimulus and the exact bytes it must put on the wire. The table is run from a single loop,
// so a new frame kind needs just another entry.
struct EncodeCase {
    const char* what;
    std::function<void()> act;  // runs against a freshly reset link
    // Bytes as they go on the line, after escaping: 0x24 becomes AA FE and 0xAA becomes AA 22.
    Bytes line;
};

}  // namespace

class FrameEncoding : public LinkFixture {};

TEST_F(FrameEncoding, ReferenceFramesGoOnTheLineByteForByte) {
    // After the start byte 0x24 come length, control byte, payload and checksum. Length counts
    // what follows it before escaping: one payload byte gives 3, even when that byte is 0x24 and
    // takes two on the line. The control byte holds the kind in its top three bits and the number
    // in the low five, so 0xBF is RESET 31. Control, payload and checksum add up to 0 modulo 256,
    // with the length left out: C0 + 0E + 32 = 0x100.
    const EncodeCase cases[] = {
        {"RESET 31 from comm_reset", [] { comm_reset(); }, {0x24, 0x02, 0xBF, 0x41}},
        {"ACK 31 answering a RESET 31",
         [] {
             // The lambda captures nothing, so it has no fixture object; Feed can be called here
             // because it is static.
             LinkFixture::Feed({0x24, 0x02, 0xBF, 0x41});
         },
         {0x24, 0x02, 0x1F, 0xE1}},
        {"DATA_LAST 0 with 0x0E",
         [] {
             const std::uint8_t m = 0x0E;
             put_message(&m, 1);
         },
         {0x24, 0x03, 0xC0, 0x0E, 0x32}},
        {"DATA_LAST 1 with 0x05",
         [] {
             // Sets the number the next data frame carries, which shows up in the low bits of the
             // control byte: 0xC0 + 1 = 0xC1.
             g_link.tx_seq = 1;
             const std::uint8_t m = 0x05;
             put_message(&m, 1);
         },
         {0x24, 0x03, 0xC1, 0x05, 0x3A}},
        {"DATA_LAST 3 with 0x24 escaped",
         [] {
             g_link.tx_seq = 3;
             const std::uint8_t m = 0x24;
             put_message(&m, 1);
         },
         {0x24, 0x03, 0xC3, 0xAA, 0xFE, 0x19}},
        {"DATA_LAST 5 with 0xAA 0x01",
         [] {
             g_link.tx_seq = 5;
             const std::uint8_t m[] = {0xAA, 0x01};
             put_message(m, 2);
         },
         {0x24, 0x04, 0xC5, 0xAA, 0x22, 0x01, 0x90}},
        {"NAK_CHECKSUM with rx_expected 5",
         [] {
             g_link.rx_expected = 5;
             // C5 + 01 + 00 leaves 0xC6, not 0, so the checksum fails. The NAK carries the last
             // number taken, rx_expected - 1: 0x60 + 4 = 0x64.
             LinkFixture::Feed({0x24, 0x03, 0xC5, 0x01, 0x00});
         },
         {0x24, 0x02, 0x64, 0x9C}},
        {"NAK_SEQUENCE with rx_expected 5",
         [] {
             g_link.rx_expected = 5;
             // An intact frame 6 where 5 is expected: refused for its number, again naming 4, but
             // with the sequence kind: 0x40 + 4 = 0x44.
             LinkFixture::Feed(EncodeFrame(0xC6, {0x01}));
         },
         {0x24, 0x02, 0x44, 0xBC}},
        {"ACK 7 answering a RESET 7",
         [] { LinkFixture::Feed(EncodeFrame(0xA7, {})); },
         {0x24, 0x02, 0x07, 0xF9}},
        {"a frame whose length is 0x24 has it escaped",
         [] {
             // 34 payload bytes plus control and checksum make a length of 36, which is 0x24, the
             // start byte itself.
             const Bytes m = Pattern(34, 9);
             put_message(m.data(), static_cast<std::uint16_t>(m.size()));
         },
         EncodeFrame(0xC0, Pattern(34, 9))},
    };
    for (const EncodeCase& c : cases) {
        // Resets the link before each entry, since the lambdas change sequence numbers and leave
        // messages outstanding that would alter the next entry's bytes.
        SetUp();
        c.act();
        EXPECT_EQ(Wire(), c.line) << c.what;
    }
    // The encoder the tests use agrees with the length-byte escape.
    const Bytes m34 = EncodeFrame(0xC0, Pattern(34, 9));
    // The last case takes its expected line from EncodeFrame, so the helper is checked here
    // against literal bytes.
    EXPECT_EQ(Bytes(m34.begin(), m34.begin() + 3), (Bytes{0x24, 0xAA, 0xFE}));
}

// Silence at two seconds and a frame at three bracket the interval. HEARTBEAT 1 uses up a sequence
// number as data does, so tx_seq moves from 1 to 2.
TEST_F(FrameEncoding, HeartbeatAfterThreeQuietSeconds) {
    g_link.tx_seq = 1;
    link_timer();
    AdvanceSeconds(2);
    link_timer();
    EXPECT_TRUE(Wire().empty());
    AdvanceSeconds(1);
    link_timer();
    EXPECT_EQ(Wire(), (Bytes{0x24, 0x02, 0xE1, 0x1F}));
    EXPECT_EQ(g_link.tx_seq, 2);
}

namespace {

// A line fed to a receiver that expects a given number, with what it must store and answer. An
// empty reply means that nothing at all may be sent.
struct ReceiveCase {
    const char* what;
    std::uint8_t rx_expected;
    Bytes line;
    Bytes message;  // the one message stored, if any
    // Says whether message is compared; when false, the check that no message is waiting covers
    // the case.
    bool stores;
    Bytes reply;
};

}  // namespace

class FrameReceiving : public LinkFixture {};

TEST_F(FrameReceiving, ReferenceFramesAreDecoded) {
    // Numbers are compared modulo 32. With 20 expected, frame 4 is 16 behind and counts as a
    // repeat, answered with ACK 19 (0x13). Frame 3 is 17 behind, which is the same as 15 ahead, so
    // it gets NAK_SEQUENCE 19 (0x40 + 0x13 = 0x53). The longest length, 254, is 252 payload bytes
    // plus control and checksum.
    const ReceiveCase cases[] = {
        {"DATA_LAST 0 with 0x0E",
         0,
         {0x24, 0x03, 0xC0, 0x0E, 0x32},
         {0x0E},
         true,
         {0x24, 0x02, 0x00, 0x00}},
        {"DATA_LAST 1 with 0x05",
         1,
         {0x24, 0x03, 0xC1, 0x05, 0x3A},
         {0x05},
         true,
         {0x24, 0x02, 0x01, 0xFF}},
        {"DATA_LAST 3 with an escaped 0x24",
         3,
         {0x24, 0x03, 0xC3, 0xAA, 0xFE, 0x19},
         {0x24},
         true,
         {0x24, 0x02, 0x03, 0xFD}},
        {"DATA_LAST 5 with an escaped 0xAA",
         5,
         {0x24, 0x04, 0xC5, 0xAA, 0x22, 0x01, 0x90},
         {0xAA, 0x01},
         true,
         {0x24, 0x02, 0x05, 0xFB}},
        {"a 34-byte payload behind an escaped length",
         0,
         EncodeFrame(0xC0, Pattern(34, 3)),
         Pattern(34, 3),
         true,
         {0x24, 0x02, 0x00, 0x00}},
        {"254 is the longest length",
         0,
         EncodeFrame(0xC0, Pattern(252, 4)),
         Pattern(252, 4),
         true,
         {0x24, 0x02, 0x00, 0x00}},
        {"an ACK with a payload stores it and answers nothing",
         0,
         EncodeFrame(0x00, {0x07}),
         {0x07},
         true,
         {}},
        {"HEARTBEAT 1 is acknowledged",
         1,
         {0x24, 0x02, 0xE1, 0x1F},
         {},
         false,
         {0x24, 0x02, 0x01, 0xFF}},
        {"0xAA then another byte yields that byte",
         0,
         {0x24, 0x03, 0xC0, 0xAA, 0x0E, 0x32},
         {0x0E},
         true,
         {0x24, 0x02, 0x00, 0x00}},
        {"AA FE while hunting starts a frame",
         0,
         {0xAA, 0xFE, 0x03, 0xC0, 0x0E, 0x32},
         {0x0E},
         true,
         {0x24, 0x02, 0x00, 0x00}},
        {"bytes between frames are ignored",
         0,
         {0x00, 0x41, 0xFE, 0x24, 0x03, 0xC0, 0x0E, 0x32},
         {0x0E},
         true,
         {0x24, 0x02, 0x00, 0x00}},
        {"a start byte abandons a partial frame",
         0,
         {0x24, 0x10, 0xC0, 0x01, 0x02, 0x24, 0x03, 0xC0, 0x0E, 0x32},
         {0x0E},
         true,
         {0x24, 0x02, 0x00, 0x00}},
        {"0xAA then a raw start byte starts a frame",
         0,
         {0x24, 0x05, 0xC0, 0x01, 0xAA, 0x24, 0x03, 0xC0, 0x0E, 0x32},
         {0x0E},
         true,
         {0x24, 0x02, 0x00, 0x00}},
        {"length 0 is dropped silently", 0, {0x24, 0x00, 0xC0, 0x40}, {}, false, {}},
        {"length 1 is dropped silently", 0, {0x24, 0x01, 0xC0, 0x40}, {}, false, {}},
        {"length 255 is dropped silently",
         0,
         Concat({{0x24, 0xFF}, Bytes(255, 0x00)}),
         {},
         false,
         {}},
        {"a repeat is answered with the last number taken",
         4,
         EncodeFrame(0xC3, {0x09}),
         {},
         false,
         {0x24, 0x02, 0x03, 0xFD}},
        {"a repeat 16 behind is still a repeat",
         20,
         EncodeFrame(0xC4, {0x09}),
         {},
         false,
         {0x24, 0x02, 0x13, 0xED}},
        {"a frame 15 ahead is refused",
         20,
         EncodeFrame(0xC3, {0x09}),
         {},
         false,
         {0x24, 0x02, 0x53, 0xAD}},
    };
    for (const ReceiveCase& c : cases) {
        SetUp();
        // Must follow SetUp, which resets the link and would undo it.
        g_link.rx_expected = c.rx_expected;
        Feed(c.line);
        EXPECT_EQ(Wire(), c.reply) << c.what;
        std::uint8_t buf[300] = {};
        if (c.stores) {
            const std::uint16_t n = get_message(buf, sizeof buf);
            EXPECT_EQ(Bytes(buf, buf + n), c.message) << c.what;
        }
        // 0xFFFF is the size reported when no message is waiting. It is checked after a stored
        // message has been taken too, so one stored twice would show.
        EXPECT_EQ(get_message_size(), 0xFFFF) << c.what << ": nothing else stored";
        // Index 0 means the receiver is hunting for a start byte, so no case leaves a half-read
        // frame behind.
        EXPECT_EQ(g_link.frame_index, 0) << c.what;
    }
}

TEST_F(FrameReceiving, FeedingSplitAnywhereGivesTheSameResult) {
    // RESET 31 makes 0 the next number expected, so the data frames 0, 1 and 2 are in sequence.
    // Frame 0 is a whole message holding both bytes that need escaping; frames 1 and 2 join into
    // one message of 252 + 1 = 253 bytes.
    const Bytes stream = Concat({{0x24, 0x02, 0xBF, 0x41},
                                 EncodeFrame(0xC0, {0x24, 0xAA, 0x10}),
                                 EncodeFrame(0x81, Pattern(252, 2)),
                                 EncodeFrame(0xC2, {0x33})});
    std::string reference;
    // Runs from an empty first part to an empty second part, so the cut also falls between an
    // escape byte and its partner, and between a start byte and its length.
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        SetUp();
        Feed(Bytes(stream.begin(), stream.begin() + static_cast<long>(split)));
        Feed(Bytes(stream.begin() + static_cast<long>(split), stream.end()));
        std::uint8_t buf[600];
        const std::uint16_t first = get_message(buf, sizeof buf);
        const std::uint16_t second = get_message(buf, sizeof buf);
        std::string got = std::to_string(first) + "/" + std::to_string(second) + "/" +
                          std::to_string(Stats().frames_received);
        got += "/" + std::to_string(Wire().size());
        if (split == 0) {
            reference = got;
            // Message sizes 3 and 253, four frames received, and four ACKs of 4 bytes each, 16 in
            // all. Pinning the uncut run keeps the comparison from passing on results that are all
            // equally wrong.
            EXPECT_EQ(reference, "3/253/4/16");
        }
        EXPECT_EQ(got, reference) << "split at " << split;
    }
}

TEST_F(FrameReceiving, ResetIsDispatchedOnceAndAnsweredWithItsNumber) {
    const std::uint8_t m = 1;
    // Two unacknowledged messages and an rx_expected of 9 give the RESET state to clear, so the
    // zeros below can't be left over from SetUp.
    put_message(&m, 1);
    put_message(&m, 1);
    g_link.rx_expected = 9;
    // Wire hands over what was written and empties it; this discards the two data frames so that
    // the next check sees the reply alone.
    Wire();
    Feed({0x24, 0x02, 0xBF, 0x41});
    EXPECT_EQ(Wire(), (Bytes{0x24, 0x02, 0x1F, 0xE1}));
    EXPECT_EQ(Stats().frames_received, 1u);
    EXPECT_EQ(g_link.tx_seq, 0);
    EXPECT_EQ(g_link.rx_expected, 0);
    EXPECT_EQ(LinkStatus() & STATUS_TX_PENDING, 0) << "outstanding messages are dropped";

    Feed(EncodeFrame(0xA7, {}));
    EXPECT_EQ(Wire(), (Bytes{0x24, 0x02, 0x07, 0xF9}));
    // Both directions restart one past the RESET's number: 7 gives 8, and 31 above wrapped round
    // to 0.
    EXPECT_EQ(g_link.tx_seq, 8);
    EXPECT_EQ(g_link.rx_expected, 8);
}

TEST_F(FrameReceiving, BadChecksumIsRejectedAndCounted) {
    g_link.rx_expected = 0;
    // The right checksum for 0xBF is 0x41; this is one more.
    Feed({0x24, 0x02, 0xBF, 0x42});
    EXPECT_EQ(Wire(), (Bytes{0x24, 0x02, 0x7F, 0x81})) << "NAK_CHECKSUM 31 = rx_expected - 1";
    const link_statistics s = Stats();
    EXPECT_EQ(s.receive_errors, 1u);
    EXPECT_EQ(s.frames_received, 0u);
    // The one frame sent is the NAK itself, so control frames count as sent.
    EXPECT_EQ(s.frames_sent, 1u);
    EXPECT_EQ(g_link.tx_seq, 0) << "the frame was not taken as a RESET";
}

TEST_F(FrameReceiving, FramingDropsAreNotCounted) {
    // Lengths 0 and 1, a length of 16 with four bytes behind it before the next start byte, and
    // length 255. None gets as far as a checksum test, hence no error and no NAK.
    Feed({0x24, 0x00, 0x24, 0x01, 0x24, 0x10, 0xC0, 0x01, 0x55, 0x66, 0x24, 0xFF});
    const link_statistics s = Stats();
    EXPECT_EQ(s.receive_errors, 0u);
    EXPECT_EQ(s.frames_received, 0u);
    EXPECT_TRUE(Wire().empty());
}

TEST_F(FrameReceiving, SequenceErrorsCountAndRepeatsDoNot) {
    g_link.rx_expected = 5;
    Feed(EncodeFrame(0xC6, {1}));  // ahead
    Feed(EncodeFrame(0xC4, {1}));  // repeat
    EXPECT_EQ(Stats().receive_errors, 1u);
    // Both answers carry 4, since the refused frame did not move rx_expected; the kind bits tell
    // refusal (0x44) from acknowledgement (0x04).
    EXPECT_EQ(Wire(), Concat({{0x24, 0x02, 0x44, 0xBC}, {0x24, 0x02, 0x04, 0xFC}}));
    EXPECT_EQ(get_message_size(), 0xFFFF);
}

TEST_F(FrameReceiving, FrameCompletedDuringDispatchIsDropped) {
    // Set by hand to imitate a frame arriving while another is still being dispatched.
    g_link.dispatch_busy = true;
    Feed(EncodeFrame(0xC0, {0x0E}));
    EXPECT_EQ(g_link.frame_index, 0) << "the receiver is hunting again";
    EXPECT_TRUE(Wire().empty());
    EXPECT_EQ(Stats().frames_received, 0u);
    g_link.dispatch_busy = false;
    // The same frame 0 is accepted now, so dropping it did not advance the expected number and a
    // sender's repeat can still get through.
    Feed(EncodeFrame(0xC0, {0x0E}));
    EXPECT_EQ(Stats().frames_received, 1u);
}

TEST_F(FrameReceiving, ControlFrameWhileWritingIsDeferredToTheTimer) {
    // Raising the count by hand imitates a frame half written, into which an ACK must not be
    // mixed. It has to be lowered again below, or the timer would go on waiting.
    ++g_link.tx_busy;
    Feed(EncodeFrame(0xC0, {0x0E}));
    Feed(EncodeFrame(0xC1, {0x0F}));
    EXPECT_TRUE(Wire().empty());
    EXPECT_EQ(g_link.pending_control, 0x01) << "the later control byte replaces the earlier";
    link_timer();
    EXPECT_TRUE(Wire().empty()) << "the timer waits while a frame is being written";
    --g_link.tx_busy;

    // Due for a retransmission as well, but a call that sends the deferred frame does
    // nothing else.
    const std::uint8_t m = 7;
    put_message(&m, 1);
    Wire();
    AdvanceSeconds(5);
    // Taken after put_message, so that the data frame it sent isn't counted in the difference.
    const std::uint32_t sent = Stats().frames_sent;
    link_timer();
    EXPECT_EQ(Wire(), (Bytes{0x24, 0x02, 0x01, 0xFF}));
    EXPECT_EQ(Stats().frames_sent, sent + 1);
    // The empty slot needs a marker of its own because 0x00 is a real control byte, ACK 0.
    EXPECT_EQ(g_link.pending_control, vexcom::kNoControl);
    EXPECT_EQ(Stats().retransmissions, 0u);
    AdvanceSeconds(2);
    link_timer();
    // The overdue retransmission was put off by the deferred ACK, not cancelled: a later timer
    // call makes it.
    EXPECT_EQ(Stats().retransmissions, 1u);
}
