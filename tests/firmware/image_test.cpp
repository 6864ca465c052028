// The firmware image validator: a table of small images, each checked from a file and
// from memory.
#include "firmware/image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "errors/errors.h"
#include "tests/support/image_builder.h"
#include "tests/support/scratch_dir.h"

using fwtest::BuildImage;
using fwtest::Bytes;
using fwtest::Cat;
using fwtest::ImageLayout;
using fwtest::Record;
using orvel::firmware::FirmwareHeader;
using orvel::firmware::ImageCheck;

namespace {

// The checksum is the complement of the sum of length and data, without the type: 04 + 00 + 10 +
// 20 = 34 hex, and FF - 34 = CB. The length 4 counts the three data bytes and the checksum.
const Bytes kGoodRecord = {0x02, 0x04, 0x00, 0x10, 0x20, 0xCB};
const Bytes kBadChecksum = {0x02, 0x04, 0x00, 0x10, 0x20, 0xCA};

// The count is passed apart from the bytes, so a case can announce more records than it supplies.
ImageLayout Section1(std::uint16_t count, Bytes bytes) {
    ImageLayout s;
    s.count1 = count;
    s.section1 = std::move(bytes);
    return s;
}

// An empty reason stands for the standard text of the code; a case sets its own only where the
// validator gives a more specific text.
struct Case {
    const char* what;
    Bytes image;
    int code;                 // expected code; 0 for a pass
    const char* reason = "";  // expected text when it is not ErrorText(code)
};

std::vector<Case> Cases() {
    // The gap keeps section 2 from starting right behind section 1, so this image passes only when
    // the reader goes to the offset in the header.
    ImageLayout two_sections;
    two_sections.count1 = 2;
    two_sections.section1 = Cat({Record(0, {0x00, 0x00, 'H', 'D'}), kGoodRecord});
    two_sections.count2 = 1;
    two_sections.gap = {0xFF, 0x13, 0x00};  // never read
    two_sections.section2 = Record(8, {0x00, 0x00, 0x00});

    // Code 10 with its standard text has to come from section 1 alone: three 07 bytes read as
    // records would end in another result.
    ImageLayout s1_bad_s2_broken = Section1(1, kBadChecksum);
    s1_bad_s2_broken.count2 = 3;
    s1_bad_s2_broken.section2 = {0x07, 0x07, 0x07};

    ImageLayout s2_bad = Section1(1, kGoodRecord);
    s2_bad.count2 = 1;
    s2_bad.section2 = kBadChecksum;

    // Section 1 is good and section 2 holds one of its two announced records, so the short-image
    // failure can only come from section 2.
    ImageLayout s2_short = Section1(1, kGoodRecord);
    s2_short.count2 = 2;
    s2_short.section2 = kGoodRecord;

    ImageLayout s2_offset_past_end = Section1(1, kGoodRecord);
    s2_offset_past_end.count2 = 1;
    // The whole image is only a few hundred bytes long, so this offset leads to no record at all.
    s2_offset_past_end.section2_offset = 100000;

    ImageLayout be_magic;
    be_magic.big_endian_magic = true;

    Bytes header_only_short = BuildImage({});
    // 200 of the 256 header bytes still include the magic number, so this is a short image with
    // code 10. The empty and the three-byte images end before the magic is complete and give 8.
    header_only_short.resize(200);

    const char* kShort = orvel::firmware::kShortImageText;
    const char* kZero = orvel::firmware::kZeroLengthText;
    // A bad type uses up one byte and one count, a bad checksum the whole record, and checking
    // goes on after either. With count 3, the bytes 05, good record, bad record give 9, then
    // nothing, then 10, and 10 is reported. A good record after a failure does not clear it.
    return {
        {"header only, both counts 0", BuildImage({}), 0},
        {"the example record", BuildImage(Section1(1, kGoodRecord)), 0},
        {"the example record, checksum off by one", BuildImage(Section1(1, kBadChecksum)), 10},
        {"two sections and an unread gap", BuildImage(two_sections), 0},
        {"length 1 with checksum FE", BuildImage(Section1(1, {0x02, 0x01, 0xFE})), 0},
        {"length 1 with checksum FF", BuildImage(Section1(1, {0x02, 0x01, 0xFF})), 10},
        // The byte behind a bad type is read as the next type: 03, then a good record.
        {"type 3, then the next byte is a type",
         BuildImage(Section1(2, Cat({{0x03}, kGoodRecord}))), 9},
        {"bad type then bad checksum: last wins",
         BuildImage(Section1(3, Cat({{0x05}, kGoodRecord, kBadChecksum}))), 10},
        {"bad checksum then bad type: last wins",
         BuildImage(Section1(3, Cat({kBadChecksum, kGoodRecord, {0x05}}))), 9},
        {"section 1 fails, broken section 2 unread", BuildImage(s1_bad_s2_broken), 10},
        {"section 2 checksum", BuildImage(s2_bad), 10},
        {"big-endian magic", BuildImage(be_magic), 8},
        {"empty file", {}, 8},
        {"three bytes", {0xCE, 0xFA, 0xEF}, 8},
        // Sound behaviour beyond the equipment's reader.
        {"length 0 refused even with checksum FF", BuildImage(Section1(1, {0x02, 0x00, 0xFF})), 9,
         kZero},
        {"length 0 among good records",
         BuildImage(Section1(3, Cat({kGoodRecord, {0x00, 0x00, 0xFF}, kGoodRecord}))), 9, kZero},
        {"section 1 announces more records than the file holds",
         BuildImage(Section1(3, Cat({kGoodRecord, kGoodRecord}))), 10, kShort},
        {"record cut inside its data", BuildImage(Section1(1, {0x02, 0x04, 0x00, 0x10})), 10,
         kShort},
        {"record cut before its checksum", BuildImage(Section1(1, {0x02, 0x04, 0x00, 0x10, 0x20})),
         10, kShort},
        {"record cut after its type", BuildImage(Section1(1, {0x02})), 10, kShort},
        {"section 2 short", BuildImage(s2_short), 10, kShort},
        {"section 2 offset past the end", BuildImage(s2_offset_past_end), 10, kShort},
        {"header cut short", header_only_short, 10, kShort},
        // A short file ends the check: an earlier failure is not what is reported.
        {"bad type, then the file ends", BuildImage(Section1(2, {0x05})), 10, kShort},
    };
}

}  // namespace

