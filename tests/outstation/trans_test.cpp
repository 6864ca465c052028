// Transactions over a scripted link: what each outcome leaves in trans_last_error and in the
// caller's buffer, and that a rejected reply does not linger for the next transaction.
#include "trans/trans.h"

#include <gtest/gtest.h>

#include "errors/errors.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_link.h"

namespace {

using orvel::trans_last_error;
using outstation_testing::Bytes;
using outstation_testing::FakeLink;

class TransTest : public ::testing::Test {
  protected:
    // trans_last_error is global and keeps its value from one test to the next; the -1 marks it as
    // not yet written.
    void SetUp() override { trans_last_error = -1; }
    // Request and reply share one buffer, sized for the longer of the two, so a reply overwrites
    // the request. Request(0x05, 1, 8) sends one byte from an eight-byte buffer whose other bytes
    // are zero, which lets a test see how far a reply was copied.
    bool Request(std::uint8_t code, std::uint16_t request_len, std::uint16_t reply_len,
                 std::int32_t timeout_ms = 2000) {
        buffer_.assign(std::max(request_len, reply_len), 0);
        buffer_[0] = code;
        return orvel::trans::trans_request(link_, clock_, buffer_.data(), request_len,
                                           buffer_.data(), reply_len, timeout_ms);
    }
    static Bytes Reply(std::uint8_t code, std::size_t size) {
        // The filler differs from the zeros of the request buffer, so copied bytes can be told
        // from untouched ones.
        Bytes r(size, 0x11);
        if (size > 0) {
            r[0] = code;
        }
        return r;
    }

    testing_support::FakeClock clock_;
    FakeLink link_{clock_};
    Bytes buffer_;
};

struct ReplyCase {
    const char* name;
    Bytes reply;  // empty: no reply at all
    bool ok;
    std::int32_t error;
};

// Against an expected size of 8, a reply of 7 fits the buffer and is the wrong size, while one of
// 9 does not fit and gives TRANS_NO_SPACE. A reply of the right size is still refused when its
// first byte is not the code of the request.
TEST_F(TransTest, ReplyShapesGiveTheirErrors) {
    const ReplyCase cases[] = {
        {"exact", Reply(0x05, 8), true, orvel::TRANS_OK},
        {"one short", Reply(0x05, 7), false, orvel::TRANS_BAD_SIZE},
        {"one long", Reply(0x05, 9), false, orvel::TRANS_NO_SPACE},
        {"wrong code", Reply(0x06, 8), false, orvel::TRANS_INVALID_MESSAGE},
        {"high code byte compared unsigned", Reply(0x85, 8), false, orvel::TRANS_INVALID_MESSAGE},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one link, so a reply left behind by one case would be taken as the
        // answer to the next.
        link_.QueueMessage(c.reply, 50);
        EXPECT_EQ(Request(0x05, 1, 8), c.ok);
        EXPECT_EQ(trans_last_error.load(), c.error);
        EXPECT_EQ(link_.messages_waiting(), 0u) << "a reply must not linger";
    }
}

// A failed transaction can still change the caller's buffer. The 31 bytes arrive at indexes 0 to
// 30 before the size is checked, and index 31 keeps the zero that Request put there.
TEST_F(TransTest, ShortReplyIsCopiedBeforeItIsRejected) {
    Bytes reply = Reply(0x00, 31);
    reply[30] = 0x7E;
    link_.QueueMessage(reply);
    EXPECT_FALSE(Request(0x00, 32, 32));
    EXPECT_EQ(trans_last_error.load(), orvel::TRANS_BAD_SIZE);
    EXPECT_EQ(buffer_[30], 0x7E);
    EXPECT_EQ(buffer_[31], 0x00) << "nothing written past the reply";
}

TEST_F(TransTest, OversizedReplyIsDroppedAndTheNextTransactionSucceeds) {
    link_.QueueMessage(Reply(0x05, 9));
    EXPECT_FALSE(Request(0x05, 1, 8));
    EXPECT_EQ(trans_last_error.load(), orvel::TRANS_NO_SPACE);
    // Queued only after the first request has failed. Had the nine-byte reply stayed in the link,
    // the second request would meet it first and fail the same way.
    link_.QueueMessage(Reply(0x05, 8), 10);
    EXPECT_TRUE(Request(0x05, 1, 8));
}

// The limit itself still belongs to the wait: the request gives up after more than 5000 ms on the
// clock it was given, and less than 10 ms later.
TEST_F(TransTest, NoReplyTimesOutJustAfterTheLimit) {
    const std::uint64_t start = clock_.NowMs();
    EXPECT_FALSE(Request(0x00, 32, 32, 5000));
    EXPECT_EQ(trans_last_error.load(), orvel::TRANS_TIMEOUT);
    const std::uint64_t took = clock_.NowMs() - start;
    EXPECT_GT(took, 5000u);
    EXPECT_LT(took, 5010u);
}

TEST_F(TransTest, SlowAcknowledgementIsWaitedFor) {
    // Counts the looks at the link before the request shows as acknowledged, not milliseconds. The
    // reply is queued even before the request goes out, and must still be there when the
    // acknowledgement comes.
    link_.ack_after_looks = 500;
    link_.QueueMessage(Reply(0x05, 8), 100);
    EXPECT_TRUE(Request(0x05, 1, 8));
    EXPECT_EQ(trans_last_error.load(), orvel::TRANS_OK);
}

// The error names the stage that was reached: a link that fails before the acknowledgement gives
// TRANS_NO_ACK, and one that fails while the reply is awaited gives TRANS_NO_HEARTBEAT.
TEST_F(TransTest, LinkFailuresAreToldApart) {
    link_.fail_on_send = true;
    EXPECT_FALSE(Request(0x05, 1, 8));
    EXPECT_EQ(trans_last_error.load(), orvel::TRANS_NO_ACK);
    EXPECT_EQ(link_.sent.size(), 1u) << "the request went out before the failure was seen";

    link_.fail_on_send = false;
    link_.comm_reset();
    link_.fail_while_waiting = true;
    EXPECT_FALSE(Request(0x05, 1, 8));
    EXPECT_EQ(trans_last_error.load(), orvel::TRANS_NO_HEARTBEAT);
}

// The same error as for an oversized reply, so TRANS_NO_SPACE alone does not tell whether the
// request ever left.
TEST_F(TransTest, RefusedRequestIsNoSpace) {
    link_.refuse_put = true;
    EXPECT_FALSE(Request(0x05, 1, 8));
    EXPECT_EQ(trans_last_error.load(), orvel::TRANS_NO_SPACE);
}

TEST_F(TransTest, NullBuffersAreBadParametersAndSendNothing) {
    std::uint8_t buf[8] = {0x05};
    EXPECT_FALSE(orvel::trans::trans_request(link_, clock_, nullptr, 1, buf, 8, 100));
    EXPECT_EQ(trans_last_error.load(), orvel::TRANS_BAD_PARAMETER);
    // Set back before each call, or the error of the call before would pass for this one's.
    trans_last_error = -1;
    EXPECT_FALSE(orvel::trans::trans_request(link_, clock_, buf, 1, nullptr, 8, 100));
    EXPECT_EQ(trans_last_error.load(), orvel::TRANS_BAD_PARAMETER);
    trans_last_error = -1;
    EXPECT_FALSE(orvel::trans::trans_send(link_, clock_, nullptr, 1));
    EXPECT_EQ(trans_last_error.load(), orvel::TRANS_BAD_PARAMETER);
    EXPECT_TRUE(link_.sent.empty());
}

// An unfinished message ends the transaction with the size error; it is not waited out until
// TRANS_TIMEOUT, which is kept for no reply at all.
TEST_F(TransTest, ReplyStillArrivingInPiecesIsTheWrongSize) {
    link_.QueuePartialMessage(252);
    EXPECT_FALSE(Request(0x00, 32, 32));
    EXPECT_EQ(trans_last_error.load(), orvel::TRANS_BAD_SIZE);
}

// trans_receive writes the error only when it fails, so trans_last_error means something after it
// only if it returned false. trans_request differs: its success stores TRANS_OK.
TEST_F(TransTest, SuccessfulReceiveLeavesTheErrorAlone) {
    trans_last_error = 4;
    link_.QueueMessage(Reply(0x05, 8));
    std::uint8_t buf[8] = {};
    std::uint16_t reported = 0;
    EXPECT_TRUE(orvel::trans::trans_receive(link_, clock_, buf, 8, &reported, 100));
    EXPECT_EQ(reported, 8);
    EXPECT_EQ(trans_last_error.load(), 4);
}

}  // namespace

