// Write Software: single files and transfer lists over an in-memory channel.
#include "basestation/software.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/file_io.h"
#include "tests/support/fake_channel.h"
#include "tests/support/recording_frontend.h"
#include "tests/support/scratch_dir.h"

using namespace orvel;
using namespace basestation_test;
using testing_support::RecordingFrontEnd;
using testing_support::ScratchDir;
using testing_support::TextPattern;

// Checks list splitting, the path helpers and the whole software write dialogue, with a fake
// channel as the Base Station. Rig's peer tells writes apart by length: 48 bytes are a name field,
// remembered in current and appended to names, and 50 bytes are a block, acknowledged unless
// current equals refuse. Rig::Write puts the path into the state and runs WriteSoftware; the tests
// then read the messages, the recorded writes and the state. Rig serves both as a base of the
// fixture and as a local object where a case needs a fresh channel and front end.
TEST(TransferListText, LinesEndAtLfAndEmptyOnesAreDropped) {
    struct Case {
        std::string content;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\n\n\r\nb", {"a", "b"}},
        {"  spaced  \n", {"  spaced  "}},
        {"x\ry\n", {"x\ry"}},    // a CR not before LF stays
        {"last\r", {"last\r"}},  // no LF: nothing to drop
        {"\n\n\n", {}},
    };
    // A CR goes only when it stands directly before the LF. "a\n\n\r\nb" splits into a, an empty
    // line, a lone CR that becomes empty, and b, which leaves a and b. Spaces are kept, since they
    // may belong to a file name.
    for (const auto& c : cases) {
        EXPECT_EQ(SplitTransferList(c.content), c.lines) << c.content;
    }
}

TEST(TransferListText, ListPathsAndBareNames) {
    // The last three letters decide, in upper or lower case and without needing a dot: "xftl" and
    // a bare "ftl" count as lists, while "tl" is too short to compare.
    const std::pair<const char*, bool> paths[] = {
        {"/x/update.ftl", true}, {"/x/update.Ftl", true}, {"/x/UPDATE.FTL", true},
        {"/x/xftl", true},       {"/x/app.exe", false},   {"/x/data.fd", false},
        {"ftl", true},           {"tl", false},           {"", false},
    };
    for (const auto& [path, list] : paths) {
        EXPECT_EQ(IsTransferListPath(path), list) << path;
    }
    EXPECT_EQ(BareName("/a/b/c.exe"), "c.exe");
    EXPECT_EQ(BareName("c.exe"), "c.exe");
}

namespace {

// Returns the path so that the pipe can be created in the middle of an expression in a table of
// cases.
std::string MakeFifo(const std::string& path) {
    ::mkfifo(path.c_str(), 0600);
    return path;
}

// The Base Station's side of software writes: link check answered by the fake channel,
// every block acknowledged unless the file being written is named in `refuse`.
struct Rig {
    Rig() {
        // The callback captures this, so a Rig must stay where it was constructed; a copy's
        // channel would still report to the original.
        link.peer = [this](FakeChannel& ch, const Bytes& w) {
            if (w.size() == wire::NAME_FIELD_SIZE) {
                // Reads up to the first zero, which is there because a name has at most 47
                // characters in a field of 48.
                current = reinterpret_cast<const char*>(w.data());
                names.push_back(current);
            }
            // A refused file still has its name recorded, as the name field comes before the
            // blocks.
            if (w.size() == wire::BLOCK_SIZE && current != refuse) {
                ch.Feed({wire::ACK_BYTE});
            }
        };
    }
    Outcome Write(const std::string& path) {
        state.m_strSoftwarePath = path;
        return WriteSoftware(link, fe, state);
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> out;
        for (const auto& m : fe.messages) {
            out.push_back(m.text);
        }
        return out;
    }

    ScratchDir dir;
    FakeChannel link;
    RecordingFrontEnd fe;
    BaseStationState state;
    // The dash matches no file name used here, so everything is acknowledged until a test sets
    // refuse.
    std::string current, refuse = "-";
    std::vector<std::string> names;
};

// GoogleTest builds a new fixture object for each test, so the channel, front end, state and
// folder start fresh every time.
class SoftwareTest : public ::testing::Test, public Rig {};

}  // namespace

