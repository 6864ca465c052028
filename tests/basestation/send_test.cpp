// FormatThousands and SendFile over an in-memory channel.
#include "basestation/send.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "errors/errors.h"
#include "tests/support/fake_channel.h"
#include "tests/support/recording_frontend.h"
#include "tests/support/scratch_dir.h"

using namespace orvel;
using namespace basestation_test;
using testing_support::RecordingFrontEnd;
using testing_support::ScratchDir;
using testing_support::TextPattern;

// Checks thousands grouping and the sending of one file in blocks while a fake channel plays the
// Base Station. The fixture's Send writes the content to a scratch file and runs SendFile on it;
// the channel's peer callback answers the writes, so a test injects a fault by replacing peer or
// setting a failure field before Send. A block is a two-byte count followed by 48 data bytes, and
// a count of 0 marks the end block. Results are read from the returned code, the recorded writes
// and the recording front end.
TEST(FormatThousands, GroupsOfThreeWithCommas) {
    // The sign must not count as a digit: -123 stays without a comma while -1234 gets one.
    // INT64_MIN has no positive counterpart in 64 bits, so simply negating the value would
    // overflow on that row.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0"},
        {48, "48"},
        {999, "999"},
        {1000, "1,000"},
        {100000, "100,000"},
        {1234567, "1,234,567"},
        {INT64_MAX, "9,223,372,036,854,775,807"},
        {-123, "-123"},
        {-1234, "-1,234"},
        {INT64_MIN, "-9,223,372,036,854,775,808"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(FormatThousands(value), text) << value;
    }
}

namespace {

class SendFileTest : public ::testing::Test {
  protected:
    // Runs before the test body, so a test that needs silence or noise overwrites this peer before
    // it calls Send.
    void SetUp() override { link.peer = AckBlocks; }

    // Sends a file of the given content; the blocks written are returned.
    bool Send(const std::string& content, const ListPrefix* list = nullptr) {
        // The path stays in the fixture because later checks compare against it and some tests
        // send the same file again over a second channel.
        path = dir.Write("source.bin", content);
        return SendFile(link, fe, path, &code, list);
    }
    std::vector<Bytes> Blocks() const { return link.WritesOfSize(wire::BLOCK_SIZE); }
    static std::uint16_t Count(const Bytes& b) { return wire::GetU16(b.data()); }
    void ExpectEndState() {
        // Guards the back() call below; a failed ASSERT leaves this helper only, not the calling
        // test.
        ASSERT_FALSE(fe.statuses.empty());
        EXPECT_EQ(fe.statuses.back(), "");
        EXPECT_EQ(fe.position, 0);
        EXPECT_FALSE(fe.sending);
        EXPECT_EQ(fe.transfer_file, "");
    }

    ScratchDir dir;
    FakeChannel link;
    RecordingFrontEnd fe;
    std::string path;
    std::int32_t code = -1;
};

}  // namespace

// 100 bytes split as 48 + 48 + 4, and the fourth block carries the count 0.
TEST_F(SendFileTest, HundredBytesGoAsThreeBlocksAndAnEndBlock) {
    const std::string content = TextPattern(100);
    ASSERT_TRUE(Send(content));
    EXPECT_EQ(code, ERR_NONE);
    const auto blocks = Blocks();
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(Count(blocks[0]), 48);
    EXPECT_EQ(Count(blocks[1]), 48);
    EXPECT_EQ(Count(blocks[2]), 4);
    EXPECT_EQ(Count(blocks[3]), 0);
    std::string sent;
    for (int i = 0; i < 3; ++i) {
        // Data starts after the two count bytes, and the count limits what is taken, so the unused
        // rest of the 4-byte block stays out of the comparison.
        sent.append(blocks[i].begin() + 2, blocks[i].begin() + 2 + Count(blocks[i]));
    }
    EXPECT_EQ(sent, content);
    const auto texts = fe.ProgressTexts();
    EXPECT_EQ(texts.front(), "Transferring 0 of 100 bytes.  0% complete...");
    EXPECT_EQ(texts.back(), "Transferring 100 of 100 bytes.  100% complete...");
    EXPECT_EQ(fe.step, 48);
    EXPECT_TRUE(fe.Calls().front() == "step:48");
    EXPECT_EQ(fe.Calls()[1], "sending:on:" + path);
    ExpectEndState();
}

