// Routing, the handshake's timing and the boot loader's version read, against an in-memory
// boot loader under a fake clock.
#include <gtest/gtest.h>

#include "errors/errors.h"
#include "firmware/dsp_access.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_link.h"
#include "tests/support/mini_boot_loader.h"

namespace {

using namespace orvel::firmware;
using outstation_testing::Bytes;
using outstation_testing::FakeLink;
using outstation_testing::MiniBootLoader;

// Fixture whose time moves only through clock_, so the tests can check pauses to the millisecond.
// The members are initialised in declaration order: clock_ has to come before link_, and both,
// like session_, before ctx_, which ties them together.
class DspTest : public ::testing::Test {
  protected:
    testing_support::FakeClock clock_;
    FakeLink link_{clock_};
    CCommsSession session_;
    OutStationContext ctx_{link_, clock_, session_, {}, {}, {}};
};

TEST_F(DspTest, RoutingWritesBothFramesWithTheirPauses) {
    const std::uint64_t start = clock_.NowMs();
    RouteToDsp(ctx_);
    EXPECT_EQ(link_.RawOut(), (Bytes{0x24, 0x02, 0xBF, 0x41, 0x24, 0x03, 0xC0, 0x0E, 0x32}));
    // raw_out has one entry per byte: index 3 ends the four-byte first frame and index 4 starts
    // the second. The gap between them is 500 ms, and 1500 ms more pass before the call returns.
    EXPECT_EQ(link_.raw_out[3].at_ms - start, 0u);
    EXPECT_EQ(link_.raw_out[4].at_ms - start, 500u);
    EXPECT_EQ(clock_.NowMs() - start, 2000u);
}

TEST_F(DspTest, HandshakeOnTheThirdPoke) {
    MiniBootLoader bl(link_);
    bl.answer_poke = 3;
    const std::uint64_t start = clock_.NowMs();
    EXPECT_TRUE(DspHandshake(ctx_));
    const std::uint64_t took = clock_.NowMs() - start;
    // Three intervals of 101 or 102 ms each, so 303 to 306 ms plus the wait for the answer.
    EXPECT_GT(took, 300u);
    EXPECT_LT(took, 310u);
    ASSERT_EQ(link_.raw_out.size(), 3u);
    EXPECT_EQ(link_.RawCount(0x00), 3u);
    // The first poke a little over one interval after the start, each next one the same.
    std::uint64_t previous = start;
    for (const auto& w : link_.raw_out) {
        EXPECT_GT(w.at_ms - previous, 100u);
        EXPECT_LE(w.at_ms - previous, 102u);
        previous = w.at_ms;
    }
}

TEST_F(DspTest, HandshakeDropsOtherBytesAndNeedsNoPokeWhenAnsweredEarly) {
    // 0x55 is the 'U' that answers a handshake. It comes at 20 ms, before the first poke falls due
    // after 100 ms, and the 0x41 ahead of it must be skipped.
    link_.QueueRaw(Bytes{0x41, 0x55}, 20);
    EXPECT_TRUE(DspHandshake(ctx_));
    EXPECT_TRUE(link_.raw_out.empty());
    EXPECT_EQ(link_.raw_waiting(), 0u);
}

TEST_F(DspTest, SilentLineFailsTheHandshakeJustAfterFiveSeconds) {
    const std::uint64_t start = clock_.NowMs();
    EXPECT_FALSE(DspHandshake(ctx_));
    EXPECT_GT(clock_.NowMs() - start, 5000u);
    EXPECT_LT(clock_.NowMs() - start, 5005u);
    // At up to 102 ms a poke, 49 fit into 5000 ms; the bound leaves one to spare.
    EXPECT_GE(link_.RawCount(0x00), 48u);
}

struct VersionCase {
    const char* name;
    std::string reply;  // what the boot loader sends after "@lv"
    std::string extra;  // already waiting right after the reply
    bool ok;
    std::string stored;
};

TEST_F(DspTest, BootVersionReplies) {
    // A plus ends the read only when nothing is waiting behind it: "V+2+.1+" is read to its end
    // and stored as "V2.1". The explicit length 8 keeps the characters after the embedded zero in
    // the reply.
    const VersionCase cases[] = {
        {"plain", "V2.10+", "", true, "V2.10"},
        {"bytes already waiting after the plus are kept", "V2.10+", "ab", true, "V2.10ab"},
        {"plus signs are not part of the text", "V+2+.1+", "", true, "V2.1"},
        {"a zero byte ends the text", std::string("V2\0junk+", 8), "", true, "V2"},
        {"cut at 103 characters", std::string(300, 'x') + "+", "", true, std::string(103, 'x')},
        {"Latin-1 widened", "\xB5V+", "", true, "\xC2\xB5V"},
        {"no plus: fails after the silence", "V2.10", "", false, ""},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh link and session for each case, so no unread byte or stored text carries over;
        // only the clock runs on.
        FakeLink link(clock_);
        CCommsSession session;
        // With "old" stored beforehand, the empty text expected of the failing case shows that a
        // failed read clears the version.
        session.SetBootVersion("old");
        OutStationContext ctx{link, clock_, session, {}, {}, {}};
        MiniBootLoader bl(link);
        bl.version = c.reply + c.extra;
        std::int32_t code = -1;
        EXPECT_EQ(ReadBootVersion(ctx, &code), c.ok);
        EXPECT_EQ(code, c.ok ? orvel::ERR_NONE : orvel::ERR_HANDSHAKE);
        EXPECT_EQ(session.BootVersion(), c.stored);
        EXPECT_EQ(bl.commands, "@lv ");
    }
}

TEST_F(DspTest, EndlessReplyIsBounded) {
    MiniBootLoader bl(link_);
    bl.version = "";
    link_.on_message = nullptr;
    std::int32_t code = 0;
    // A boot loader that talks without end and never sends '+'.
    link_.on_raw = [&, inner = link_.on_raw](std::uint8_t b) {
        inner(b);
        if (b == 'v') {
            for (int i = 0; i < 20000; ++i) {
                link_.QueueRaw("z", static_cast<std::uint64_t>(i));
            }
        }
    };
    EXPECT_FALSE(ReadBootVersion(ctx_, &code));
    EXPECT_EQ(code, orvel::ERR_HANDSHAKE);
}

TEST_F(DspTest, FailedHandshakeSendsNoVersionRequest) {
    MiniBootLoader bl(link_);
    bl.answer_poke = 0;
    session_.SetBootVersion("old");
    std::int32_t code = 0;
    EXPECT_FALSE(ReadBootVersion(ctx_, &code));
    EXPECT_EQ(code, orvel::ERR_HANDSHAKE);
    // The old version is gone although no command was sent.
    EXPECT_EQ(session_.BootVersion(), "");
    EXPECT_EQ(bl.commands, "");
}

TEST_F(DspTest, CancelStopsTheHandshake) {
    // Requested before the call, on a link where nothing answers: the abort code must win over the
    // handshake error that silence would give.
    session_.RequestCancel();
    std::int32_t code = 0;
    EXPECT_FALSE(ReadBootVersion(ctx_, &code));
    EXPECT_EQ(code, orvel::ERR_USER_ABORT);
}

}  // namespace
