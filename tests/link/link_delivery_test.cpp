// Reliable delivery over an in-memory wire with a fake clock: the transmit ring, the
// acknowledgement reach, retransmission passes, heartbeats, link failure, reassembly and
// the receive ring's overflow rules.
#include "tests/link/link_test_fixture.h"

using vexcom::g_link;

namespace {

// The frames put_message makes of a message starting at sequence number seq.
Bytes MessageFrames(const Bytes& m, std::uint8_t seq, std::size_t first = 0,
                    std::size_t count = 1000) {
    Bytes out;
    std::size_t off = 0;
    std::size_t index = 0;
    do {
        const std::size_t left = m.size() - off;
        const std::size_t piece = std::min<std::size_t>(left, 252);
        const std::uint8_t cls = left > 252 ? 0x80 : 0xC0;
        if (index >= first && index < first + count) {
            const Bytes f = EncodeFrame(static_cast<std::uint8_t>(cls | ((seq + index) & 31)),
                                        Bytes(m.begin() + static_cast<long>(off),
                                              m.begin() + static_cast<long>(off + piece)));
            out.insert(out.end(), f.begin(), f.end());
        }
        off += piece;
        ++index;
    } while (off < m.size());
    return out;
}

}  // namespace

class Delivery : public LinkFixture {};

TEST_F(Delivery, MessagesAreCutIntoPiecesOf252) {
    struct Case {
        std::size_t length;
        std::size_t frames;
    };
    const Case cases[] = {{1, 1}, {251, 1}, {252, 1}, {253, 2}, {504, 2}, {505, 3}, {3780, 15}};
    for (const Case& c : cases) {
        SetUp();
        const Bytes m = Pattern(c.length, 5);
        EXPECT_EQ(Put(m), 0) << c.length;
        EXPECT_EQ(Wire(), MessageFrames(m, 0)) << c.length;
        EXPECT_EQ(Stats().frames_sent, c.frames) << c.length;
        EXPECT_EQ(g_link.tx_seq, c.frames % 32) << c.length;
    }
    // 253 bytes: a 252-byte DATA_MORE 0, then a 1-byte DATA_LAST 1.
    SetUp();
    const Bytes m = Pattern(253, 6);
    Put(m);
    const Bytes line = Wire();
    EXPECT_EQ(line[2], 0x80);
    EXPECT_EQ(line[1], 254);

    SetUp();
    EXPECT_EQ(put_message(nullptr, 0), 0);
    EXPECT_TRUE(Wire().empty()) << "an empty message sends nothing";
    EXPECT_EQ(LinkStatus() & STATUS_TX_PENDING, 0);
}

TEST_F(Delivery, EmptyRingTakes8063BytesAndRefuses8064) {
    const Bytes big = Pattern(8064, 7);
    EXPECT_EQ(put_message(big.data(), 8064), 0xFFFF);
    EXPECT_TRUE(Wire().empty());
    EXPECT_EQ(g_link.tx_head, g_link.tx_tail) << "nothing queued";
    EXPECT_EQ(g_link.tx_seq, 0);

    const Bytes m(big.begin(), big.begin() + 8063);
    EXPECT_EQ(Put(m), 0);
    EXPECT_EQ(vexcom::tx_free(), 8191 - (31 * 255 + 254)) << "32 frames stored";
    // Fifteen go on the line at once; each acknowledgement lets the next one out.
    EXPECT_EQ(Wire(), MessageFrames(m, 0, 0, 15));
    for (std::uint8_t n = 0; n < 32; ++n) {
        Feed(Ack(n));
        if (n + 15 < 32) {
            EXPECT_EQ(Wire(), MessageFrames(m, 0, n + 15u, 1)) << "after ACK " << int(n);
        }
    }
    EXPECT_TRUE(Wire().empty());
    EXPECT_EQ(Stats().frames_sent, 32u);
    EXPECT_EQ(g_link.tx_head, g_link.tx_tail);
    EXPECT_EQ(Put(m), 0) << "the whole ring is free again";
}

