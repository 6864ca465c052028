// Import requests and the block receiver over an in-memory channel, into a scratch folder.
#include "basestation/receive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "basestation/listing.h"
#include "platform/file_io.h"
#include "tests/support/basestation_records.h"
#include "tests/support/fake_channel.h"
#include "tests/support/recording_frontend.h"
#include "tests/support/scratch_dir.h"

using namespace orvel;
using namespace basestation_test;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::RecordingFrontEnd;
using testing_support::ScratchDir;
using testing_support::TextPattern;

// Exercises importing a file from the Base Station, from parsing single blocks and judging names
// up to whole transfers into a scratch folder. ImportTest lists files over one channel, selects an
// item, and runs ImportFile or ImportToChosenPath over another, where ExportPeer plays the station
// and feeds the blocks. The listing must come before the selection, and the selection before the
// import, because the shared BaseStationState hands the item's index, size, name and path from one
// step to the next. Afterwards the tests compare bytes sent, messages, control state and the names
// left in the folder.
TEST(ReceivedBlocks, CountsOutside0To48AreNoBlock) {
    const std::pair<std::uint16_t, BlockKind> cases[] = {
        {0, BlockKind::End},      {1, BlockKind::Data},     {48, BlockKind::Data},
        {49, BlockKind::Bad},     {0x7FFF, BlockKind::Bad}, {0x8000, BlockKind::Bad},
        {0xFFFF, BlockKind::Bad}, {0x0100, BlockKind::Bad},
    };
    // 0x0100 is 256 and therefore bad, although either of its bytes alone, 0 or 1, would pass as a
    // count; both bytes have to be read.
    for (const auto& [raw_count, kind] : cases) {
        Bytes b(wire::BLOCK_SIZE, 0);
        wire::PutU16(b.data(), raw_count);
        // Starts at 99 so that a count left unwritten shows up: for an end or a bad block it must
        // come back as 0, not as the number received.
        std::size_t count = 99;
        EXPECT_EQ(ParseReceivedBlock(b.data(), &count), kind) << raw_count;
        EXPECT_EQ(count, kind == BlockKind::Data ? raw_count : 0u);
    }
}

TEST(ReceivedBlocks, OnlyPlainNamesStayInTheFolder) {
    // A name may contain dots or a colon, as in "a..b" and "ab:c", but not be just one or two
    // dots, hold a slash or backslash, or start like a drive, as in "C:x".
    const std::pair<const char*, bool> cases[] = {
        {"notes.txt", true}, {"..hidden", true}, {"a..b", true},  {"ab:c", true},
        {"", false},         {".", false},       {"..", false},   {"../x", false},
        {"/etc/x", false},   {"a/b", false},     {"a\\b", false}, {"..\\x", false},
        {"C:x", false},      {"c:\\x", false},   {"sub/", false},
    };
    for (const auto& [name, ok] : cases) {
        EXPECT_EQ(IsPlainImportName(name), ok) << name;
    }
}

// The file calls an import stands on. A new file never opens an existing one, and says when
// its name was taken, so that the import tries another temporary name only then.
TEST(FileCalls, PathsAreLookedAtAsStatSeesThem) {
    ScratchDir dir;
    const std::string file = dir.Write("f", "12345");
    ::chmod(file.c_str(), 0604);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // The path f/x runs through a regular file, so the system reports a different error than for a
    // plain absent name; both count as Missing.
    const std::pair<std::string, PathKind> cases[] = {
        {file, PathKind::File},           {dir.path(), PathKind::Folder},
        {dir / "pipe", PathKind::Other},  {dir / "none", PathKind::Missing},
        {dir / "f/x", PathKind::Missing},
    };
    for (const auto& [path, kind] : cases) {
        EXPECT_EQ(LookAt(path).kind, kind) << path;
    }
    EXPECT_EQ(LookAt(file).size, 5u);
    EXPECT_EQ(LookAt(file).permissions, 0604u);
}

