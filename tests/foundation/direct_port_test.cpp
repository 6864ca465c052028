// The direct port against a pseudo-terminal peer.
#include "basestation/direct_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/fake_clock.h"
#include "tests/support/pty_pair.h"

using orvel::DirectPort;
using testing_support::FakeClock;
using testing_support::PtyPair;

namespace {

// Builds a reply with the port's own wire encoding, so the tests do not fix the byte order a
// second time.
std::vector<std::uint8_t> Word(std::uint32_t v) {
    std::vector<std::uint8_t> w(4);
    orvel::wire::PutU32(w.data(), v);
    return w;
}

// The test plays the base station on the master end while the port holds the slave end. The clock
// is declared before the port, which is given it at construction, so it also outlives the port.
class DirectPortTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(port.Open(pty.slave_path())) << port.LastError(); }
    PtyPair pty;
    FakeClock clock;
    DirectPort port{clock};
};

}  // namespace

TEST_F(DirectPortTest, OpenSetsTheFlagAndAFailedOpenClearsIt) {
    EXPECT_TRUE(port.m_bPortOpen);
    DirectPort other;
    EXPECT_FALSE(other.Open("/dev/does-not-exist-orvel"));
    EXPECT_FALSE(other.m_bPortOpen);
    EXPECT_NE(other.LastError().find("No such file"), std::string::npos);
    port.Close();
    EXPECT_FALSE(port.m_bPortOpen);
}

// The five seconds pass on the fake clock. The real-time bound of two seconds shows that the port
// waits by the clock it was given, and the 300 ms margin leaves room for its polling steps.
// Silence is a plain failure, not a hard error.
TEST_F(DirectPortTest, SilenceFailsAfterALittleOverFiveSeconds) {
    const std::uint64_t start = clock.NowMs();
    const auto real_start = std::chrono::steady_clock::now();
    std::uint8_t buf[4];
    EXPECT_FALSE(port.ReadExact(buf, sizeof buf));
    const std::uint64_t took = clock.NowMs() - start;
    EXPECT_GE(took, 5000u);
    EXPECT_LT(took, 5300u);
    EXPECT_FALSE(port.HadHardError());
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(2));
}