TEST_F(Delivery, AckForTheFirstUnsentFrameTakesNothingUnsent) {
    const Bytes m = Pattern(8063, 8);
    Put(m);
    Wire();
    // A peer may answer a repeated frame with the number it expects next: here the first
    // frame not yet on the line.
    Feed(Ack(15));
    EXPECT_EQ(Wire(), MessageFrames(m, 0, 15, 15));
    Feed(Ack(31));
    EXPECT_TRUE(Wire().empty()) << "frame 15 is outside the reach of ACK 31";
    Feed(Ack(29));
    EXPECT_EQ(Wire(), MessageFrames(m, 0, 30, 2));
    Feed(Ack(31));
    EXPECT_EQ(g_link.tx_head, g_link.tx_tail);
}

TEST_F(Delivery, MessageThatFitsExactlyIsAccepted) {
    Put(Pattern(100, 1));  // 103 bytes stored
    ASSERT_EQ(vexcom::tx_free(), 8088);
    // 31 full pieces reckoned at 256 and 148 + 4 for the last: 8088 exactly.
    EXPECT_EQ(Put(Pattern(31 * 252 + 148, 2)), 0);

    SetUp();
    Put(Pattern(100, 1));
    EXPECT_EQ(Put(Pattern(31 * 252 + 149, 2)), 0xFFFF);
    EXPECT_EQ(vexcom::tx_free(), 8088);
}

TEST_F(Delivery, AckCoversItsNumberAndTheFifteenBefore) {
    g_link.tx_seq = 31;  // frames 31, 0, 1, 2: the reach wraps
    for (std::uint8_t i = 0; i < 4; ++i) {
        Put({i});
    }
    Wire();
    Feed(Ack(1));
    EXPECT_EQ(LinkStatus() & STATUS_TX_PENDING, STATUS_TX_PENDING);
    AdvanceSeconds(2);
    link_timer();
    EXPECT_EQ(Wire(), EncodeFrame(0xC2, {3})) << "only frame 2 is left";

    // An acknowledgement that reaches only below the oldest frame drops nothing.
    Feed(Ack(1));
    AdvanceSeconds(2);
    link_timer();
    EXPECT_EQ(Wire(), EncodeFrame(0xC2, {3}));
    // Sixteen numbers behind is outside the reach as well.
    Feed(Ack(static_cast<std::uint8_t>((2 + 16) & 31)));
    AdvanceSeconds(2);
    link_timer();
    EXPECT_EQ(Wire(), EncodeFrame(0xC2, {3}));
    Feed(Ack(2));
    EXPECT_EQ(LinkStatus() & STATUS_TX_PENDING, 0);
}

TEST_F(Delivery, NakAcknowledgesUpToTheNumberBeforeAndResendsTheRest) {
    struct Case {
        std::uint8_t cls;
        const char* name;
    };
    for (const Case c : {Case{0x40, "NAK_SEQUENCE"}, Case{0x60, "NAK_CHECKSUM"}}) {
        SetUp();
        g_link.tx_seq = 3;
        Put({0x13});
        Put({0x14});
        Put({0x15});
        Wire();
        const std::uint32_t sent = Stats().frames_sent;
        Feed(EncodeFrame(c.cls | 4, {}));
        EXPECT_EQ(Wire(), Concat({EncodeFrame(0xC4, {0x14}), EncodeFrame(0xC5, {0x15})})) << c.name;
        EXPECT_EQ(Stats().retransmissions, 1u) << c.name;
        EXPECT_EQ(Stats().frames_sent, sent + 2) << c.name;
        EXPECT_EQ(g_link.retry_count, 1u) << c.name;
    }
}

TEST_F(Delivery, ThreeNaksWithNothingOutstandingFailTheLink) {
    Feed(EncodeFrame(0x40, {}));
    Feed(EncodeFrame(0x40, {}));
    EXPECT_EQ(LinkStatus() & STATUS_LINK_FAILED, 0);
    EXPECT_EQ(Stats().retransmissions, 2u) << "a pass counts even with nothing to resend";
    Feed(EncodeFrame(0x40, {}));
    EXPECT_EQ(LinkStatus() & STATUS_LINK_FAILED, STATUS_LINK_FAILED);
    EXPECT_TRUE(Wire().empty());
}