TEST(FileCalls, NewFileTakesTheReplacedOnesPermissionsAndNeverAnExistingName) {
    ScratchDir dir;
    const std::string old = dir.Write("old", "kept");
    ::chmod(old.c_str(), 0640);
    bool taken = false;
    std::string why;
    EXPECT_EQ(CreateNewFile(old, nullptr, &taken, &why), kNoFile);
    EXPECT_TRUE(taken);
    EXPECT_EQ(ReadFile(old), "kept");
    EXPECT_EQ(CreateNewFile(dir / "missing/new", nullptr, &taken, &why), kNoFile);
    // The earlier call left this true, so a failure for another reason has to clear it; otherwise
    // the import would go on trying other names in a folder that does not exist.
    EXPECT_FALSE(taken);
    EXPECT_EQ(why, std::strerror(ENOENT));

    const PathInfo replacing = LookAt(old);
    const FileHandle f = CreateNewFile(dir / "new", &replacing, &taken, &why);
    ASSERT_NE(f, kNoFile);
    const std::string data = "fresh";
    EXPECT_TRUE(WriteAll(f, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), &why));
    EXPECT_TRUE(SyncAndClose(f, &why));
    // The move comes after the sync and close, so the old content gives way only to a file already
    // written in full.
    EXPECT_TRUE(MoveIntoPlace(dir / "new", old, &why));
    EXPECT_EQ(ReadFile(old), "fresh");
    EXPECT_EQ(LookAt(old).permissions, 0640u);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"old"});
}

namespace {

// The Base Station's side of an export: ACK_BYTE for 'E', then the blocks after the
// position byte, each data block only once the previous one was acknowledged.
class ExportPeer {
  public:
    explicit ExportPeer(std::vector<Bytes> blocks) : blocks_(std::move(blocks)) {}
    // Runs on each write as a small state machine: the request first, then any one byte as the
    // position, then acknowledgements. The position is tested before the acknowledgement because
    // both can have the same value: item 64 is 0x40, which is also ACK_BYTE. A further request
    // after that gets no answer, so each import needs a new peer.
    void operator()(FakeChannel& ch, const Bytes& w) {
        if (w.size() != 1) {
            return;
        }
        if (!requested_ && w[0] == wire::CMD_EXPORT_FILE) {
            requested_ = true;
            ch.Feed({accept_byte});
        } else if (requested_ && position < 0) {
            position = w[0];
            // The first block goes out without waiting for an acknowledgement; each later one
            // waits for the one that answers the block before it.
            Next(ch);
        } else if (w[0] == wire::ACK_BYTE) {
            ++acks;
            Next(ch);
        }
    }
    std::uint8_t accept_byte = wire::ACK_BYTE;
    int position = -1;
    int acks = 0;