namespace {

TEST_F(TransTest, CancelEndsBothWaits) {
    const std::atomic<bool> cancel{true};
    std::uint8_t buf[8] = {0x05};
    link_.ack_after_looks = 1'000'000;  // never acknowledged
    const std::uint64_t start = clock_.NowMs();
    EXPECT_FALSE(orvel::trans::trans_request(link_, clock_, buf, 1, buf, 8, 2000, &cancel));
    // The first call could end only in the wait for the acknowledgement. Now that comes at once,
    // and as no reply is queued, the second call ends in the wait for the reply. Both together
    // take under 10 ms of a 2000 ms limit.
    link_.ack_after_looks = 0;
    EXPECT_FALSE(orvel::trans::trans_request(link_, clock_, buf, 1, buf, 8, 2000, &cancel));
    EXPECT_LT(clock_.NowMs() - start, 10u);
}

TEST_F(TransTest, APortThatGoesAwayEndsTheWaitAtOnce) {
    // Unplugged while the request waits for its acknowledgement, or while the reply is
    // awaited: either wait ends at the hang-up, not at the link's failure or the time-out.
    struct Case {
        const char* name;
        int ack_after_looks;  // the request stays unacknowledged this long
        std::int32_t error;
    };
    const Case cases[] = {
        {"waiting for the acknowledgement", 1 << 30, orvel::TRANS_NO_ACK},
        {"waiting for the reply", 0, orvel::TRANS_NO_HEARTBEAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a link of its own, so the lost port of the first does not reach the
        // second. The clock is shared and has moved on, which is why the hang-up is set from the
        // present time.
        FakeLink link(clock_);
        ASSERT_EQ(link.comm_open_str("/dev/fake0", 57600), 0);
        link.ack_after_looks = c.ack_after_looks;
        link.hang_up_at_ms = clock_.NowMs() + 300;
        buffer_.assign(8, 0);
        buffer_[0] = 0x05;
        EXPECT_FALSE(
            orvel::trans::trans_request(link, clock_, buffer_.data(), 1, buffer_.data(), 8, 5000));
        EXPECT_EQ(trans_last_error.load(), c.error);
        // The difference is unsigned: a wait that ended before the hang-up would wrap round to a
        // huge number and fail this check too.
        EXPECT_LT(clock_.NowMs() - link.hang_up_at_ms, 10u);
        EXPECT_TRUE(link.port_lost());
    }
}

}  // namespace
