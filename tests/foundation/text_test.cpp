/*
 * Checks that text conversion drops no characters: Latin-1 bytes 1 to 255 survive the trip through
 * UTF-8 and back, and bytes of a broken sequence count one each, so E2 82 gives two.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

TEST(Text, Latin1RoundTripsThroughUtf8) {
    std::string all;
    for (int c = 1; c < 256; ++c) {
        all.push_back(static_cast<char>(c));
    }
    EXPECT_EQ(orvel::Utf8ToLow8(orvel::Latin1ToUtf8(all)), all);
}

TEST(Text, MalformedUtf8NeverLosesCharacters) {
    struct Case {
        std::string in;
        std::size_t chars;
    };
    const Case cases[] = {
        {"abc", 3},
        {"\xC3", 1},      // lead byte cut off at the end
        {"\x80\x80", 2},  // stray continuation bytes
        {"\xE2\x82", 2},  // truncated three-byte sequence
        {"\xF0\x9F\x98\x80", 1},
        {"\xC3(", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvel::DecodeUtf8(c.in).size(), c.chars) << c.in;
    }
}