  private:
    // Once the blocks run out nothing more is fed, which the importer sees as a station gone
    // silent.
    void Next(FakeChannel& ch) {
        if (next_ < blocks_.size()) {
            ch.Feed(blocks_[next_++]);
        }
    }
    std::vector<Bytes> blocks_;
    std::size_t next_ = 0;
    bool requested_ = false;
};

// Cuts the content into pieces of at most 48 bytes: 100 bytes give 48, 48 and 4, then a block with
// count 0 as the end. Empty content gives just the end block, and end = false leaves the file
// unfinished.
std::vector<Bytes> FileBlocks(const std::string& content, bool end = true) {
    std::vector<Bytes> out;
    for (std::size_t off = 0; off < content.size(); off += 48) {
        const std::string piece = content.substr(off, 48);
        out.push_back(DataBlock(piece, static_cast<std::int16_t>(piece.size())));
    }
    if (end) {
        out.push_back(DataBlock("", 0));
    }
    return out;
}

class ImportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The trailing slash matters: the selection puts the item's name after the last slash, so
        // without it the name would replace the scratch folder's own.
        state.import_root = dir.path() + "/";
        state.m_strImportPath = state.import_root;
    }
    // Lists the given files and selects item `index`.
    void ListAndSelect(const std::vector<Listed>& files, int index) {
        // The listing has its own channel and front end, so the bytes and messages a test counts
        // on link and fe come from the import alone.
        FakeChannel lister;
        lister.replies = ListingReplies(files);
        RecordingFrontEnd quiet;
        ASSERT_TRUE(ListFiles(lister, quiet, state).ok);
        SelectImportItem(state, index);
    }
    Outcome Import(std::vector<Bytes> blocks) {
        peer = std::make_shared<ExportPeer>(std::move(blocks));
        // The closure shares ownership of the peer, and the fixture keeps its own pointer so that
        // tests can read position and acks afterwards.
        link.peer = [p = peer](FakeChannel& ch, const Bytes& w) { (*p)(ch, w); };
        return ImportFile(link, fe, state);
    }
    void ExpectNoLeftovers(const std::vector<std::string>& expected_names) {
        EXPECT_EQ(dir.Names(), expected_names);
    }
    void ExpectEndState() {
        EXPECT_EQ(fe.statuses.back(), "");
        EXPECT_TRUE(fe.controls_enabled);
        EXPECT_EQ(fe.position, 0);
        EXPECT_FALSE(fe.receiving);
    }

    ScratchDir dir;
    FakeChannel link;
    RecordingFrontEnd fe;
    BaseStationState state;
    std::shared_ptr<ExportPeer> peer;
};

}  // namespace

TEST_F(ImportTest, HundredBytesInThreeBlocks) {
    const std::string content = TextPattern(100);
    ListAndSelect({{"other", 5}, {"data.bin", 100}}, 1);
    EXPECT_EQ(state.m_strImportPath, dir / "data.bin");
    const Outcome out = Import(FileBlocks(content));
    ASSERT_TRUE(out.ok) << out.detail;
    EXPECT_EQ(ReadFile(dir / "data.bin"), content);
    ExpectNoLeftovers({"data.bin"});
    // 'E', the position byte, three acknowledgements; the end block is not acknowledged.
    EXPECT_EQ(link.written, (Bytes{0x45, 0x01, 0x40, 0x40, 0x40}));
    EXPECT_EQ(link.purge_at_write, std::vector<std::size_t>{0});
    ASSERT_EQ(fe.messages.size(), 1u);
    EXPECT_EQ(fe.messages[0].text, dir / "data.bin" + " is successfully received");
    EXPECT_EQ(fe.messages[0].caption, "File Received");
    EXPECT_EQ(fe.messages[0].icon, MsgIcon::None);
    EXPECT_EQ(fe.ProgressTexts().back(), "Received 100 of 100 bytes.  100% complete...");
    // 148 is the listed size of 100 plus one block of 48; three steps of 48 make 144, so the bar
    // stays inside its range.
    EXPECT_EQ(fe.range_upper, 148);
    EXPECT_EQ(fe.step, 48);
    EXPECT_EQ(fe.steps, 3);
    EXPECT_EQ(fe.disables, 1);
    EXPECT_EQ(state.m_strImportName, "data.bin");
    ExpectEndState();
}

TEST_F(ImportTest, EmptyFileLeavesAnEmptyDestination) {
    ListAndSelect({{"empty.txt", 0}}, 0);
    // The first block is already the end block, so the file must be created even though no data
    // arrives.
    ASSERT_TRUE(Import(FileBlocks("")).ok);
    EXPECT_TRUE(Exists(dir / "empty.txt"));
    EXPECT_EQ(ReadFile(dir / "empty.txt"), "");
    EXPECT_EQ(fe.messages[0].text, dir / "empty.txt" + " is successfully received");
}

TEST_F(ImportTest, PositionByteIsTheItemsIndex) {
    std::vector<Listed> files;
    for (int i = 0; i < 12; ++i) {
        files.push_back({"f" + std::to_string(i), 1});
    }
    ListAndSelect(files, 10);
    ASSERT_TRUE(Import(FileBlocks("x")).ok);
    EXPECT_EQ(peer->position, 0x0A);
}