TEST(DirectPortRealTime, BlockArrivingInThreePiecesIsJoinedInOrder) {
    PtyPair pty;
    DirectPort port;  // real clock: the pieces come with real gaps
    ASSERT_TRUE(port.Open(pty.slave_path()));
    std::vector<std::uint8_t> block(orvel::wire::BLOCK_SIZE);
    for (std::size_t i = 0; i < block.size(); ++i) {
        // The factor 7 is odd, so no value repeats within 256 bytes and a lost or misplaced byte
        // changes the comparison.
        block[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    // The pieces hold 10 bytes, 23 bytes and the rest. Both pauses are far below the five-second
    // silence limit, so one ReadExact call has to carry on across them.
    std::thread peer([&] {
        pty.Write({block.begin(), block.begin() + 10});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pty.Write({block.begin() + 10, block.begin() + 33});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pty.Write({block.begin() + 33, block.end()});
    });
    std::vector<std::uint8_t> got(block.size());
    // EXPECT and not ASSERT: leaving the test before the join would destroy a running std::thread,
    // which ends the process.
    EXPECT_TRUE(port.ReadExact(got.data(), got.size()));
    peer.join();
    EXPECT_EQ(got, block);
}

// The first reply must be 25, and the second may be 28 or 25. A right second value does not make
// up for a wrong first one, as 28 then 28 shows.
TEST_F(DirectPortTest, LinkCheckCases) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> replies;
        bool expected;
    };
    const Case cases[] = {
        {"25 then 28 passes", {25, 28}, true},  {"25 then 25 passes", {25, 25}, true},
        {"28 first fails", {28, 28}, false},    {"28 then 25 fails", {28, 25}, false},
        {"25 then silence fails", {25}, false}, {"25 then another value fails", {25, 3}, false},
        {"silence fails", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::thread peer([&] {
            // The peer waits for the command before it answers. The four bytes are the same RESET
            // frame that the link layer sends.
            const auto frame = pty.Read(4, 2000);
            EXPECT_EQ(frame, (std::vector<std::uint8_t>{0x24, 0x02, 0xBF, 0x41}));
            for (std::uint32_t v : c.replies) {
                pty.Write(Word(v));
            }
        });
        EXPECT_EQ(port.InitialiseBaseLink(), c.expected);
        peer.join();
        // A check that fails on its first reply can leave the second unread; without the purge the
        // next case would take it as its own first reply.
        ASSERT_TRUE(port.Purge());
    }
}

TEST_F(DirectPortTest, LinkCheckOnAClosedPortWritesNothing) {
    port.Close();
    EXPECT_FALSE(port.InitialiseBaseLink());
    // An empty result after 100 ms means that no byte of the command reached the peer.
    EXPECT_TRUE(pty.Read(1, 100).empty());
}

TEST(DirectPortRealTime, DeviceDisappearingMidReadIsAHardErrorNotAHang) {
    PtyPair pty;
    DirectPort port;
    ASSERT_TRUE(port.Open(pty.slave_path()));
    std::thread peer([&] {
        pty.Write({1, 2});
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pty.CloseMaster();
    });
    // Larger than the two bytes sent, so the read is still waiting when the master end closes. The
    // device is then gone for writing as well.
    std::uint8_t buf[50];
    EXPECT_FALSE(port.ReadExact(buf, sizeof buf));
    peer.join();
    EXPECT_TRUE(port.HadHardError());
    EXPECT_FALSE(port.LastError().empty());
    EXPECT_FALSE(port.WriteByte(orvel::wire::ACK_BYTE));
}

TEST(DirectPortClosed, WritesAndReadsFailAsHardErrors) {
    DirectPort port;
    std::uint8_t b = 0;
    EXPECT_FALSE(port.Write(&b, 1));
    EXPECT_TRUE(port.HadHardError());
    // Without this, the hard error checked below could be the one left by the failed write.
    port.ClearError();
    EXPECT_FALSE(port.ReadExact(&b, 1));
    EXPECT_TRUE(port.HadHardError());
}

// The field has 48 bytes and the last is kept for the ending zero: 47 characters fit, and 48 are
// refused before the field is touched.
TEST(NameField, FitsUpToFortySevenCharactersAndRefusesMore) {
    std::array<std::uint8_t, orvel::wire::NAME_FIELD_SIZE> field{};
    std::string error;

    const std::string n47(47, 'x');
    ASSERT_TRUE(orvel::BuildNameField(n47, &field, &error));
    EXPECT_EQ(field[46], 'x');
    EXPECT_EQ(field[47], 0);

    // Filling with EE first shows that the builder itself clears everything behind the name.
    field.fill(0xEE);
    ASSERT_TRUE(orvel::BuildNameField("APP.EXE", &field, &error));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(field.data())), "APP.EXE");
    for (std::size_t i = 7; i < field.size(); ++i) {
        EXPECT_EQ(field[i], 0) << i;
    }

    field.fill(0xEE);
    EXPECT_FALSE(orvel::BuildNameField(std::string(48, 'x'), &field, &error));
    EXPECT_NE(error.find("too long"), std::string::npos);
    EXPECT_EQ(field[0], 0xEE);  // untouched

    // Characters beyond Latin-1 carry their low 8 bits; a character counts once.
    ASSERT_TRUE(orvel::BuildNameField("\xC3\xA9\xE2\x82\xAC", &field, &error));  // é €
    // C3 A9 is U+00E9 and E2 82 AC is U+20AC, so five input bytes become the two bytes E9 and AC,
    // followed by zeros.
    EXPECT_EQ(field[0], 0xE9);
    EXPECT_EQ(field[1], 0xAC);
    EXPECT_EQ(field[2], 0);
}

// A block is 50 bytes on the wire: a two-byte count, low byte first, then up to 48 data bytes.
TEST(TransferBlock, EncodesLittleEndianCountAndRefusesOversizedCounts) {
    orvel::TransferBlock block;
    block.count = 48;
    block.data[0] = 0xAA;
    const auto raw = block.Encode();
    EXPECT_EQ(raw[0], 48);
    EXPECT_EQ(raw[1], 0);
    EXPECT_EQ(raw[2], 0xAA);

    orvel::TransferBlock back;
    ASSERT_TRUE(orvel::TransferBlock::Decode(raw.data(), &back));
    EXPECT_EQ(back.count, 48);
    std::array<std::uint8_t, 50> bad{};
    bad[0] = 49;
    EXPECT_FALSE(orvel::TransferBlock::Decode(bad.data(), &back));
    // The low byte alone, 0x30 or 48, would be allowed; only a decoder that also takes in the high
    // byte sees 0x130 and refuses.
    bad[0] = 0x30;
    bad[1] = 0x01;  // 304
    EXPECT_FALSE(orvel::TransferBlock::Decode(bad.data(), &back));
}
