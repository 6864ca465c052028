// The listing dialogue and the selection rule over an in-memory channel.
#include "basestation/listing.h"

#include <gtest/gtest.h>

#include "tests/support/basestation_records.h"
#include "tests/support/fake_channel.h"
#include "tests/support/recording_frontend.h"

using namespace orvel;
using namespace basestation_test;
using testing_support::RecordingFrontEnd;

// Checks how a file list is fetched from the Base Station and how a listed item becomes a
// destination path. The record tests decode single name and size blocks; the fixture tests queue
// the station's replies in the fake channel, run ListFiles, and compare the bytes sent, the
// messages shown and the resulting BaseStationState. ListFiles fills the item list that
// SelectImportItem later indexes, so selecting comes after listing; the selection test fills that
// list by hand instead.
TEST(ListingRecords, NamesAreCutAtTheirZeroOrAtTheEndOfTheBlock) {
    struct Case {
        std::string raw;
        std::string name;
    } cases[] = {
        {"notes.txt", "notes.txt"},
        {"", ""},
        {std::string(47, 'a'), std::string(47, 'a')},
        {std::string(48, 'b'), std::string(48, 'b')},  // no zero: cut at the block's end
        {"caf\xE9.txt", "caf\xC3\xA9.txt"},            // 8-bit text widened
        {std::string("a\0b", 3), "a"},
    };
    // A zero inside the text ends the name, so the three bytes a, 0, b give "a"; that case passes
    // its length of 3 because a plain literal would already stop at the zero.
    for (const auto& c : cases) {
        const Bytes rec = NameRec(c.raw);
        EXPECT_EQ(NameFromRecord(rec.data()), c.name) << c.raw;
    }
    SizeRecord size{};
    const Bytes raw = SizeRec(0x01020304);
    std::copy(raw.begin(), raw.end(), size.begin());
    EXPECT_EQ(SizeFromRecord(size), 0x01020304u);
}

namespace {

class ListFilesTest : public ::testing::Test {
  protected:
    FakeChannel link;
    RecordingFrontEnd fe;
    BaseStationState state;
};

}  // namespace

TEST_F(ListFilesTest, ThreeFilesInTheOrderReceived) {
    // Leftovers from an earlier listing: the items must be replaced and the selection reset to -1,
    // while the name and path stay as they were.
    state.import_items = {"stale"};
    state.import_selection = 0;
    state.m_strImportName = "old";
    state.m_strImportPath = "/data/old";
    link.replies = ListingReplies({{"a.txt", 10}, {"b.bin", 70000}, {"c", 0}});
    const Outcome out = ListFiles(link, fe, state);
    EXPECT_TRUE(out.ok);
    EXPECT_TRUE(out.messages.empty());
    EXPECT_TRUE(fe.messages.empty());
    // The command byte 0x44 and one 0x40 open the dialogue, then each file costs two more for its
    // size and its name: 2 + 2 * 3 = 8 bytes.
    EXPECT_EQ(link.written, (Bytes{0x44, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40}));
    EXPECT_EQ(link.purge_at_write, std::vector<std::size_t>{0});
    EXPECT_EQ(state.import_items, (std::vector<std::string>{"a.txt", "b.bin", "c"}));
    EXPECT_EQ(state.import_selection, -1);
    EXPECT_EQ(SizeFromRecord(state.m_importSizes[1]), 70000u);
    EXPECT_EQ(state.m_importSizes[1][0], 0xA5);  // bytes 0-3 kept as received
    EXPECT_EQ(state.m_strImportName, "old");
    EXPECT_EQ(state.m_strImportPath, "/data/old");
    // Listing pumps no messages and leaves the controls alone.
    EXPECT_EQ(fe.pumps, 0);
    EXPECT_EQ(fe.enables + fe.disables, 0);
}

TEST_F(ListFilesTest, CountZeroListsNothingAndSaysNothing) {
    state.import_items = {"stale"};
    link.replies = ListingReplies({});
    EXPECT_TRUE(ListFiles(link, fe, state).ok);
    EXPECT_TRUE(state.import_items.empty());
    EXPECT_TRUE(fe.messages.empty());
    EXPECT_EQ(link.written, (Bytes{0x44, 0x40}));
}