TEST_F(ImportTest, RootPathGetsTheNameAppended) {
    ListAndSelect({{"root.txt", 3}}, 0);
    state.m_strImportPath = state.import_root;  // as if the box still showed the root
    // A path that is still the bare root names a folder, so the item's name has to be added before
    // a file can be created.
    ASSERT_TRUE(Import(FileBlocks("abc")).ok);
    EXPECT_EQ(ReadFile(dir / "root.txt"), "abc");
}

TEST_F(ImportTest, ExistingDestinationIsOnlyReplacedOnYes) {
    ListAndSelect({{"keep.txt", 3}}, 0);
    dir.Write("keep.txt", "original");
    const Outcome no = Import(FileBlocks("new"));
    EXPECT_FALSE(no.ok);
    ASSERT_EQ(fe.questions.size(), 1u);
    EXPECT_EQ(fe.questions[0].text, dir / "keep.txt" + " Exists. Overwrite?");
    EXPECT_EQ(fe.questions[0].caption, "");
    EXPECT_EQ(fe.questions[0].icon, MsgIcon::None);
    EXPECT_TRUE(link.written.empty());
    EXPECT_EQ(ReadFile(dir / "keep.txt"), "original");
    EXPECT_EQ(fe.disables, 0);
    EXPECT_EQ(fe.position, 0);
    EXPECT_GE(link.clock_.slept_ms(), kExistsPauseMs);

    fe.answers = {true};
    ASSERT_TRUE(Import(FileBlocks("new")).ok);
    EXPECT_EQ(ReadFile(dir / "keep.txt"), "new");
    ExpectNoLeftovers({"keep.txt"});
}

TEST_F(ImportTest, ReplacingKeepsTheFilesPermissionsAndSparesAProtectedFile) {
    ListAndSelect({{"keep.txt", 3}}, 0);
    const std::string path = dir.Write("keep.txt", "original");
    ::chmod(path.c_str(), 0640);
    state.m_strImportPath = path;
    fe.answers = {true};
    ASSERT_TRUE(Import(FileBlocks("new")).ok);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The content arrives in a newly created file that is moved over the old one, so the old mode
    // has to be carried across explicitly.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes read-only files";
    }
    ::chmod(path.c_str(), 0444);
    fe.answers = {true};
    const std::size_t written_before = link.written.size();
    const Outcome out = Import(FileBlocks("newer"));
    EXPECT_FALSE(out.ok);
    // Moving a file over another needs write access to the folder, not to the file, so the
    // read-only mode has to be respected by a check of its own.
    EXPECT_EQ(ReadFile(path), "new");
    EXPECT_EQ(link.written.size(), written_before);  // nothing requested
    ASSERT_FALSE(fe.messages.empty());
    EXPECT_NE(fe.messages.back().text.find("cannot be created"), std::string::npos);
}

