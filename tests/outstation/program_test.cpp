// The two programming stages against an in-memory boot loader under a fake clock: the bytes
// forwarded for each record, the failures and their codes, the time limits, and files that
// change or end early after they were chosen.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>

#include "errors/errors.h"
#include "firmware/dsp_program.h"
#include "firmware/image.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_link.h"
#include "tests/support/image_builder.h"
#include "tests/support/mini_boot_loader.h"
#include "tests/support/scratch_dir.h"

namespace {

using namespace orvel::firmware;
using fwtest::Record;
using outstation_testing::Bytes;
using outstation_testing::FakeLink;
using outstation_testing::MiniBootLoader;

class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx_.step = [this] { ++steps_; };
    }

    // Section 1 holds n1 records, section 2 n2, with distinct contents.
    std::string WriteImage(int n1, int n2, Bytes* s1 = nullptr, Bytes* s2 = nullptr) {
        fwtest::ImageLayout l;
        l.count1 = static_cast<std::uint16_t>(n1);
        l.count2 = static_cast<std::uint16_t>(n2);
        for (int i = 0; i < n1; ++i) {
            l.section1 = fwtest::Cat(
                {l.section1, Record(2, {0x10, static_cast<std::uint8_t>(i), 0x24, 0xAA})});
        }
        for (int i = 0; i < n2; ++i) {
            l.section2 = fwtest::Cat(
                {l.section2, Record(i == n2 - 1 ? 8 : 0, {0x20, static_cast<std::uint8_t>(i)})});
        }
        l.gap = {0xEE, 0xEE, 0xEE};
        if (s1)
            *s1 = l.section1;
        if (s2)
            *s2 = l.section2;
        return Write(fwtest::BuildImage(l));
    }
    // Writes a new image and takes it as the one to program, as it stands.
    std::string Write(const Bytes& bytes) {
        const std::string path = dir_.Write("image" + std::to_string(++files_) + ".zfw", bytes);
        image_ = Taken(path);
        return path;
    }
    // The image at path as a command would carry it after choosing it: its header and identity
    // as they are now, whatever a validator would say of them.
    static ValidatedImage Taken(const std::string& path) {
        ValidatedImage v;
        v.path = path;
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            (void)!std::fread(v.header.data(), 1, v.header.size(), f);
            std::rewind(f);
            IdentifyStream(f, &v.identity);
            std::fclose(f);
        }
        return v;
    }
    // What the boot loader receives for a section: each record with its type shifted to a digit.
    static Bytes OnTheLine(const std::vector<Bytes>& records) {
        Bytes out;
        for (const Bytes& r : records) {
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    }
    bool RunBoth(std::int32_t* code) {
        return ProgramFirstStage(ctx_, image_, code) && PauseMs(ctx_, 250) &&
               ProgramSecondStage(ctx_, image_, code);
    }

    testing_support::ScratchDir dir_;
    ValidatedImage image_;
    int files_ = 0;
    int steps_ = 0;
    testing_support::FakeClock clock_;
    FakeLink link_{clock_};
    MiniBootLoader bl_{link_};
    CCommsSession session_;
    OutStationContext ctx_{link_, clock_, session_, {}, {}, {}};
};