TEST_F(Delivery, UnacknowledgedFrameIsResentEveryTwoSecondsAndFailsAtTheThirdPass) {
    const Bytes frame = EncodeFrame(0xC0, {0x42});
    Put({0x42});
    EXPECT_EQ(Wire(), frame);
    for (int pass = 1; pass <= 3; ++pass) {
        AdvanceSeconds(1);
        link_timer();
        EXPECT_TRUE(Wire().empty()) << "pass " << pass;
        AdvanceSeconds(1);
        link_timer();
        EXPECT_EQ(Wire(), frame) << "pass " << pass;
        EXPECT_EQ(Stats().retransmissions, static_cast<std::uint32_t>(pass));
        EXPECT_EQ((LinkStatus() & STATUS_LINK_FAILED) != 0, pass == 3) << "pass " << pass;
    }
    // Still resent while failed; an acknowledgement empties the ring but the failure stays.
    AdvanceSeconds(2);
    link_timer();
    EXPECT_EQ(Wire(), frame);
    Feed(Ack(0));
    EXPECT_EQ(g_link.retry_count, 0u);
    EXPECT_EQ(LinkStatus(), STATUS_LINK_FAILED);
    comm_reset();
    EXPECT_EQ(LinkStatus(), STATUS_TX_PENDING);
}

TEST_F(Delivery, AckBetweenPassesStartsTheCountAgain) {
    Put({1});
    Put({2});
    for (int i = 0; i < 2; ++i) {
        AdvanceSeconds(2);
        link_timer();
    }
    EXPECT_EQ(g_link.retry_count, 2u);
    Feed(Ack(0));
    EXPECT_EQ(g_link.retry_count, 0u);
    for (int i = 0; i < 2; ++i) {
        AdvanceSeconds(2);
        link_timer();
    }
    EXPECT_EQ(LinkStatus() & STATUS_LINK_FAILED, 0);
    AdvanceSeconds(2);
    link_timer();
    EXPECT_EQ(LinkStatus() & STATUS_LINK_FAILED, STATUS_LINK_FAILED);
}

TEST_F(Delivery, QuietLinkSendsHeartbeatsAndFailsWhenThePeerIsSilent) {
    AdvanceSeconds(3);
    link_timer();
    EXPECT_EQ(Wire(), EncodeFrame(0xE0, {}));
    EXPECT_EQ(LinkStatus() & STATUS_TX_PENDING, 0) << "a lone heartbeat is not pending";
    Feed(Ack(0));
    EXPECT_EQ(g_link.tx_head, g_link.tx_tail);

    AdvanceSeconds(3);
    link_timer();
    EXPECT_EQ(Wire(), EncodeFrame(0xE1, {}));
    for (int pass = 1; pass <= 3; ++pass) {
        AdvanceSeconds(2);
        link_timer();
        EXPECT_EQ(Wire(), EncodeFrame(0xE1, {}));
    }
    EXPECT_EQ(LinkStatus(), STATUS_LINK_FAILED);
    Put({9});
    EXPECT_EQ(LinkStatus(), STATUS_LINK_FAILED | STATUS_TX_PENDING)
        << "a message queued after a heartbeat is pending";
}

TEST_F(Delivery, PiecesAreReassembledInTheReceiveRing) {
    const Bytes m = Pattern(253, 3);
    Feed(MessageFrames(m, 0, 0, 1));
    EXPECT_EQ(get_message_size(), 0x80FC);
    std::uint8_t buf[8192];
    EXPECT_EQ(get_message(buf, sizeof buf), 0);
    EXPECT_EQ(LinkStatus() & STATUS_RX_DATA, STATUS_RX_DATA);
    Feed(MessageFrames(m, 0, 1, 1));
    EXPECT_EQ(get_message_size(), 253);
    ASSERT_EQ(get_message(buf, sizeof buf), 253);
    EXPECT_EQ(Bytes(buf, buf + 253), m);
    EXPECT_EQ(LinkStatus() & STATUS_RX_DATA, 0);

    // An 8063-byte message wrapping the ring's end.
    g_link.rx_read = g_link.rx_write = 8000;
    const Bytes big = Pattern(8063, 4);
    Feed(MessageFrames(big, 2));
    ASSERT_EQ(get_message(buf, sizeof buf), 8063);
    EXPECT_EQ(Bytes(buf, buf + 8063), big);
}

TEST_F(Delivery, AckWithPayloadCompletesAMessageUnderAssembly) {
    Feed(EncodeFrame(0x80, {1, 2}));
    Feed(EncodeFrame(0x00, {3}));
    std::uint8_t buf[8];
    ASSERT_EQ(get_message(buf, sizeof buf), 3);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(g_link.rx_expected, 1) << "the ACK piece gets no sequence test";
}