TEST_F(SoftwareTest, SingleFileDialogue) {
    const std::string path = dir.Write("app.exe", TextPattern(100));
    const Outcome out = Write(path);
    ASSERT_TRUE(out.ok);
    // RESET frame, 'C', ACK_BYTE, name field, then the blocks.
    ASSERT_GE(link.writes.size(), 4u);
    EXPECT_EQ(link.writes[0], (Bytes{0x24, 0x02, 0xBF, 0x41}));
    EXPECT_EQ(link.writes[1], Bytes{0x43});
    EXPECT_EQ(link.writes[2], Bytes{0x40});
    // The name is sent in a field of fixed length, with the 41 bytes after the 7 letters filled
    // with zeros.
    Bytes field(48, 0);
    std::memcpy(field.data(), "app.exe", 7);
    EXPECT_EQ(link.writes[3], field);
    // 100 bytes give blocks of 48, 48 and 4, and the end block is the fourth.
    EXPECT_EQ(link.WritesOfSize(50).size(), 4u);
    // One purge, made when nothing had been written yet: old input must be gone before the first
    // frame, while a later purge could discard an answer.
    EXPECT_EQ(link.purge_at_write, std::vector<std::size_t>{0});
    EXPECT_EQ(state.m_strSoftwareName, "app.exe");
    // The upper end of the range is the file size less one, 100 - 1.
    EXPECT_EQ(fe.range_upper, 99);
    EXPECT_EQ(fe.ProgressTexts().front(), "Initialising communications...");
    ASSERT_EQ(fe.messages.size(), 1u);
    EXPECT_EQ(fe.messages[0].text, "Base Station software update has completed successfully.");
    EXPECT_EQ(fe.messages[0].icon, MsgIcon::Information);
    EXPECT_EQ(fe.messages[0].caption, "");
    EXPECT_EQ(out.messages[0].role, MessageRole::Success);
    EXPECT_EQ(fe.Calls().front(), "disable");
    EXPECT_TRUE(fe.controls_enabled);
    EXPECT_EQ(fe.position, 0);
    EXPECT_FALSE(state.m_bListMode);
    // The pauses of the opening dialogue: 100, 100 and 200 ms.
    EXPECT_GE(link.clock_.slept_ms(), 400u);
}