// Both entry points must agree on result, code, reason and header for the same bytes, so each case
// runs twice against one set of expectations.
TEST(FirmwareImage, TableOfImagesFromFileAndFromMemory) {
    testing_support::ScratchDir dir;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        const std::string expected_reason = *c.reason ? c.reason : orvel::ErrorText(c.code);
        const std::string path = dir.Write("image.zfw", c.image);
        for (bool from_file : {true, false}) {
            FirmwareHeader header{};
            // The validator does not write 0 on success, so the code must start at 0 for each run
            // or a pass would show the failure before it.
            int code = 0;
            ImageCheck check;
            const bool ok =
                from_file ? orvel::firmware::ValidateFirmwareImage(path, &header, &code, &check)
                          : orvel::firmware::ValidateFirmwareBytes(c.image, &header, &code, &check);
            EXPECT_EQ(ok, c.code == 0) << (from_file ? "file" : "memory");
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(check.code, c.code);
            // The reason is compared for failures only; what it holds after a pass is left open.
            if (c.code != 0) {
                EXPECT_EQ(check.reason, expected_reason);
            }
            // The header holds what the file had of its first 256 bytes.
            const std::size_t n = std::min<std::size_t>(c.image.size(), 256);
            // This holds for refused images too: the 200-byte header is compared over 200 bytes,
            // the three-byte file over 3, and the empty file over none, where std::equal is true.
            EXPECT_TRUE(std::equal(c.image.begin(), c.image.begin() + static_cast<long>(n),
                                   header.begin()));
        }
    }
}

// The return value alone tells the outcome here: the call succeeds while the code keeps the
// caller's old 10. A caller that judges by the code has to clear it first.
TEST(FirmwareImage, CodeIsNeverSetBackToZero) {
    FirmwareHeader header{};
    int code = 10;
    EXPECT_TRUE(orvel::firmware::ValidateFirmwareBytes(BuildImage({}), &header, &code));
    EXPECT_EQ(code, 10);
}

// A plain open of a FIFO for reading waits for a writer, and none ever comes here, so a validator
// that opened it that way would hang the test. A directory can be opened for reading on Linux and
// has to be refused for what it is.
TEST(FirmwareImage, WhatCannotBeOpenedGivesCode7WithoutHanging) {
    testing_support::ScratchDir dir;
    const std::string fifo = dir / "pipe.zfw";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {dir / "missing.zfw", dir.path(), fifo}) {
        SCOPED_TRACE(path);
        FirmwareHeader header{};
        // A fill other than zero tells an untouched header from one that was cleared.
        header.fill(0x5A);
        int code = 0;
        ImageCheck check;
        EXPECT_FALSE(orvel::firmware::ValidateFirmwareImage(path, &header, &code, &check));
        EXPECT_EQ(code, orvel::ERR_OPEN_FILE);
        EXPECT_EQ(check.reason, "Unable to open file.");
        EXPECT_EQ(header[0], 0x5A);  // untouched: nothing was read
        std::uint64_t len = 0;
        EXPECT_FALSE(orvel::firmware::FileLength(path, &len));
    }
}

TEST(FirmwareImage, VersionTextAndHeaderFields) {
    ImageLayout s = Section1(1, kGoodRecord);
    s.version = "V2.07 \xE9t\xE9";  // 8-bit text, Latin-1 accents
    // The bytes of both numbers differ, so a wrong byte order shows: 0x0102 would come back as
    // 0x0201.
    s.count2 = 0x0102;
    s.section2_offset = 0x01020304;
    FirmwareHeader header{};
    int code = 0;
    // The result is ignored on purpose: the offset lies far past the end, so the image is refused,
    // yet the header is already filled in and its fields can be read.
    orvel::firmware::ValidateFirmwareBytes(BuildImage(s), &header, &code);
    EXPECT_EQ(orvel::firmware::FirmwareVersionText(header), "V2.07 \u00e9t\u00e9");
    EXPECT_EQ(orvel::firmware::Section1Count(header), 1);
    EXPECT_EQ(orvel::firmware::Section2Count(header), 0x0102);
    EXPECT_EQ(orvel::firmware::Section2Offset(header), 0x01020304u);

    // A text with no zero byte stops at the end of the header.
    FirmwareHeader full{};
    // 250 characters out of 256 bytes means that the text starts at byte 6 and that the end of the
    // header bounds it when no zero byte does.
    full.fill('x');
    EXPECT_EQ(orvel::firmware::FirmwareVersionText(full), std::string(250, 'x'));
    FirmwareHeader empty{};
    EXPECT_EQ(orvel::firmware::FirmwareVersionText(empty), "");
}

TEST(FirmwareImage, FileLengthOfARegularFile) {
    testing_support::ScratchDir dir;
    // Parentheses matter: they make 1234 bytes of value 7, where braces would ask for a list of
    // two bytes. The content is no firmware image, so the length is given without validating it.
    const std::string path = dir.Write("a.zfw", Bytes(1234, 7));
    std::uint64_t len = 0;
    ASSERT_TRUE(orvel::firmware::FileLength(path, &len));
    EXPECT_EQ(len, 1234u);
}