TEST_F(Delivery, BufferMustHoldTheWholeMessage) {
    Feed(EncodeFrame(0xC0, Pattern(40, 1)));
    std::uint8_t buf[40];
    EXPECT_EQ(get_message(buf, 39), 0xFFFF);
    EXPECT_EQ(get_message_size(), 40) << "the message stays";
    EXPECT_EQ(get_message(nullptr, 40), 0xFFFF) << "no buffer holds nothing";
    EXPECT_EQ(get_message(buf, 40), 40);
    EXPECT_EQ(Bytes(buf, buf + 40), Pattern(40, 1));
    EXPECT_EQ(get_message_size(), 0xFFFF);
    EXPECT_EQ(get_message(buf, 40), 0);
}

TEST_F(Delivery, EmptyMessageIsTakenWithResultZero) {
    Feed(EncodeFrame(0xC0, {}));
    Feed(EncodeFrame(0xC1, {5}));
    EXPECT_EQ(get_message_size(), 0);
    std::uint8_t buf[4] = {};
    EXPECT_EQ(get_message(buf, sizeof buf), 0);
    EXPECT_EQ(get_message_size(), 1) << "the empty message was removed";
}

TEST_F(Delivery, FullReceiveRingWithNoMessageOpenAsksForAReset) {
    for (int i = 0; i < 32; ++i) {  // 32 * 254 = 8128 of 8191
        Feed(EncodeFrame(static_cast<std::uint8_t>(0xC0 | (i & 31)), Pattern(252, 1)));
    }
    EXPECT_EQ(g_link.rx_expected, 0);
    Wire();
    Feed(EncodeFrame(0xC0, Pattern(252, 2)));
    EXPECT_EQ(Wire(), (Bytes{0x24, 0x02, 0x3F, 0xC1})) << "RESET_REQUEST 31, no ACK";
    EXPECT_EQ(Stats().receive_errors, 1u);
    EXPECT_EQ(get_message_size(), 0xFFFF) << "every waiting message is discarded";
    EXPECT_EQ(g_link.rx_expected, 0);
    // The peer's retransmission is taken now.
    Feed(EncodeFrame(0xC0, Pattern(252, 2)));
    EXPECT_EQ(Wire(), Ack(0));
    EXPECT_EQ(get_message_size(), 252);
}

TEST_F(Delivery, FullReceiveRingWithAMessageOpenHoldsThePieceBack) {
    for (int i = 0; i < 31; ++i) {  // 7874 used
        Feed(EncodeFrame(static_cast<std::uint8_t>(0xC0 | i), Pattern(252, 1)));
    }
    Feed(EncodeFrame(0x80 | 31, Pattern(252, 3)));  // 254 more: 63 free
    Wire();
    const Bytes refused = EncodeFrame(0xC0, Pattern(200, 4));
    Feed(refused);
    EXPECT_TRUE(Wire().empty()) << "no acknowledgement, no reset request";
    EXPECT_EQ(g_link.rx_expected, 0);
    EXPECT_EQ(Stats().receive_errors, 0u);

    std::uint8_t buf[8192];
    ASSERT_EQ(get_message(buf, sizeof buf), 252);
    Feed(refused);
    EXPECT_EQ(Wire(), Ack(0));
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(get_message(buf, sizeof buf), 252);
    }
    ASSERT_EQ(get_message(buf, sizeof buf), 452);
    EXPECT_EQ(Bytes(buf + 252, buf + 452), Pattern(200, 4));
}

TEST_F(Delivery, ResetLeavesOnlyItsOwnFrameWaiting) {
    g_link.tx_seq = 12;
    g_link.rx_expected = 20;
    Put({1, 2, 3});
    Feed(EncodeFrame(0xD4, {9}));
    Wire();
    comm_reset();
    EXPECT_EQ(Wire(), (Bytes{0x24, 0x02, 0xBF, 0x41}));
    EXPECT_EQ(g_link.tx_seq, 0);
    EXPECT_EQ(g_link.rx_expected, 0);
    EXPECT_EQ(g_link.tx_head, 3) << "the RESET alone: L, control, checksum";
    EXPECT_EQ(get_message_size(), 0xFFFF);
    EXPECT_EQ(LinkStatus(), STATUS_TX_PENDING);
    Feed(Ack(31));
    EXPECT_EQ(LinkStatus(), 0);
}

