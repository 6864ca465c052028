// The version text built from a version reply, and the two queries over a scripted link.
#include <gtest/gtest.h>

#include <array>

#include "errors/errors.h"
#include "firmware/outstation_queries.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_link.h"

namespace {

using namespace orvel::firmware;
using outstation_testing::Bytes;
using outstation_testing::FakeLink;

// Puts the three numbers at bytes 2 to 4, the first text in bytes 10 to 21 and the second in bytes
// 22 to 31. A text as long as its field or longer fills it and leaves no ending zero; a shorter
// one keeps the zeros of the fill. The size is applied last, so 31 cuts the final byte of the
// second text field.
Bytes VersionReply(std::uint8_t major, std::uint8_t minor, std::uint8_t rev, const std::string& t1,
                   const std::string& t2, std::size_t size = 32) {
    Bytes r(32, 0);
    r[2] = major;
    r[3] = minor;
    r[4] = rev;
    std::copy_n(t1.begin(), std::min<std::size_t>(t1.size(), 12), r.begin() + 10);
    std::copy_n(t2.begin(), std::min<std::size_t>(t2.size(), 10), r.begin() + 22);
    r.resize(size);
    return r;
}

// Reads 32 bytes whatever the size of the reply, so it must only be given replies of the full
// length.
std::string Text(const Bytes& reply) {
    std::array<std::uint8_t, 32> a{};
    std::copy_n(reply.begin(), 32, a.begin());
    return VersionTextFromReply(a);
}

// The third number below 26 counts from 'A': 2 gives 'C' and 25 gives 'Z'. From 26 on the number
// is the character code itself, so 26 gives 0x1A and 67 gives 'C' again. The second number is
// padded to two digits, 5 to "05".
TEST(VersionText, Fields) {
    struct Case {
        Bytes reply;
        std::string text;
    } cases[] = {
        {VersionReply(1, 5, 2, "ABC", "XYZ"), "V1.05.C - ABC - XYZ"},
        {VersionReply(1, 5, 25, "A", "B"), "V1.05.Z - A - B"},
        {VersionReply(1, 5, 26, "A", "B"), "V1.05.\x1A - A - B"},
        {VersionReply(1, 5, 67, "A", "B"), "V1.05.C - A - B"},
        {VersionReply(200, 7, 0, "", ""), "V200.07.A -  - "},
        // A field without its zero ends with the field; a Latin-1 letter is widened.
        {VersionReply(2, 10, 1, "ABCDEFGHIJKLMNOP", "0123456789XYZ"),
         "V2.10.B - ABCDEFGHIJKL - 0123456789"},
        {VersionReply(2, 10, 1, "Caf\xE9", "x"), "V2.10.B - Caf\xC3\xA9 - x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text(c.reply), c.text);
    }
}

class QueryTest : public ::testing::Test {
  protected:
    testing_support::FakeClock clock_;
    FakeLink link_{clock_};
    CCommsSession session_;
    // Built from the members above it, so it has to stay below them: members are initialized in
    // the order of their declaration.
    OutStationContext ctx_{link_, clock_, session_, {}, {}, {}};
};

TEST_F(QueryTest, VersionIsStoredAndTheLinkReset) {
    link_.on_message = [&](const Bytes& m) {
        EXPECT_EQ(m, Bytes(32, 0));
        link_.QueueMessage(VersionReply(1, 5, 2, "ABC", "XYZ"), 30);
    };
    // Starts at -1 so that the 0 expected below must have been written by the query.
    std::int32_t code = -1;
    EXPECT_TRUE(QueryFirmwareVersion(ctx_, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(session_.FirmwareVersion(), "V1.05.C - ABC - XYZ");
    EXPECT_EQ(link_.calls, (std::vector<std::string>{"comm_reset"}));
}

TEST_F(QueryTest, ShortVersionReplyFailsAndLeavesNoText) {
    // An old text is stored first, so the empty text at the end shows that the failed query
    // cleared it.
    session_.SetFirmwareVersion("old");
    link_.on_message = [&](const Bytes&) {
        link_.QueueMessage(VersionReply(1, 5, 2, "A", "B", 31));
    };
    std::int32_t code = 0;
    EXPECT_FALSE(QueryFirmwareVersion(ctx_, &code));
    // The caller's code only says that the transaction failed; the cause, here 31 bytes in place
    // of 32, is in trans_last_error.
    EXPECT_EQ(code, orvel::ERR_TRANS);
    EXPECT_EQ(orvel::trans_last_error.load(), orvel::TRANS_BAD_SIZE);
    EXPECT_EQ(session_.FirmwareVersion(), "");
    EXPECT_TRUE(link_.calls.empty()) << "no reset after a failed query";
}

TEST_F(QueryTest, ChargerFlag) {
    // Any bit of the byte counts as a charger, hence 0x80 beside 1. A missing charger is still a
    // successful query: it returns true and reports ERR_NO_CHARGER through the code, so a caller
    // has to look at more than the return value.
    for (std::uint8_t flag : {0, 1, 0x80}) {
        link_.on_message = [&](const Bytes& m) {
            EXPECT_EQ(m, Bytes{0x05});
            Bytes r(8, 0);
            r[0] = 0x05;
            r[6] = flag;
            link_.QueueMessage(r);
        };
        bool charger = false;
        std::int32_t code = 0;
        EXPECT_TRUE(QueryCharger(ctx_, &charger, &code));
        EXPECT_EQ(charger, flag != 0);
        EXPECT_EQ(code, flag == 0 ? orvel::ERR_NO_CHARGER : 0);
    }
}

TEST_F(QueryTest, ChargerTimeout) {
    // Starts true because a query that wrote false on failure would otherwise go unnoticed.
    bool charger = true;
    std::int32_t code = 0;
    const std::uint64_t start = clock_.NowMs();
    EXPECT_FALSE(QueryCharger(ctx_, &charger, &code));
    EXPECT_EQ(code, orvel::ERR_TRANS);
    EXPECT_EQ(orvel::trans_last_error.load(), orvel::TRANS_TIMEOUT);
    EXPECT_TRUE(charger) << "unchanged";
    EXPECT_GT(clock_.NowMs() - start, 2000u);
}

}  // namespace