TEST_F(ImportTest, FailuresLeaveNoPartialFileAndKeepTheOldOne) {
    struct Case {
        const char* what;
        std::function<std::vector<Bytes>()> blocks;
        std::uint8_t accept = wire::ACK_BYTE;
    } cases[] = {
        {"silence after two blocks",
         [] {
             auto b = FileBlocks(TextPattern(200), false);
             b.resize(2);
             return b;
         }},
        {"count 49",
         [] {
             return std::vector<Bytes>{DataBlock("a", 1), DataBlock("", 49)};
         }},
        {"negative count", [] { return std::vector<Bytes>{DataBlock("", -1)}; }},
        {"count 0x7FFF", [] { return std::vector<Bytes>{DataBlock("", 0x7FFF)}; }},
        {"request refused", [] { return FileBlocks("abc"); }, 0x15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeChannel ch;
        RecordingFrontEnd f;
        BaseStationState s = state;
        ListAndSelect({{"file.bin", 200}}, 0);
        // ListAndSelect works on the fixture's state, so the copy is taken again here, after the
        // selection.
        s = state;
        dir.Write("file.bin", "precious");
        auto p = std::make_shared<ExportPeer>(c.blocks());
        p->accept_byte = c.accept;
        ch.peer = [p](FakeChannel& chan, const Bytes& w) { (*p)(chan, w); };
        // Agrees to the overwrite; otherwise the No would end the import before a block is
        // received and the failure under test would not occur.
        f.answers = {true};
        const Outcome out = ImportFile(ch, f, s);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(ReadFile(dir / "file.bin"), "precious");
        ExpectNoLeftovers({"file.bin"});
        ASSERT_EQ(f.messages.size(), 1u);
        EXPECT_EQ(f.messages[0].text,
                  "An error occurred while receiving file " + dir / "file.bin" + ".");
        EXPECT_EQ(f.messages[0].caption, "File Transfer Error");
        EXPECT_EQ(f.messages[0].icon, MsgIcon::None);
        EXPECT_TRUE(f.controls_enabled);
        EXPECT_EQ(f.position, 0);
        EXPECT_EQ(f.statuses.back(), "");
        if (c.accept != wire::ACK_BYTE) {
            EXPECT_EQ(ch.written, Bytes{0x45});  // no position byte after a refusal
        }
    }
}

TEST_F(ImportTest, ClosingTheWindowStopsAfterTheCurrentBlock) {
    ListAndSelect({{"big.bin", 480}}, 0);
    fe.on_pump = [&](int pump) {
        if (pump == 3) {
            fe.abort = true;
        }
    };
    const Outcome out = Import(FileBlocks(TextPattern(480)));
    EXPECT_FALSE(out.ok);
    // 480 bytes are ten blocks. The abort is raised during the third pump, the block in hand is
    // still acknowledged, and no fourth acknowledgement follows.
    EXPECT_EQ(peer->acks, 3);
    ExpectNoLeftovers({});
    ASSERT_EQ(fe.messages.size(), 1u);
    EXPECT_EQ(fe.messages[0].text, "Receiving of file \"" + dir / "big.bin" +
                                       "\" was not completed because the application was closed.");
    EXPECT_EQ(fe.messages[0].icon, MsgIcon::Exclamation);
    EXPECT_EQ(fe.messages[0].caption, "");
}

TEST_F(ImportTest, PortFailureMidReceiveLeavesNoFile) {
    ListAndSelect({{"gone.bin", 480}}, 0);
    link.fail_writes_after = 4;  // 'E', position, two acknowledgements
    const Outcome out = Import(FileBlocks(TextPattern(480)));
    EXPECT_FALSE(out.ok);
    // Two blocks, 96 bytes, were acknowledged before the port failed; none of that may remain on
    // disk.
    ExpectNoLeftovers({});
    ASSERT_EQ(fe.messages.size(), 1u);
    EXPECT_EQ(fe.messages[0].text,
              "The serial port failed (write failed).  The operation was stopped.");
    ExpectEndState();
}

TEST_F(ImportTest, UnlistedSizeShowsNoPercentage) {
    ListAndSelect({{"nosize.bin", 0}}, 0);
    ASSERT_TRUE(Import(FileBlocks(TextPattern(60))).ok);
    const auto texts = fe.ProgressTexts();
    // 60 bytes arrive as 48 and 12, giving two texts with running totals; the end block adds none.
    // With a listed size of 0 a percentage would mean dividing by zero.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Received 48 of 0 bytes.");
    EXPECT_EQ(texts[1], "Received 60 of 0 bytes.");
}

TEST_F(ImportTest, NamesThatLeaveTheFolderAreRefusedBeforeAnythingIsSent) {
    for (const char* name : {"../escape.txt", "/etc/passwd", "sub/x", "a\\b", "C:x", "..", ""}) {
        SCOPED_TRACE(name);
        FakeChannel ch;
        RecordingFrontEnd f;
        ListAndSelect({{name, 3}}, 0);
        f.answers = {true, true};
        const Outcome out = ImportFile(ch, f, state);
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(ch.written.empty());
        EXPECT_EQ(ch.purges, 0);
        EXPECT_TRUE(f.questions.empty());
        ASSERT_EQ(f.messages.size(), 1u);
        EXPECT_EQ(f.messages[0].text, std::string("The Base Station's file name \"") + name +
                                          "\" is not a plain file name and could place the file "
                                          "outside the chosen folder.  Nothing was imported.");
        // The listed name is refused here too, even though the chosen path does not use it as the
        // file name.
        const Outcome chosen = ImportToChosenPath(ch, f, state, dir / "picked");
        EXPECT_FALSE(chosen.ok);
        EXPECT_TRUE(ch.written.empty());
        ExpectNoLeftovers({});
        // The selection wrote the refused name into the path; without this reset the next item
        // would be placed relative to, say, the sub/ folder.
        state.m_strImportPath = state.import_root;
    }
}

TEST_F(ImportTest, NoSelectionIsReported) {
    // Selecting -1 is ignored, and a new listing starts without a selection, so none exists when
    // the import runs.
    ListAndSelect({{"a", 1}}, -1);
    const Outcome out = Import(FileBlocks("a"));
    EXPECT_FALSE(out.ok);
    ASSERT_EQ(fe.messages.size(), 1u);
    EXPECT_EQ(fe.messages[0].text,
              "No item is selected in the Import file list.  Select an item before clicking "
              "\"Import File\".");
    EXPECT_EQ(fe.messages[0].icon, MsgIcon::Exclamation);
    EXPECT_TRUE(link.written.empty());
    // The path-chosen import does nothing at all without a selection.
    EXPECT_TRUE(ImportToChosenPath(link, fe, state, dir / "x").messages.empty());
    EXPECT_TRUE(link.written.empty());
}

TEST_F(ImportTest, DestinationThatCannotBeCreatedIsReportedBeforeAnythingIsRequested) {
    ListAndSelect({{"a.txt", 1}}, 0);
    const std::size_t written_by_listing = link.written.size();
    state.m_strImportPath = dir / "no-such-folder/a.txt";
    const Outcome out = Import(FileBlocks("a"));
    EXPECT_FALSE(out.ok);
    ASSERT_EQ(fe.messages.size(), 1u);
    // rfind with position 0 can match at the start alone, so this checks the beginning of the text
    // and leaves open the reason given in the brackets.
    EXPECT_EQ(
        fe.messages[0].text.rfind(
            "The file " + std::string(dir / "no-such-folder/a.txt") + " cannot be created (", 0),
        0u)
        << fe.messages[0].text;
    EXPECT_EQ(fe.messages[0].caption, "File Transfer Error");
    EXPECT_FALSE(out.detail.empty());
    EXPECT_EQ(link.written.size(), written_by_listing);  // no 'E' request went out
    EXPECT_TRUE(fe.controls_enabled);
    EXPECT_EQ(fe.position, 0);
}

TEST_F(ImportTest, ChosenPathAsksNoQuestionAndReplaces) {
    ListAndSelect({{"listed.txt", 3}}, 0);
    const std::string chosen = dir.Write("chosen.txt", "old");
    // Set up by hand because Import() calls ImportFile, which would ask before replacing.
    peer = std::make_shared<ExportPeer>(FileBlocks("new"));
    link.peer = [p = peer](FakeChannel& ch, const Bytes& w) { (*p)(ch, w); };
    const Outcome out = ImportToChosenPath(link, fe, state, chosen);
    ASSERT_TRUE(out.ok);
    EXPECT_TRUE(fe.questions.empty());
    EXPECT_EQ(state.m_strImportPath, chosen);
    EXPECT_EQ(ReadFile(chosen), "new");
    EXPECT_LT(link.clock_.slept_ms(), kExistsPauseMs);  // no pause for an existence check
}