TEST_F(Delivery, ResetRequestFromThePeerResetsThisSide) {
    Put({1});
    g_link.rx_expected = 4;
    Wire();
    Feed(EncodeFrame(0x23, {}));
    EXPECT_EQ(Wire(), (Bytes{0x24, 0x02, 0xBF, 0x41}));
    EXPECT_EQ(g_link.rx_expected, 0);
}

// Six frames on the line, the first lost: the peer answers each of the five behind it with
// NAK 2. The first starts a pass that resends all six; the other four belong to it.
TEST_F(Delivery, NaksOfOneLossStartOnePass) {
    struct Case {
        const char* name;
        int echoes;        // further NAK 2 after the first
        bool ack_between;  // an ACK moves the window after the first NAK
        bool timer_pass;   // the 2-second pass runs after the first NAK
        std::uint8_t other_number = 2;
        std::uint32_t passes;  // retransmission passes in all
    };
    const Case cases[] = {
        {"the echoes of one loss", 4, false, false, 2, 1},
        {"as many echoes as frames resent, less one", 5, false, false, 2, 1},
        {"one more than a burst explains", 6, false, false, 2, 2},
        {"another number", 1, false, false, 5, 2},
        {"after an ACK moved the window", 1, true, false, 2, 2},
        {"after the timer's own pass", 1, false, true, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        g_link.tx_seq = 3;
        for (std::uint8_t i = 0; i < 6; ++i) {
            Put({i});
        }
        Wire();
        Feed(EncodeFrame(0x40 | 2, {}));
        EXPECT_EQ(Stats().retransmissions, 1u);
        EXPECT_EQ(Wire().size(), 6 * EncodeFrame(0xC3, {0}).size());
        if (c.ack_between) {
            Feed(Ack(3));
        }
        if (c.timer_pass) {
            AdvanceSeconds(2);
            link_timer();
        }
        for (int i = 0; i < c.echoes; ++i) {
            Feed(EncodeFrame(0x40 | c.other_number, {}));
        }
        EXPECT_EQ(Stats().retransmissions, c.passes);
        EXPECT_EQ(g_link.retry_count, c.ack_between ? 1u : c.passes);
        EXPECT_EQ(LinkStatus() & STATUS_LINK_FAILED, c.passes >= 3 ? STATUS_LINK_FAILED : 0);
    }
}

TEST_F(Delivery, EchoesOfOneLossNeverFailTheLink) {
    g_link.tx_seq = 3;
    for (std::uint8_t i = 0; i < 6; ++i) {
        Put({i});
    }
    // Three losses in a row, each answered by the peer with five NAKs, and no ACK.
    for (int loss = 0; loss < 2; ++loss) {
        for (int i = 0; i < 5; ++i) {
            Feed(EncodeFrame(0x40 | 2, {}));
        }
    }
    EXPECT_EQ(Stats().retransmissions, 2u);
    EXPECT_EQ(LinkStatus() & STATUS_LINK_FAILED, 0);
    // A peer that is gone still fails it on the third pass.
    AdvanceSeconds(2);
    link_timer();
    EXPECT_EQ(LinkStatus() & STATUS_LINK_FAILED, STATUS_LINK_FAILED);
}

TEST_F(Delivery, NothingGoesOutBehindAnUnansweredReset) {
    comm_reset();
    EXPECT_EQ(Wire(), (Bytes{0x24, 0x02, 0xBF, 0x41}));
    Put({7});
    Put({8});
    EXPECT_TRUE(Wire().empty()) << "the messages wait for the RESET's ACK";
    AdvanceSeconds(2);
    link_timer();
    EXPECT_EQ(Wire(), (Bytes{0x24, 0x02, 0xBF, 0x41})) << "a pass resends the RESET alone";

    // Left over from the numbering before the reset: ignored.
    Feed(Ack(5));
    Feed(EncodeFrame(0x40 | 9, {}));
    Feed(EncodeFrame(0x60 | 9, {}));
    Feed(EncodeFrame(0x20 | 4, {}));
    Feed(EncodeFrame(0xC0, {5}));  // a data frame numbered like the first new one
    Feed(EncodeFrame(0xE0 | 6, {}));
    EXPECT_TRUE(Wire().empty()) << "no answer of any kind";
    EXPECT_EQ(get_message_size(), 0xFFFF) << "nothing stored";
    EXPECT_EQ(g_link.rx_expected, 0);
    EXPECT_EQ(Stats().retransmissions, 1u);
    EXPECT_EQ(g_link.tx_seq, 2);

    Feed(Ack(31));
    EXPECT_EQ(Wire(), Concat({EncodeFrame(0xC0, {7}), EncodeFrame(0xC1, {8})}));
    Feed(Ack(1));
    EXPECT_EQ(LinkStatus(), 0);
}

TEST_F(Delivery, ACopyOfThePeersResetResetsNothingMore) {
    const Bytes reset = EncodeFrame(0xBF, {});
    Feed(reset);
    EXPECT_EQ(Wire(), Ack(31));
    Put({1});  // queued between the RESET and its copy
    EXPECT_EQ(Wire(), EncodeFrame(0xC0, {1}));
    Feed(reset);
    EXPECT_EQ(Wire(), Ack(31)) << "answered again";
    EXPECT_EQ(LinkStatus(), STATUS_TX_PENDING) << "the message is still waiting";
    AdvanceSeconds(2);
    link_timer();
    EXPECT_EQ(Wire(), EncodeFrame(0xC0, {1}));

    // Once frames of the new numbering have passed, a RESET is a new one.
    Feed(Ack(0));
    Feed(EncodeFrame(0xC0, {9}));
    Wire();
    Put({2});
    Wire();
    Feed(reset);
    EXPECT_EQ(Wire(), Ack(31));
    EXPECT_EQ(g_link.tx_seq, 0);
    EXPECT_EQ(LinkStatus(), 0) << "the peer's new RESET drops what was waiting, as before";
}

TEST_F(Delivery, PeersResetsThatDropAMessageAreCounted) {
    struct Case {
        const char* name;
        void (*before)();
        std::uint32_t dropping;
    };
    const Case cases[] = {
        {"nothing waiting", [] {}, 0},
        {"a heartbeat waiting", [] { vexcom::send_heartbeat(); }, 0},
        {"this side's own RESET waiting", [] { comm_reset(); }, 0},
        {"a message on the line", [] { Put({1}); }, 1},
        {"a message held behind this side's RESET",
         [] {
             comm_reset();
             Put({1});
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const std::uint32_t before = g_link.resets_dropping_data;
        c.before();
        Wire();
        Feed(EncodeFrame(0xBF, {}));
        EXPECT_EQ(Wire(), Ack(31));
        EXPECT_EQ(g_link.tx_head, g_link.tx_tail);
        EXPECT_EQ(LinkStatus(), 0);
        EXPECT_EQ(g_link.resets_dropping_data - before, c.dropping);
    }
}

// A driver whose transmit buffer the test empties by hand: what is written stays queued.
class ShortQueue : public LinkFixture {
  protected:
    void SetUp() override {
        LinkFixture::SetUp();
        queued_ = 0;
        vexcom::set_wire_tap(&QueueingTap, this);
        vexcom::set_output_queue_probe(&Queued, this);
    }
    void TearDown() override {
        vexcom::set_output_queue_probe(nullptr, nullptr);
        LinkFixture::TearDown();
    }
    static void QueueingTap(void* ctx, const std::uint8_t* bytes, std::size_t n) {
        Tap(ctx, bytes, n);
        static_cast<ShortQueue*>(ctx)->queued_ += static_cast<int>(n);
    }
    static int Queued(void* ctx) { return static_cast<ShortQueue*>(ctx)->queued_; }
    // The line sends what was queued; the caller drives the link as it waits.
    void LineDrains() {
        queued_ = 0;
        clock_.Advance(1);
        link_timer();
    }

    int queued_ = 0;
};

TEST_F(ShortQueue, AFrameIsHandedOverOnlyWhenTheDriverHasLittleLeft) {
    // Three frames of a message: the second waits while the first is still in the driver, so
    // that an ACK for the peer goes out behind one frame, not behind all three.
    link_timer();
    const Bytes m = Pattern(3 * 252, 8);
    Put(m);
    EXPECT_EQ(Writes(), std::vector<Bytes>{MessageFrames(m, 0, 0, 1)});
    clock_.Advance(1);
    link_timer();
    EXPECT_TRUE(Writes().empty()) << "257 bytes still queued";
    Feed(EncodeFrame(0xC0, {0x31}));  // the peer's data
    EXPECT_EQ(Writes(), std::vector<Bytes>{Ack(0)}) << "control frames go at once";
    queued_ = 100;  // 17 ms of line time left: still too much
    link_timer();
    EXPECT_TRUE(Writes().empty());
    LineDrains();
    EXPECT_EQ(Writes(), std::vector<Bytes>{MessageFrames(m, 0, 1, 1)});
    LineDrains();
    EXPECT_EQ(Writes(), std::vector<Bytes>{MessageFrames(m, 0, 2, 1)});
    EXPECT_EQ(Stats().frames_sent, 4u);
}

TEST_F(ShortQueue, APassGoesBackThroughTheSameGate) {
    // Frames 0 to 2 are on their way; the peer misses frame 0. The pass resends them one at a
    // time as the driver takes them, and an ACK that arrives meanwhile spares the frames it
    // covers their second sending.
    link_timer();
    const Bytes m = Pattern(3 * 252, 9);
    Put(m);
    LineDrains();
    LineDrains();
    LineDrains();
    ASSERT_EQ(Writes().size(), 3u);
    Feed(EncodeFrame(0x40 | 31, {}));  // NAK: frame 31 is the last taken in order
    EXPECT_EQ(Writes(), std::vector<Bytes>{MessageFrames(m, 0, 0, 1)});
    EXPECT_EQ(Stats().retransmissions, 1u);
    Feed(Ack(1));  // frames 0 and 1 arrived after all
    LineDrains();
    EXPECT_EQ(Writes(), std::vector<Bytes>{MessageFrames(m, 0, 2, 1)});
    Feed(Ack(2));
    EXPECT_EQ(LinkStatus() & STATUS_TX_PENDING, 0);
    LineDrains();
    EXPECT_TRUE(Writes().empty());
}

TEST_F(ShortQueue, ACallerThatDrivesTheLinkSeldomGetsMoreQueuedAhead) {
    // Driven every 50 ms, the driver is given 100 ms of line time ahead (576 bytes): two
    // frames at once, so the line does not run dry between two calls.
    for (int i = 0; i < 20; ++i) {
        clock_.Advance(50);
        link_timer();
    }
    Wire();
    Put(Pattern(4 * 252, 10));
    EXPECT_EQ(Writes().size(), 3u) << "0, 257 and 514 bytes queued before each";
}

TEST_F(Delivery, AFrameTheLineDamagesAgainAndAgainFailsTheLinkOnlyWhenItKeepsOn) {
    // Each copy of frame 0 reaches the peer damaged, and the peer answers each with a
    // NAK_CHECKSUM: it is there, the line is noisy. Three such passes in a row are borne;
    // a line that damages every copy fails the link three passes later. A pass for silence
    // or a NAK_SEQUENCE counts as always.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> naks;  // the classes of the NAKs that arrive, in order
        bool timer_pass;                 // then 2 s of silence
        bool failed;
    };
    const Case cases[] = {
        {"three damaged copies", {0x60, 0x60, 0x60}, false, false},
        {"five damaged copies", {0x60, 0x60, 0x60, 0x60, 0x60}, false, false},
        {"six damaged copies", {0x60, 0x60, 0x60, 0x60, 0x60, 0x60}, false, true},
        {"three damaged copies, then silence", {0x60, 0x60, 0x60}, true, false},
        {"two lost frames and one damaged", {0x40, 0x60, 0x40}, false, false},
        {"two lost frames, one damaged, then silence", {0x40, 0x60, 0x40}, true, true},
        {"three lost frames", {0x40, 0x40, 0x40}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Put({0x42});
        for (std::uint8_t cls : c.naks) {
            Feed(EncodeFrame(static_cast<std::uint8_t>(cls | 31), {}));
        }
        if (c.timer_pass) {
            AdvanceSeconds(2);
            link_timer();
        }
        EXPECT_EQ(Stats().retransmissions, c.naks.size() + (c.timer_pass ? 1 : 0));
        EXPECT_EQ(LinkStatus() & STATUS_LINK_FAILED, c.failed ? STATUS_LINK_FAILED : 0);
        // An ACK starts the count again, the borne passes with it.
        Feed(Ack(0));
        EXPECT_EQ(g_link.retry_count, 0u);
        EXPECT_EQ(g_link.forgiven_passes, 0u);
    }
}