TEST_F(SoftwareTest, SingleFileFailures) {
    struct Case {
        const char* what;
        std::function<void(Rig&)> arrange;
        const char* text;
        const char* caption;
        MsgIcon icon;
        // The sums follow the dialogue: 4 for the frame, 1 + 1 for the single bytes, 48 for the
        // name and 50 per block. Without an acknowledgement one block goes out, 104 bytes in all;
        // a closed window adds the end block for 154; a port that fails after three writes stops
        // at 6.
        std::size_t writes;  // bytes written in all
    } cases[] = {
        {"link check fails", [](Rig& t) { t.link.link_ok = false; },
         "An error occurred while initialising communications.", "", MsgIcon::None, 4},
        {"no acknowledgement", [](Rig& t) { t.refuse = "app.exe"; },
         "Device did not respond as expected.  Software update is incomplete and may cause an "
         "unusable operating state.",
         "File Transfer Failed", MsgIcon::Exclamation, 4 + 1 + 1 + 48 + 50},
        {"window closed", [](Rig& t) { t.fe.on_pump = [&t](int) { t.fe.abort = true; }; },
         "Software update was not completed because the application was closed.", "",
         MsgIcon::Exclamation, 4 + 1 + 1 + 48 + 50 + 50},
        {"port fails", [](Rig& t) { t.link.fail_writes_after = 3; },
         "The serial port failed (write failed).  The operation was stopped.", "",
         MsgIcon::Exclamation, 4 + 1 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Faults stay set in the channel and front end, so each case gets its own Rig and not the
        // fixture's.
        Rig t;
        c.arrange(t);
        const Outcome out = t.Write(t.dir.Write("app.exe", TextPattern(100)));
        EXPECT_FALSE(out.ok);
        ASSERT_EQ(t.fe.messages.size(), 1u);
        EXPECT_EQ(t.fe.messages[0].text, c.text);
        EXPECT_EQ(t.fe.messages[0].caption, c.caption);
        EXPECT_EQ(t.fe.messages[0].icon, c.icon);
        EXPECT_EQ(t.link.written.size(), c.writes);
        EXPECT_TRUE(t.fe.controls_enabled);
        EXPECT_EQ(t.fe.statuses.back(), "");
        EXPECT_EQ(t.fe.position, 0);
    }
}

TEST_F(SoftwareTest, NothingIsSentForAFileThatCannotBeSent) {
    struct Case {
        std::string path;
        const char* text;
    } cases[] = {
        {dir / "missing.exe", "Unable to open source file.  Software update was not started."},
        {dir.path(), "Unable to open source file.  Software update was not started."},
        {dir.Write(std::string(48, 'n'), "x"),
         "The file name \"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\" is too long: at most "
         "47 characters can be sent.  Software update was not started."},
    };
    for (const auto& c : cases) {
        // Both are new for each case, so that one message and no written bytes can be expected
        // every time; only the state is carried over.
        RecordingFrontEnd f;
        FakeChannel ch;
        state.m_strSoftwarePath = c.path;
        const Outcome out = WriteSoftware(ch, f, state);
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(ch.written.empty()) << c.path;
        ASSERT_EQ(f.messages.size(), 1u);
        EXPECT_EQ(f.messages[0].text, c.text);
        EXPECT_EQ(f.messages[0].caption, "File Transfer Failed");
        EXPECT_EQ(f.messages[0].icon, MsgIcon::Exclamation);
    }
    // A name of exactly 47 characters still goes out, its zero in the field's last byte.
    ASSERT_TRUE(Write(dir.Write(std::string(47, 'm'), "x")).ok);
    // Blocks are 50 bytes long, so the one write of 48 bytes is the name field.
    ASSERT_EQ(link.WritesOfSize(48).size(), 1u);
    EXPECT_EQ(link.WritesOfSize(48)[0][46], 'm');
    EXPECT_EQ(link.WritesOfSize(48)[0][47], 0);
}

TEST_F(SoftwareTest, ClosedPortEndsSilentlyAndEmptyPathDoesNothing) {
    link.open = false;
    const Outcome out = Write(dir.Write("app.exe", "x"));
    EXPECT_FALSE(out.ok);
    // A closed port is reported through the outcome alone: no message appears, and the controls
    // are usable again afterwards.
    EXPECT_TRUE(fe.messages.empty());
    EXPECT_TRUE(link.written.empty());
    EXPECT_TRUE(fe.controls_enabled);

    FakeChannel ch;
    RecordingFrontEnd f;
    state.m_strSoftwarePath.clear();
    EXPECT_FALSE(WriteSoftware(ch, f, state).ok);
    // An empty path returns before the controls are even disabled, unlike the closed port above.
    EXPECT_EQ(f.disables, 0);
    EXPECT_EQ(f.position, 0);
    EXPECT_TRUE(ch.written.empty());
}

TEST_F(SoftwareTest, ListSendsEveryFileInOrderWithOneSummary) {
    const std::string a = dir.Write("a.exe", TextPattern(100, 1));
    const std::string b = dir.Write("b.fd", TextPattern(10, 2));
    // An empty file in a list is sent like the others, with just its end block, and counts as
    // transferred.
    const std::string c = dir.Write("c.exe", TextPattern(0));
    const std::string list = dir.Write("update.Ftl", a + "\r\n\r\n" + b + "\n" + c);
    const Outcome out = Write(list);
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(names, (std::vector<std::string>{"a.exe", "b.fd", "c.exe"}));
    EXPECT_EQ(link.link_checks, 3);
    // The line is purged once for the whole list, whereas the link check is repeated for each of
    // the three files.
    EXPECT_EQ(link.purges, 1);
    ASSERT_EQ(fe.messages.size(), 1u);
    EXPECT_EQ(fe.messages[0].text,
              "Base Station software update has completed successfully.\n\nFiles transferred "
              "are:\n\n * a.exe\n * b.fd\n * c.exe\n");
    EXPECT_EQ(fe.messages[0].icon, MsgIcon::Information);
    bool saw_second = false;
    for (const auto& t : fe.ProgressTexts()) {
        // A starts-with test: the prefix gives the file's place among the three real entries, so
        // the empty line in the list is not counted.
        saw_second |= t.rfind("Transferring file 2 of 3 (b.fd).  Transferring ", 0) == 0;
    }
    EXPECT_TRUE(saw_second);
    EXPECT_FALSE(state.m_bListMode);
}

TEST_F(SoftwareTest, ListFailuresNameTheFailedFileAndThoseDone) {
    const std::string a = dir.Write("a.exe", "aaa");
    const std::string b = dir.Write("b.exe", "bbb");
    const std::string c = dir.Write("c.exe", "ccc");
    const std::string list = dir.Write("three.ftl", a + "\n" + b + "\n" + c + "\n");
    refuse = "b.exe";
    EXPECT_FALSE(Write(list).ok);
    // b.exe appears because its name went out before its block was refused; c.exe is missing
    // because the list stops at the first failure.
    EXPECT_EQ(names, (std::vector<std::string>{"a.exe", "b.exe"}));
    EXPECT_EQ(Texts(), (std::vector<std::string>{
                           "Device did not respond as expected.  Software update is incomplete "
                           "and may cause an unusable operating state.",
                           "Software update failed while transfering file \"b.exe.\"\n\nFile(s) "
                           "successfully transferred are:\n\n * a.exe\n"}));

    // A second Rig with its own channel and messages reads the same list from the fixture's
    // folder. With the very first file refused, the summary has no files to name and uses its
    // other wording.
    Rig first;
    first.refuse = "a.exe";
    EXPECT_FALSE(first.Write(list).ok);
    ASSERT_EQ(first.fe.messages.size(), 2u);
    EXPECT_EQ(first.fe.messages[1].text,
              "Software update failed while transfering file \"a.exe.\"\n\nNo Files were "
              "successfully transferred.");
    EXPECT_EQ(first.fe.messages[1].icon, MsgIcon::Exclamation);
}

// A list names its files relative to its own folder, wherever the program was started: the
// folder the platform's file dialog left current when the list was picked.
TEST_F(SoftwareTest, RelativeNamesAreFoundInTheListsFolder) {
    dir.Write("a.exe", "aaa");
    std::filesystem::create_directories(dir / "sub");
    dir.Write("sub/b.fd", "bb");
    const std::string list = dir.Write("rel.ftl", "a.exe\r\nsub/b.fd\r\n");
    const std::string before = CurrentFolder();
    // From the root folder neither relative name would be found, so success proves that they are
    // looked up beside the list.
    ASSERT_EQ(::chdir("/"), 0);
    // The result is kept and checked only after the old folder is restored, because the working
    // folder belongs to the whole process and would affect later tests.
    const bool ok = Write(list).ok;
    ASSERT_EQ(::chdir(before.c_str()), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(names, (std::vector<std::string>{"a.exe", "b.fd"}));
}

TEST_F(SoftwareTest, BadListsAreRefusedBeforeAnythingIsSent) {
    const std::string a = dir.Write("a.exe", "aaa");
    const std::string head = "An error occurred reading a File Transfer List in file:\n\n\"";
    const std::string unreadable = "Please ensure all source files exist and are accessible.\n\n\"";
    // Most of these lists begin with the valid a.exe, so an empty channel shows that all entries
    // are checked before the first is sent. The entry with a zero byte would name that existing
    // file if it were cut at the zero; it must be refused at its full length.
    struct Case {
        std::string list;
        std::string tail;
    } cases[] = {
        // The entry that stops the list is named after the message, as it was looked for.
        {dir.Write("missing.ftl", a + "\n" + dir / "gone.exe" + "\n"),
         unreadable + dir / "gone.exe" + "\""},
        {dir.Write("relative.ftl", a + "\ngone.exe\n"), unreadable + dir / "gone.exe" + "\""},
        {dir.Write("folder.ftl", a + "\n" + dir.path() + "\n"), unreadable + dir.path() + "\""},
        {dir.Write("fifo.ftl", a + "\n" + MakeFifo(dir / "pipe") + "\n"),
         unreadable + dir / "pipe" + "\""},
        {dir.Write("nul.ftl", a + std::string("\0x", 2) + "\n"),
         unreadable + a + std::string("\0x", 2) + "\""},
        {dir / "absent.ftl", "The list file could not be opened."},
        {dir.Write("blank.ftl", "\r\n\n"), "The list names no files.  Nothing was transferred."},
    };
    for (const auto& c : cases) {
        RecordingFrontEnd f;
        FakeChannel ch;
        state.m_strSoftwarePath = c.list;
        EXPECT_FALSE(WriteSoftware(ch, f, state).ok);
        EXPECT_TRUE(ch.written.empty()) << c.list;
        ASSERT_EQ(f.messages.size(), 1u);
        // The message is built from the fixed opening, the list's own path in quotes and the
        // case's reason, so a wrong path in either place fails the comparison.
        EXPECT_EQ(f.messages[0].text, head + c.list + "\"\n\n" + c.tail);
        EXPECT_EQ(f.messages[0].icon, MsgIcon::Exclamation);
        EXPECT_EQ(f.messages[0].caption, "");
    }
}