TEST_F(SendFileTest, MultipleOf48EndsWithAFullBlockThenTheEndBlock) {
    ASSERT_TRUE(Send(TextPattern(96)));
    const auto blocks = Blocks();
    ASSERT_EQ(blocks.size(), 3u);
    // 96 is exactly 2 x 48, so no short block hints at the end; the separate end block is still
    // required.
    EXPECT_EQ(Count(blocks[1]), 48);
    EXPECT_EQ(Count(blocks[2]), 0);
    EXPECT_EQ(fe.ProgressTexts().back(), "Transferring 96 of 96 bytes.  100% complete...");
}

TEST_F(SendFileTest, LargeTotalIsGroupedInEveryText) {
    ASSERT_TRUE(Send(TextPattern(1234567)));
    const auto texts = fe.ProgressTexts();
    EXPECT_EQ(texts.front(), "Transferring 0 of 1,234,567 bytes.  0% complete...");
    for (const auto& t : texts) {
        ASSERT_NE(t.find(" of 1,234,567 bytes."), std::string::npos) << t;
    }
    // 48 of 1,234,567 is about 0.004 percent, which shows as 0%.
    EXPECT_EQ(texts[1], "Transferring 48 of 1,234,567 bytes.  0% complete...");
    EXPECT_EQ(texts.back(), "Transferring 1,234,567 of 1,234,567 bytes.  100% complete...");
    // 25,720 full blocks cover 1,234,560 bytes, one more carries the remaining 7, and the last is
    // the end block.
    EXPECT_EQ(Blocks().size(), 1234567u / 48 + 1 + 1);
}

TEST_F(SendFileTest, ListPrefixOnEveryLoopTextButNotTheFirst) {
    ListPrefix list{2, 5, "second.exe"};
    ASSERT_TRUE(Send(TextPattern(100), &list));
    const auto texts = fe.ProgressTexts();
    EXPECT_EQ(texts.front(), "Transferring 0 of 100 bytes.  0% complete...");
    for (std::size_t i = 1; i < texts.size(); ++i) {
        // Searching backwards from position 0 can only match at the start, so this is a
        // starts-with test.
        EXPECT_EQ(texts[i].rfind("Transferring file 2 of 5 (second.exe).  Transferring ", 0), 0u)
            << texts[i];
    }
}

TEST_F(SendFileTest, AnotherByteBeforeTheAcknowledgementIsIgnored) {
    link.peer = [](FakeChannel& ch, const Bytes& w) {
        if (w.size() == wire::BLOCK_SIZE) {
            // The end block's acknowledgement is a single read: only data blocks get noise.
            ch.Feed(wire::GetU16(w.data()) != 0 ? Bytes{0x15, wire::ACK_BYTE} : Bytes{0x40});
        }
    };
    ASSERT_TRUE(Send(TextPattern(100)));
    // Three data blocks and the end block: the stray byte neither ended the wait nor caused a
    // block to be sent again.
    EXPECT_EQ(Blocks().size(), 4u);
}

TEST_F(SendFileTest, MissingAcknowledgementStopsWithoutAnEndBlock) {
    int blocks = 0;
    link.peer = [&](FakeChannel& ch, const Bytes& w) {
        // The counter moves on block writes only, because the size test comes first; the first
        // block is answered and the second is not.
        if (w.size() == wire::BLOCK_SIZE && ++blocks < 2) {
            ch.Feed({wire::ACK_BYTE});
        }
    };
    const std::uint64_t start = link.clock_.NowMs();
    EXPECT_FALSE(Send(TextPattern(500)));
    EXPECT_EQ(code, ERR_NO_DATA_ACK);
    const auto sent = Blocks();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Count(sent[1]), 48);  // no end block after the unanswered one
    const std::uint64_t waited = link.clock_.NowMs() - start;
    // Time is read from the channel's own clock. The lower bound shows that the full wait was
    // granted, the upper one that the wait is not repeated over and over.
    EXPECT_GE(waited, kBlockAckWaitMs);
    EXPECT_LT(waited, 2 * kBlockAckWaitMs + 500);
    ExpectEndState();
}