TEST_F(ListFilesTest, FailedReadsKeepWhatWasListedAndSayWhichRecord) {
    struct Case {
        std::size_t replies_kept;  // of the reply queue for two files
        std::size_t items;
        const char* text;
    } cases[] = {
        {1, 0, "Serial communications error while reading number of import files."},
        {2, 0,
         "A serial communications error has occurred while receiving import file size details."},
        {3, 0,
         "A serial communications error has occurred while receiving import file name details."},
        {4, 1,  // silence where the second size record should be
         "A serial communications error has occurred while receiving import file size details."},
        {5, 1,
         "A serial communications error has occurred while receiving import file name details."},
    };
    for (const auto& c : cases) {
        FakeChannel ch;
        RecordingFrontEnd f;
        BaseStationState s;
        auto replies = ListingReplies({{"first", 1}, {"second", 2}});
        // Cutting the queue makes the station fall silent at that point. The replies run as one
        // opening reply, the count, then size and name per file, so keeping 4 leaves the first
        // file complete and stops at the second size.
        replies.resize(c.replies_kept);
        ch.replies = replies;
        const Outcome out = ListFiles(ch, f, s);
        EXPECT_FALSE(out.ok);
        // A file joins the list only once its name has arrived; with 3 replies kept its size is
        // there but the list is still empty.
        EXPECT_EQ(s.import_items.size(), c.items) << c.text;
        ASSERT_EQ(f.messages.size(), 1u);
        EXPECT_EQ(f.messages[0].text, c.text);
        EXPECT_EQ(f.messages[0].caption, "");
        EXPECT_EQ(f.messages[0].icon, MsgIcon::Exclamation);
        ASSERT_EQ(out.messages.size(), 1u);
        EXPECT_EQ(out.messages[0].role, MessageRole::Failure);
    }
}

TEST_F(ListFilesTest, MoreThan128FilesKeepsTheFirst128AndFinishesTheDialogue) {
    std::vector<Listed> files;
    for (int i = 0; i < 130; ++i) {
        files.push_back({"f" + std::to_string(i), static_cast<std::uint32_t>(i)});
    }
    link.replies = ListingReplies(files);
    const Outcome out = ListFiles(link, fe, state);
    EXPECT_TRUE(out.ok);
    ASSERT_EQ(state.import_items.size(), 128u);
    EXPECT_EQ(state.import_items.back(), "f127");
    EXPECT_EQ(SizeFromRecord(state.m_importSizes[127]), 127u);
    EXPECT_EQ(link.written.size(), 2u + 2 * 130);  // every record was asked for
    // Unread input could be taken for the answer to a later request, so the two surplus files are
    // read and dropped.
    EXPECT_TRUE(link.input.empty());
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(out.messages[0].text,
              "The Base Station offers 130 files; only the first 128 are listed.");
    EXPECT_EQ(out.messages[0].role, MessageRole::Warning);
}

TEST_F(ListFilesTest, PortFailureIsReportedAsSuch) {
    // No replies are queued either, yet the port text is expected and not the one about reading
    // the count: a failed write is told apart from a silent station.
    link.fail_writes_after = 1;
    const Outcome out = ListFiles(link, fe, state);
    EXPECT_FALSE(out.ok);
    ASSERT_EQ(fe.messages.size(), 1u);
    EXPECT_EQ(fe.messages[0].text,
              "The serial port failed (write failed).  The operation was stopped.");
}

TEST(SelectImportItem, ProposesTheNameInTheCurrentFolder) {
    BaseStationState s;
    s.import_items = {"alpha.txt", "beta.bin"};
    s.import_root = "/home/op/";
    s.m_strImportPath = s.import_root;
    SelectImportItem(s, 1);
    EXPECT_EQ(s.import_selection, 1);
    EXPECT_EQ(s.m_strImportName, "beta.bin");
    EXPECT_EQ(s.m_strImportPath, "/home/op/beta.bin");
    // The path already ends in beta.bin, so the name after the last slash is replaced and not
    // appended.
    SelectImportItem(s, 0);
    EXPECT_EQ(s.m_strImportPath, "/home/op/alpha.txt");
    // After a destination was chosen elsewhere, the new name goes into that folder.
    s.m_strImportPath = "/mnt/usb/picked.dat";
    SelectImportItem(s, 1);
    EXPECT_EQ(s.m_strImportPath, "/mnt/usb/beta.bin");
    // No selection, or a position beyond the list: nothing changes.
    SelectImportItem(s, -1);
    // With two items the valid positions are 0 and 1, so 2 is the first one past the end.
    SelectImportItem(s, 2);
    EXPECT_EQ(s.import_selection, 1);
    EXPECT_EQ(s.m_strImportPath, "/mnt/usb/beta.bin");
}