TEST_F(ProgramTest, BothStagesForwardTheirSectionsByteForByte) {
    Bytes s1, s2;
    WriteImage(5, 3, &s1, &s2);
    std::int32_t code = -1;
    ASSERT_TRUE(RunBoth(&code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(bl_.commands, "@ld ");
    ASSERT_EQ(bl_.records[1].size(), 3u);
    ASSERT_EQ(bl_.records[2].size(), 5u);
    EXPECT_EQ(OnTheLine(bl_.records[1]), fwtest::OnTheLine(s2));
    EXPECT_EQ(OnTheLine(bl_.records[2]), fwtest::OnTheLine(s1));
    EXPECT_EQ(steps_, 8);
    // A type 2 record of four data bytes: '2', L = 5, the data and the checksum.
    EXPECT_EQ(bl_.records[2][0][0], '2');
    EXPECT_EQ(bl_.records[2][0][1], 5);
    EXPECT_EQ(bl_.records[2][0].size(), 7u);
    // Only the first stage routes.
    const Bytes out = link_.RawOut();
    EXPECT_EQ(std::count(out.begin(), out.end(), 0x0E), 1);
}

TEST_F(ProgramTest, EmptySectionSucceedsOnceErased) {
    WriteImage(0, 0);
    std::int32_t code = -1;
    EXPECT_TRUE(RunBoth(&code));
    EXPECT_TRUE(bl_.records[1].empty());
    EXPECT_TRUE(bl_.records[2].empty());
    EXPECT_EQ(steps_, 0);
}

TEST_F(ProgramTest, EraseFailuresAndTimeLimits) {
    WriteImage(2, 2);
    struct Case {
        char erase;
        std::int32_t code;
        std::uint64_t at_least_ms;
    } cases[] = {{'-', orvel::ERR_ERASE, 0}, {0, orvel::ERR_ERASE_TIMEOUT, 15000}};
    for (const Case& c : cases) {
        FakeLink link(clock_);
        MiniBootLoader bl(link);
        bl.erase_result = c.erase;
        OutStationContext ctx{link, clock_, session_, {}, {}, {}};
        const std::uint64_t start = clock_.NowMs();
        std::int32_t code = 0;
        EXPECT_FALSE(ProgramFirstStage(ctx, image_, &code));
        EXPECT_EQ(code, c.code);
        EXPECT_GE(clock_.NowMs() - start, 2000 + 250 + c.at_least_ms);
        EXPECT_LT(clock_.NowMs() - start, 2000 + 250 + c.at_least_ms + 700);
        EXPECT_TRUE(bl.records[1].empty()) << "no record after a failed erase";
    }
}

TEST_F(ProgramTest, MissingAcknowledgementFailsTheRecordAfterTheLimit) {
    WriteImage(2, 4);
    bl_.missing_ack = 1;
    std::int32_t code = 0;
    EXPECT_FALSE(ProgramFirstStage(ctx_, image_, &code));
    EXPECT_EQ(code, orvel::ERR_PROGRAM_RECORD);
    EXPECT_EQ(bl_.records[1].size(), 2u) << "nothing sent after the unacknowledged record";
    EXPECT_EQ(steps_, 1);
}

TEST_F(ProgramTest, StrayInputBeforeAStageCannotPassForAnswers) {
    WriteImage(1, 1);
    link_.QueueRaw("U!~~");
    bl_.answer_poke = 0;  // the boot loader itself never answers
    std::int32_t code = 0;
    EXPECT_FALSE(ProgramFirstStage(ctx_, image_, &code));
    EXPECT_EQ(code, orvel::ERR_HANDSHAKE);
}

TEST_F(ProgramTest, OtherBytesAreDroppedWhileWaiting) {
    WriteImage(0, 2);
    link_.on_raw = [&, inner = link_.on_raw](std::uint8_t b) {
        inner(b);
        if (b == 'd') {
            link_.QueueRaw("xU~", 5);  // noise before the erase result
        }
    };
    std::int32_t code = 0;
    EXPECT_TRUE(ProgramFirstStage(ctx_, image_, &code));
    EXPECT_EQ(bl_.records[1].size(), 2u);
}

TEST_F(ProgramTest, FilesThatCannotBeWritten) {
    fwtest::ImageLayout l;
    l.count2 = 3;
    l.section2 = fwtest::Cat({Record(2, {1, 2}), Record(2, {3, 4})});  // one record short
    Bytes short_file = fwtest::BuildImage(l);
    short_file.push_back(2);  // the third record's type and length...
    short_file.push_back(9);  // ...announcing 9 bytes
    short_file.push_back(0x55);

    Bytes wrong_magic = fwtest::BuildImage(fwtest::ImageLayout{});
    wrong_magic[0] = 0;
    struct Case {
        const char* name;
        Bytes bytes;  // empty: no file at all
        std::int32_t code;
        std::size_t records_sent;
    } cases[] = {
        {"missing", {}, orvel::ERR_OPEN_FILE, 0},
        {"wrong magic", wrong_magic, orvel::ERR_IDENTIFIER, 0},
        {"header cut short", Bytes(wrong_magic.begin(), wrong_magic.begin() + 100),
         orvel::ERR_IDENTIFIER, 0},
        {"ends inside a record", short_file, orvel::ERR_CHECKSUM, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLink link(clock_);
        MiniBootLoader bl(link);
        OutStationContext ctx{link, clock_, session_, {}, {}, {}};
        if (c.bytes.empty()) {
            image_ = Taken(dir_.path() + "/none.zfw");
        } else {
            Write(c.bytes);
        }
        std::int32_t code = 0;
        EXPECT_FALSE(ProgramFirstStage(ctx, image_, &code));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(bl.records[1].size(), c.records_sent);
        if (c.code == orvel::ERR_CHECKSUM) {
            EXPECT_EQ(ctx.failure_text, orvel::firmware::kShortImageText);
            // Not one byte of the cut record went out.
            const Bytes out = link.RawOut();
            EXPECT_NE(out.back(), 0x55);
        }
        if (c.records_sent == 0) {
            EXPECT_EQ(bl.commands, "") << "nothing asked of the boot loader";
        }
    }
}

// The image a command carries was validated when it was chosen. Whatever happens to the file
// after that, before either stage, a stage sends nothing of a file that is no longer that
// image, and says why in the validator's words.
TEST_F(ProgramTest, AnImageChangedAfterItWasChosenIsRefusedBeforeAnythingIsSent) {
    const Bytes chosen = fwtest::BuildImage([] {
        fwtest::ImageLayout l;
        l.count1 = 2;
        l.count2 = 2;
        l.section1 = fwtest::Cat({Record(2, {1, 2}), Record(8, {3})});
        l.section2 = fwtest::Cat({Record(0, {4}), Record(2, {5, 6})});
        return l;
    }());
    Bytes other_valid = chosen;  // same header, one data byte and its checksum changed
    other_valid[256 + 2] += 1;
    other_valid[256 + 4] -= 1;
    Bytes bad_checksum = chosen;
    bad_checksum[256 + 4] ^= 0xFF;
    Bytes wrong_magic = chosen;
    wrong_magic[0] = 0;
    const Bytes cut(chosen.begin(), chosen.end() - 3);
    struct Case {
        const char* name;
        Bytes replacement;  // empty: the file is removed
        std::int32_t code;
        std::string text;  // ctx.failure_text; empty: the code's own text says it
    } cases[] = {
        {"removed", {}, orvel::ERR_OPEN_FILE, ""},
        {"another valid image", other_valid, orvel::ERR_IDENTIFIER, kImageChangedText},
        {"a record's checksum broken", bad_checksum, orvel::ERR_CHECKSUM, ""},
        {"wrong magic", wrong_magic, orvel::ERR_IDENTIFIER, ""},
        {"cut short", cut, orvel::ERR_CHECKSUM, kShortImageText},
    };
    for (const bool second_stage : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (second_stage ? ", second stage" : ", first stage"));
            const std::string path = Write(chosen);
            FakeLink link(clock_);
            MiniBootLoader bl(link);
            OutStationContext ctx{link, clock_, session_, {}, {}, {}};
            std::int32_t code = 0;
            if (second_stage) {
                ASSERT_TRUE(ProgramFirstStage(ctx, image_, &code));
            }
            const std::size_t sent_before = link.RawOut().size();
            std::filesystem::remove(path);
            if (!c.replacement.empty()) {
                dir_.Write(std::filesystem::path(path).filename().string(), c.replacement);
            }
            const bool ok = second_stage ? ProgramSecondStage(ctx, image_, &code)
                                         : ProgramFirstStage(ctx, image_, &code);
            EXPECT_FALSE(ok);
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(ctx.failure_text, c.text);
            EXPECT_EQ(link.RawOut().size(), sent_before) << "not one byte of it went out";
            EXPECT_EQ(bl.records[second_stage ? 2 : 1].size(), 0u);
        }
    }
}

TEST_F(ProgramTest, AHangUpEndsTheStageAtOnceWithItsOwnWords) {
    // The line goes some time after the boot loader sees a byte, while the stage waits with
    // the equipment's limits (2 s of routing pauses, 5 s for the handshake, 15 s for the erase
    // result and for each record's '~'). The stage ends at the hang-up, not at its limit.
    WriteImage(0, 3);
    struct Case {
        const char* name;
        std::function<void(MiniBootLoader&)> setup;
        // True for the byte after which the line is to drop (the boot loader has it already).
        std::function<bool(const MiniBootLoader&, std::uint8_t)> trigger;
        std::int32_t code;
    };
    const Case cases[] = {
        {"in the routing pauses", [](MiniBootLoader&) {},
         [](const MiniBootLoader&, std::uint8_t b) { return b == 0x24; }, orvel::ERR_HANDSHAKE},
        {"in the handshake", [](MiniBootLoader& bl) { bl.answer_poke = 0; },
         [](const MiniBootLoader&, std::uint8_t b) { return b == 0x00; }, orvel::ERR_HANDSHAKE},
        {"waiting for the erase", [](MiniBootLoader& bl) { bl.erase_result = 0; },
         [](const MiniBootLoader&, std::uint8_t b) { return b == 'd'; }, orvel::ERR_ERASE_TIMEOUT},
        {"waiting for a record's '~'", [](MiniBootLoader& bl) { bl.missing_ack = 1; },
         [](const MiniBootLoader& bl, std::uint8_t) { return bl.records[1].size() == 2; },
         orvel::ERR_PROGRAM_RECORD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLink link(clock_);
        ASSERT_EQ(link.comm_open_str("/dev/fake0", 57600), 0);
        MiniBootLoader bl(link);
        c.setup(bl);
        link.on_raw = [&, inner = link.on_raw](std::uint8_t b) {
            inner(b);
            if (link.hang_up_at_ms == UINT64_MAX && c.trigger(bl, b)) {
                link.hang_up_at_ms = clock_.NowMs() + 100;
            }
        };
        OutStationContext ctx{link, clock_, session_, {}, {}, {}};
        std::int32_t code = 0;
        EXPECT_FALSE(ProgramFirstStage(ctx, image_, &code));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(ctx.failure_text, kConnectionLostText);
        ASSERT_NE(link.hang_up_at_ms, UINT64_MAX);
        EXPECT_LT(clock_.NowMs() - link.hang_up_at_ms, 100u) << "ended at the hang-up";
    }
}

TEST_F(ProgramTest, EachRecordGoesOutInOneWrite) {
    // A record holds zero bytes and any other value; it reaches the device whole, in one
    // write, as the file has it (the type shifted to a digit).
    const Bytes file{2, 5, 0x00, 0x24, 0xAA, 0x30, 0x00, 8, 1, 0x7F};
    const std::string path = dir_.Write("records.bin", file);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::size_t sent = 0;
    for (const Bytes& want : {Bytes{'2', 5, 0x00, 0x24, 0xAA, 0x30, 0x00}, Bytes{'8', 1, 0x7F}}) {
        FakeLink link(clock_);
        OutStationContext ctx{link, clock_, session_, {}, {}, {}};
        ASSERT_TRUE(SendRecord(ctx, f, &sent));
        EXPECT_EQ(link.RawOut(), want);
        EXPECT_EQ(link.raw_writes, 1u);
        EXPECT_EQ(sent, want.size());
    }
    std::fclose(f);
}

TEST_F(ProgramTest, CancelStopsBetweenRecords) {
    WriteImage(0, 5);
    ctx_.step = [this] {
        if (++steps_ == 2) {
            session_.RequestCancel();
        }
    };
    std::int32_t code = 0;
    EXPECT_FALSE(ProgramFirstStage(ctx_, image_, &code));
    EXPECT_EQ(code, orvel::ERR_USER_ABORT);
    EXPECT_EQ(bl_.records[1].size(), 2u);
}

}  // namespace