TEST_F(SendFileTest, EndBlockWithoutAcknowledgementFails) {
    link.peer = [](FakeChannel& ch, const Bytes& w) {
        if (w.size() == wire::BLOCK_SIZE && wire::GetU16(w.data()) != 0) {
            ch.Feed({wire::ACK_BYTE});
        }
    };
    // All 100 bytes were acknowledged here, yet the transfer still fails: success needs the answer
    // to the end block too.
    EXPECT_FALSE(Send(TextPattern(100)));
    EXPECT_EQ(code, ERR_NO_DATA_ACK);
    EXPECT_EQ(Blocks().size(), 4u);
}

TEST_F(SendFileTest, CloseConfirmedBeforeABlockFinishesThatBlockThenSendsTheEndBlock) {
    fe.on_pump = [&](int pump) {
        // The abort arrives at the second pump, so the second block still goes out whole. Without
        // it 500 bytes would take eleven data blocks.
        if (pump == 2) {
            fe.abort = true;
        }
    };
    EXPECT_FALSE(Send(TextPattern(500)));
    EXPECT_EQ(code, ERR_USER_ABORT);
    const auto blocks = Blocks();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(Count(blocks[1]), 48);
    EXPECT_EQ(Count(blocks[2]), 0);
    ExpectEndState();
}

TEST_F(SendFileTest, EmptyFileGetsAnEndBlockAndItsAcknowledgementDecides) {
    EXPECT_TRUE(Send(""));
    EXPECT_EQ(code, ERR_NONE);
    ASSERT_EQ(Blocks().size(), 1u);
    EXPECT_EQ(Count(Blocks()[0]), 0);
    for (const auto& t : fe.ProgressTexts()) {
        EXPECT_EQ(t, "Transferring 0 of 0 bytes.");  // no percentage of 0 / 0
    }

    // This channel has no peer and never answers. The single block expected below shows that an
    // unanswered end block is not repeated.
    FakeChannel silent;
    RecordingFrontEnd fe2;
    std::int32_t code2 = -1;
    EXPECT_FALSE(SendFile(silent, fe2, path, &code2));
    EXPECT_EQ(code2, ERR_NO_DATA_ACK);
    EXPECT_EQ(silent.WritesOfSize(wire::BLOCK_SIZE).size(), 1u);
}

TEST_F(SendFileTest, UnopenableSourceSendsNothing) {
    // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would
    // hang the test instead of failing.
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& bad : {dir / "missing.bin", dir.path(), fifo}) {
        RecordingFrontEnd fresh;
        code = -1;
        EXPECT_FALSE(SendFile(link, fresh, bad, &code)) << bad;
        EXPECT_EQ(code, ERR_OPEN_FILE);
        EXPECT_TRUE(link.written.empty());
        EXPECT_TRUE(fresh.statuses.empty());
        EXPECT_FALSE(fresh.sending);
    }
}

TEST_F(SendFileTest, PortFailureEndsAtOnceWithoutAnEndBlock) {
    // Two writes succeed and are acknowledged, and the third fails. The code is the same as for a
    // missing acknowledgement; HadHardError and the zero timeouts tell the two apart.
    link.fail_writes_after = 2;
    EXPECT_FALSE(Send(TextPattern(1000)));
    EXPECT_EQ(code, ERR_NO_DATA_ACK);
    EXPECT_TRUE(link.HadHardError());
    EXPECT_EQ(Blocks().size(), 2u);
    EXPECT_EQ(link.timeouts, 0);

    // A read failure in the acknowledgement wait does not spin until the deadline.
    FakeChannel broken;
    broken.fail_reads = true;
    RecordingFrontEnd fe2;
    const std::uint64_t start = broken.clock_.NowMs();
    EXPECT_FALSE(SendFile(broken, fe2, path, &code));
    EXPECT_EQ(broken.WritesOfSize(wire::BLOCK_SIZE).size(), 1u);
    // The block went out but the first read failed, so no time at all may pass on the fake clock.
    EXPECT_EQ(broken.clock_.NowMs(), start);
}
