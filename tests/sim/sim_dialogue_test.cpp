// The simulator's dialogues, driven from the utility's end of a pseudo-terminal with raw
// bytes spelled out in each test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "tests/sim/sim_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/image_builder.h"
#include "tests/support/pty_pair.h"

namespace simtest {
namespace {

// PcSide::Read returns as soon as the requested bytes are in, so this is an upper bound and a
// passing test waits just as long as the reply takes.
constexpr int kReply = 2000;  // generous wait for a reply that must come
// Tests use this wait both to prove silence and to let the simulator give up a dialogue, so it
// must stay above the step time-out. Unlike kReply it is spent in full whenever the check passes.
constexpr int kSilent = 900;  // long enough to tell "nothing comes" (step time-out is 500)

// The opening of a write as the utility sends it: command, acknowledgement, name field.
void OpenWrite(PcSide& pc, std::uint8_t cmd, const std::string& name) {
    // Nothing is read back here, so a refused name does not show until the first block goes
    // unanswered.
    pc.Write(cmd);
    pc.Write(orvel::wire::ACK_BYTE);
    pc.Write(NameField(name));
}

// Sends data in 48-byte blocks; stops at the first block that is not answered with '@'
// within answer_ms, keeping what came instead in *odd. Returns the blocks acknowledged.
std::size_t SendBlocks(PcSide& pc, const Bytes& data, int answer_ms = kReply,
                       Bytes* odd = nullptr) {
    std::size_t acked = 0;
    // 100 bytes go out with counts 48, 48 and 4. Empty data sends nothing and returns 0. The end
    // block is left to the caller, which lets a test stop a write half-way.
    for (std::size_t off = 0; off < data.size(); off += 48) {
        const auto count = static_cast<std::uint16_t>(std::min<std::size_t>(48, data.size() - off));
        pc.Write(Block(data, off, count));
        Bytes a = pc.Read(1, answer_ms);
        // A time-out gives an empty answer, which differs from kAck too, so silence and a wrong
        // byte both end the loop. *odd tells them apart: empty for silence, otherwise the byte
        // received.
        if (a != kAck) {
            if (odd != nullptr) {
                *odd = a;
            }
            break;
        }
        ++acked;
    }
    return acked;
}

// Runs the whole write; true when every block and the end block were acknowledged.
bool WriteWhole(PcSide& pc, std::uint8_t cmd, const std::string& name, const Bytes& data) {
    OpenWrite(pc, cmd, name);
    // Rounds up to whole blocks: 100 bytes give 147 / 48 = 3, 96 give 143 / 48 = 2, and an empty
    // file gives 0, so that its end block is the first block sent.
    const std::size_t blocks = (data.size() + 47) / 48;
    if (SendBlocks(pc, data) != blocks) {
        return false;
    }
    // The end block is a full-sized block of zeros; its count of 0 is what marks the end.
    pc.Write(Block({}, 0, 0));
    return pc.Read(1, kReply) == kAck;
}

// Reads an export's blocks, acknowledging each data block; stops at the end block or when a
// block does not come. *ended tells which.
Bytes ReceiveExport(PcSide& pc, bool* ended, std::vector<int>* counts = nullptr) {
    Bytes data;
    *ended = false;
    while (true) {
        // A block is a 2-byte count and 48 data bytes, whatever the count says. A shorter result
        // means the time ran out or the line failed, and the partial block is dropped.
        Bytes blk = pc.Read(50, kReply);
        if (blk.size() != 50) {
            return data;
        }
        // The cast to a signed type makes the bytes of 0xFFFE read as -2 instead of 65534, which
        // the fault cases with a negative count rely on.
        const auto count = static_cast<std::int16_t>(orvel::wire::GetU16(blk.data()));
        // The count is noted before it is judged, so a caller also sees the bad count that ended
        // the export.
        if (counts != nullptr) {
            counts->push_back(count);
        }
        // The end block is returned without an acknowledgement, so a test can check that the
        // simulator does not wait for one or send more.
        if (count == 0) {
            *ended = true;
            return data;
        }
        // Leaving here keeps *ended false and sends no acknowledgement. The check also keeps the
        // copy below inside the 50 bytes received.
        if (count < 0 || count > 48) {
            return data;
        }
        data.insert(data.end(), blk.begin() + 2, blk.begin() + 2 + count);
        pc.Write(orvel::wire::ACK_BYTE);
    }
}

// The name area is kept as raw bytes rather than as a string, so that tests can examine what lies
// behind the name, or that no terminating zero is there.
struct Listed {
    std::uint32_t stamp;
    std::uint32_t size;
    Bytes name_area;  // the 48 data bytes of the name record
};

// The listing dialogue; stops early when a record does not come.
std::vector<Listed> List(PcSide& pc, int* count) {
    pc.Write(B({'D', 0x40}));
    // The count travels in one byte and so ends at 255. No answer becomes -1, which keeps the loop
    // from running and differs from the 0 of an empty folder.
    Bytes n = pc.Read(1, kReply);
    *count = n.empty() ? -1 : n[0];
    std::vector<Listed> out;
    // Each record has to be asked for with an acknowledgement, two for each file: first the 8-byte
    // size record, then the 50-byte name record. The last name record is not acknowledged.
    for (int i = 0; i < *count; ++i) {
        pc.Write(orvel::wire::ACK_BYTE);
        Bytes size = pc.Read(8, kReply);
        if (size.size() != 8) {
            break;
        }
        pc.Write(orvel::wire::ACK_BYTE);
        Bytes name = pc.Read(50, kReply);
        if (name.size() != 50) {
            break;
        }
        // The size record holds the stamp in bytes 0 to 3 and the size in bytes 4 to 7. The first
        // two bytes of the name record are skipped, which leaves its 48 data bytes.
        out.push_back({orvel::wire::GetU32(size.data()), orvel::wire::GetU32(size.data() + 4),
                       Bytes(name.begin() + 2, name.end())});
    }
    return out;
}

std::string NameOf(const Listed& l) {
    // Without a zero in the area, std::find returns the end and the name is all 48 bytes, so an
    // unterminated name is not read past its area.
    auto end = std::find(l.name_area.begin(), l.name_area.end(), 0);
    return std::string(l.name_area.begin(), end);
}

// ---- Link check ------------------------------------------------------------------------

using LinkCheckTest = SimFixture;

TEST_F(LinkCheckTest, AnswersTheResetFrameWithTheConfiguredWords) {
    struct Case {
        std::vector<std::uint32_t> words;
    };
    for (const Case& c : {Case{{25, 25}}, Case{{25, 28}}, Case{{28, 28}}, Case{{}}}) {
        auto o = Base();
        o.link_check_words = c.words;
        PcSide& pc = Start(o);
        pc.Write(kLinkFrame);
        Bytes expect;
        for (std::uint32_t w : c.words) {
            Bytes b = Word(w);
            expect.insert(expect.end(), b.begin(), b.end());
        }
        // For the case without words this asks for 0 bytes and returns at once; the silence check
        // after it is then what proves that no reply came.
        EXPECT_EQ(pc.Read(expect.size(), kReply), expect);
        EXPECT_TRUE(pc.Quiet(200)) << "nothing beyond the configured words";
        // Options are handed over when a simulator is built, so each case needs a new one. The
        // utility's end is closed first, and pc must not be used after this.
        pc_.reset();
        sim_.reset();
    }
}

TEST_F(LinkCheckTest, AFrameSplitOrPrecededByNoiseIsStillAnsweredOnce) {
    PcSide& pc = Start(Base());
    // Noise, a broken frame whose third byte is wrong, then the frame in two pieces.
    pc.Write(B({0x00, 0xFF, 0x24, 0x02, 0x00}));
    // The frame starts right behind a broken one, so the simulator has to begin matching afresh
    // after the wrong third byte.
    pc.Write(B({0x24, 0x02}));
    // The pause makes the halves arrive apart, so a match begun in one read has to carry over to
    // the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pc.Write(B({0xBF, 0x41}));
    EXPECT_EQ(pc.ReadWord(), 25u);
    EXPECT_EQ(pc.ReadWord(), 25u);
    EXPECT_TRUE(pc.Quiet(200));
    // Two words came back, yet they count as one link check: the broken frame must not have been
    // taken for a second.
    EXPECT_EQ(sim_->counters().link_checks, 1u);
    // The first write holds five bytes that belong to no valid frame; the bound of 4 leaves the
    // exact count open.
    EXPECT_GE(sim_->counters().garbage_bytes, 4u);
}

TEST_F(LinkCheckTest, SurvivesTheUtilityClosingAndReopeningThePort) {
    PcSide& pc = Start(Base());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(LinkCheckAnswered(pc)) << "round " << i;
        pc.Close();
        // On Linux, reading the master end of a pseudo-terminal fails while nobody holds the slave
        // end open. The pause makes the simulator live through that state before the port is
        // opened again.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_TRUE(pc.Open(sim_->device_path())) << "round " << i;
    }
    EXPECT_TRUE(sim_->running());
}

TEST_F(LinkCheckTest, AnExclusiveMarkLeftByAVanishedUtilityIsClearedWhenIdle) {
    auto o = Base();
    o.release_exclusive_idle_ms = 200;
    Start(o);
    // PcSide opens the device exclusively, which could make the plain open below fail, and the
    // line would not be idle while it stayed open.
    pc_.reset();
    // A utility that dies closes its descriptor without lifting the mark.
    int fd = ::open(sim_->device_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // The mark belongs to the terminal and not to the descriptor, so it outlasts the close that
    // follows as long as the simulator keeps its own end open.
    ASSERT_EQ(::ioctl(fd, TIOCEXCL), 0);
    ::close(fd);
    // Opening before the mark is lifted could fail with EBUSY, so the test waits for the log line
    // first.
    ASSERT_TRUE(sim_->WaitForLog("cleared its exclusive-use mark", 3000));
    fd = ::open(sim_->device_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Starts at 1 so that a query which left the variable untouched could not pass for a cleared
    // mark. Asking the terminal matters because a privileged process can open a marked device
    // anyway.
    int exclusive = 1;
    EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ::close(fd);
}

// ---- Version read --------------------------------------------------------------------------

using VersionTest = SimFixture;

TEST_F(VersionTest, StatusScriptThenTheVersionBlockAfterAFinalZero) {
    auto o = Base();
    o.boot_version = "B1";
    o.firmware_version = "F2";
    o.software_version = "S3";
    PcSide& pc = Start(o);
    pc.Write(B({'A'}));
    // ReadWord gives 0xFFFFFFFF when four bytes do not come in time, so a missing word cannot be
    // mistaken for one of these statuses.
    EXPECT_EQ(pc.ReadWord(), 25u);
    EXPECT_EQ(pc.ReadWord(), 25u);
    EXPECT_EQ(pc.ReadWord(), 0u);
    Bytes block = pc.Read(80, kReply);
    ASSERT_EQ(block.size(), 80u);
    // The three texts start at 0, 15 and 55, in fields of 15, 40 and 25 bytes that fill the 80.
    // Comparing the whole block also proves that the rest of each field is zero.
    Bytes expect(80, 0);
    expect[0] = 'B', expect[1] = '1';
    expect[15] = 'F', expect[16] = '2';
    expect[55] = 'S', expect[56] = '3';
    EXPECT_EQ(block, expect);
    EXPECT_TRUE(pc.Quiet(200));
}

TEST_F(VersionTest, TextsLongerThanTheirFieldsKeepTheirTerminatingZero) {
    auto o = Base();
    // A single status of 0 with no gap before it brings the version block straight away.
    o.version_statuses = {{0, 0}};
    o.boot_version = std::string(30, 'b');
    o.firmware_version = std::string(60, 'f');
    o.software_version = std::string(40, 's');
    PcSide& pc = Start(o);
    pc.Write(B({'A'}));
    EXPECT_EQ(pc.ReadWord(), 0u);
    Bytes block = pc.Read(80, kReply);
    ASSERT_EQ(block.size(), 80u);
    // Each field gives up its last byte to the zero: 30 characters are cut to 14, 60 to 39 and 40
    // to 24. The second text therefore fills bytes 15 to 53, with its zero at 54.
    EXPECT_EQ(std::string(block.begin(), block.begin() + 14), std::string(14, 'b'));
    EXPECT_EQ(block[14], 0);
    EXPECT_EQ(std::string(block.begin() + 15, block.begin() + 54), std::string(39, 'f'));
    EXPECT_EQ(block[54], 0);
    EXPECT_EQ(std::string(block.begin() + 55, block.begin() + 79), std::string(24, 's'));
    EXPECT_EQ(block[79], 0);
}

TEST_F(VersionTest, FailureStatusesSilenceAndShortBlocks) {
    struct Case {
        const char* what;
        std::vector<basesim::StatusStep> script;
        std::uint32_t block_bytes;
        std::vector<std::uint32_t> words;
        std::size_t block_expected;
    };
    // Each script entry is a status word and the milliseconds to wait before it. The block follows
    // a status of 0; a script that ends on another word, or is empty, brings none.
    const Case cases[] = {
        {"DSP handshake failure", {{25, 0}, {6, 0}}, 80, {25, 6}, 0},
        {"boot sector failure", {{27, 0}}, 80, {27}, 0},
        {"no reply at all", {}, 80, {}, 0},
        {"short version block", {{0, 0}}, 30, {0}, 30},
    };
    for (const Case& c : cases) {
        auto o = Base();
        o.version_statuses = c.script;
        o.version_block_bytes = c.block_bytes;
        PcSide& pc = Start(o);
        pc.Write(B({'A'}));
        for (std::uint32_t w : c.words) {
            EXPECT_EQ(pc.ReadWord(), w) << c.what;
        }
        // Asking for all 80 bytes shows silence and a short block with the same line: the read
        // waits out its 400 ms and returns the 0 or 30 bytes that came.
        EXPECT_EQ(pc.Read(80, 400).size(), c.block_expected) << c.what;
        pc_.reset();
        sim_.reset();
    }
}

TEST_F(VersionTest, StatusGapsRunOnTheInjectedClock) {
    testing_support::FakeClock& clock = fake_clock_;
    auto o = Base();
    o.clock = &clock;
    // Three gaps of 60 seconds would outlast ReadWord's 2-second wait by far, so the words can
    // arrive in time just because the gaps pass on the fake clock.
    o.version_statuses = {{25, 60'000}, {25, 60'000}, {0, 60'000}};
    PcSide& pc = Start(o);
    const std::uint64_t before = clock.NowMs();
    pc.Write(B({'A'}));
    EXPECT_EQ(pc.ReadWord(), 25u);
    EXPECT_EQ(pc.ReadWord(), 25u);
    EXPECT_EQ(pc.ReadWord(), 0u);
    EXPECT_EQ(pc.Read(80, kReply).size(), 80u);
    // The sum of the gaps is 3 x 60,000 ms. The check is a lower bound because other waits may
    // move the same clock further.
    EXPECT_GE(clock.NowMs() - before, 180'000u);
}

// ---- Listing -------------------------------------------------------------------------------

using ListTest = SimFixture;

TEST_F(ListTest, ServedFilesInNameOrderWithSizeRecordsAndNameRecords) {
    // The files are created out of name order, so the sorted result cannot come from the order of
    // creation.
    Serve("b.bin", Pattern(1000));
    Serve("a.txt", Str("hello\n"));
    Serve("c", {});
    std::filesystem::create_directories(serve_ + "/subfolder");  // not a file: not listed
    PcSide& pc = Start(Base());
    int count = 0;
    auto files = List(pc, &count);
    ASSERT_EQ(count, 3);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(NameOf(files[0]), "a.txt");
    EXPECT_EQ(files[0].size, 6u);
    EXPECT_EQ(NameOf(files[1]), "b.bin");
    EXPECT_EQ(files[1].size, 1000u);
    EXPECT_EQ(NameOf(files[2]), "c");
    EXPECT_EQ(files[2].size, 0u);
    // The name area is zero behind the name.
    EXPECT_EQ(files[0].name_area, NameField("a.txt"));
    // List does not acknowledge the last name record, and nothing may follow it unasked.
    EXPECT_TRUE(pc.Quiet(200));
}

TEST_F(ListTest, AnEmptyFolderListsNothing) {
    PcSide& pc = Start(Base());
    int count = -1;
    EXPECT_TRUE(List(pc, &count).empty());
    // An unanswered command would leave -1 here, so 0 proves that the simulator replied and had
    // nothing to list.
    EXPECT_EQ(count, 0);
}

TEST_F(ListTest, NamesThatDoNotFitANameRecordAreLeftOut) {
    // The name area has 48 bytes. A name of 47 characters just leaves room for its zero, while one
    // of 48 does not and is left out of the listing.
    Serve(std::string(47, 'n'), Str("47"));
    Serve(std::string(48, 'm'), Str("48"));
    Serve("caf\xC3\xA9.txt", Str("latin"));       // é fits in 8 bits
    Serve("\xE2\x82\xAC-euro.txt", Str("euro"));  // € does not
    PcSide& pc = Start(Base());
    int count = 0;
    auto files = List(pc, &count);
    ASSERT_EQ(count, 2);
    ASSERT_EQ(files.size(), 2u);
    // The two UTF-8 bytes C3 A9 become the single byte E9 on the line. This name comes first
    // because c sorts before n.
    EXPECT_EQ(NameOf(files[0]), "caf\xE9.txt");  // sent as one 8-bit character
    EXPECT_EQ(NameOf(files[1]), std::string(47, 'n'));
    EXPECT_EQ(files[1].name_area[47], 0);
}

TEST_F(ListTest, VirtualFilesCarryHostileAndUnterminatedNames) {
    auto o = Base();
    const std::string hostile[] = {"../escape.txt", "/etc/passwd", "sub/x.txt",
                                   "..\\x.txt",     "C:x.txt",     std::string(48, 'u')};
    // Virtual files are listed under the names given, without the rule that drops a served file
    // with 48 characters. That lets a test send the utility names no served folder would produce.
    for (const std::string& n : hostile) {
        o.extra_files.push_back({n, "x"});
    }
    PcSide& pc = Start(o);
    int count = 0;
    auto files = List(pc, &count);
    ASSERT_EQ(files.size(), std::size(hostile));
    // The loop stops before the last name, which is compared as a raw area below to show that no
    // zero ends it.
    for (std::size_t i = 0; i + 1 < std::size(hostile); ++i) {
        EXPECT_EQ(NameOf(files[i]), hostile[i]);
    }
    // 48 name bytes and no zero anywhere in the area.
    EXPECT_EQ(files.back().name_area, Bytes(48, 'u'));
}

TEST_F(ListTest, PaddingGoesBeyond128AndStopsAt255) {
    struct Case {
        std::uint32_t pad;
        int expected;
    };
    // A count of 130 would turn negative if its byte were read as signed. 400 does not fit in one
    // byte and is cut to 255.
    for (const Case& c : {Case{130, 130}, Case{400, 255}}) {
        auto o = Base();
        o.pad_list_to = c.pad;
        PcSide& pc = Start(o);
        int count = 0;
        auto files = List(pc, &count);
        EXPECT_EQ(count, c.expected);
        // The number of records has to match the count as well, so the padding entries are really
        // delivered and not merely announced.
        EXPECT_EQ(static_cast<int>(files.size()), c.expected);
        pc_.reset();
        sim_.reset();
    }
}

TEST_F(ListTest, FallsSilentAfterTheConfiguredRecordsThenServesTheNextCommand) {
    Serve("a", Str("1"));
    Serve("b", Str("22"));
    auto o = Base();
    o.list_silent_after_records = 3;  // size and name of the first, size of the second
    PcSide& pc = Start(o);
    // The steps are written out because List would drop a file whose name record is missing, and
    // the arrival of the third record would not show.
    pc.Write(B({'D', 0x40}));
    EXPECT_EQ(pc.Read(1, kReply), B({2}));
    pc.Write(orvel::wire::ACK_BYTE);
    EXPECT_EQ(pc.Read(8, kReply).size(), 8u);
    pc.Write(orvel::wire::ACK_BYTE);
    EXPECT_EQ(pc.Read(50, kReply).size(), 50u);
    pc.Write(orvel::wire::ACK_BYTE);
    EXPECT_EQ(pc.Read(8, kReply).size(), 8u);
    pc.Write(orvel::wire::ACK_BYTE);
    // The fourth record is asked for and must not come. The wait outlasts the step time-out, so
    // the link check after it meets an idle simulator.
    EXPECT_TRUE(pc.Quiet(kSilent));
    EXPECT_TRUE(LinkCheckAnswered(pc));
}

// ---- Export ---------------------------------------------------------------------------------

using ExportTest = SimFixture;

TEST_F(ExportTest, SendsTheFileInBlocksOf48AndAnUnacknowledgedEndBlock) {
    struct Case {
        std::size_t size;
        std::vector<int> counts;
    };
    // A file whose size is a multiple of 48 still gets a separate end block, as the 96-byte case
    // shows. An empty file is an end block and nothing else.
    const Case cases[] = {
        {100, {48, 48, 4, 0}},
        {96, {48, 48, 0}},
        {0, {0}},
        {1, {1, 0}},
    };
    for (const Case& c : cases) {
        const Bytes content = Pattern(c.size, 7);
        Serve("file.bin", content);
        PcSide& pc = Start(Base());
        pc.Write(B({'E'}));
        EXPECT_EQ(pc.Read(1, kReply), kAck);
        // No listing was requested from this simulator, and position 0 still finds the single
        // served file.
        pc.Write(B({0}));
        bool ended = false;
        std::vector<int> counts;
        EXPECT_EQ(ReceiveExport(pc, &ended, &counts), content) << c.size;
        EXPECT_TRUE(ended) << c.size;
        EXPECT_EQ(counts, c.counts) << c.size;
        EXPECT_TRUE(pc.Quiet(200)) << c.size;
        pc_.reset();
        sim_.reset();
    }
}

TEST_F(ExportTest, UnusedDataBytesAreNotZeroSoOverlongWritesShow) {
    Serve("f", Str("abc"));
    PcSide& pc = Start(Base());
    pc.Write(B({'E'}));
    ASSERT_EQ(pc.Read(1, kReply), kAck);
    pc.Write(B({0}));
    Bytes blk = pc.Read(50, kReply);
    ASSERT_EQ(blk.size(), 50u);
    EXPECT_EQ(orvel::wire::GetU16(blk.data()), 3);
    // Two count bytes and three data bytes come first, so index 5 is the first unused byte. A
    // receiver that copied all 48 would pick up visible rubbish.
    EXPECT_NE(blk[5], 0);
}

TEST_F(ExportTest, PositionRefersToTheLastListing) {
    Serve("a", Str("first"));
    Serve("b", Str("second"));
    auto o = Base();
    o.extra_files.push_back({"v", "virtual contents"});
    PcSide& pc = Start(o);
    int count = 0;
    ASSERT_EQ(List(pc, &count).size(), 3u);
    // The virtual file follows the two served ones, at position 2. Asking out of order, three
    // times on one listing, shows that an export does not change the positions.
    for (auto [pos, expect] :
         {std::pair{1, "second"}, std::pair{2, "virtual contents"}, std::pair{0, "first"}}) {
        pc.Write(B({'E'}));
        ASSERT_EQ(pc.Read(1, kReply), kAck);
        pc.Write(static_cast<std::uint8_t>(pos));
        bool ended = false;
        EXPECT_EQ(ReceiveExport(pc, &ended), Str(expect));
        EXPECT_TRUE(ended);
    }
}

TEST_F(ExportTest, NoSuchPositionOrAVanishedFileGetsNoBlock) {
    Serve("a", Str("x"));
    PcSide& pc = Start(Base());
    int count = 0;
    ASSERT_EQ(List(pc, &count).size(), 1u);
    // The file is removed after the listing, so position 0 is known but can no longer be read,
    // while position 9 was not listed at all.
    std::filesystem::remove(serve_ + "/a");
    for (std::uint8_t pos : {std::uint8_t{0}, std::uint8_t{9}}) {
        pc.Write(B({'E'}));
        // The command is acknowledged before the position is known, so a bad position can show
        // itself just as silence afterwards.
        ASSERT_EQ(pc.Read(1, kReply), kAck);
        pc.Write(pos);
        EXPECT_TRUE(pc.Quiet(300)) << int{pos};
    }
    EXPECT_TRUE(LinkCheckAnswered(pc));
}

TEST_F(ExportTest, Faults) {
    struct Case {
        const char* what;
        void (*set)(basesim::Options&);
        std::vector<int> counts;  // counts of the blocks that arrive
        bool ended;
    };
    const Case cases[] = {
        {"stop after two blocks",
         [](basesim::Options& o) { o.export_stop_after_blocks = 2; },
         {48, 48},
         false},
        {"stop before the first block",
         [](basesim::Options& o) { o.export_stop_after_blocks = 0; },
         {},
         false},
        {"count 49 in block 2",
         [](basesim::Options& o) {
             // Blocks are numbered from 1 here: a bad count in block 2 means that one good block
             // comes first.
             o.export_bad_count_block = 2;
             o.export_bad_count = 49;
         },
         {48, 49},
         false},
        {"negative count in block 1",
         [](basesim::Options& o) {
             o.export_bad_count_block = 1;
             o.export_bad_count = -2;
         },
         {-2},
         false},
    };
    for (const Case& c : cases) {
        // 200 bytes make five data blocks, so each fault strikes before the file would have ended
        // by itself.
        Serve("f", Pattern(200));
        auto o = Base();
        c.set(o);
        PcSide& pc = Start(o);
        pc.Write(B({'E'}));
        ASSERT_EQ(pc.Read(1, kReply), kAck) << c.what;
        pc.Write(B({0}));
        bool ended = true;
        std::vector<int> counts;
        // When the simulator stops, this returns after waiting in vain for a block. After a bad
        // count it returns at once without an acknowledgement, so the link check below arrives
        // where the simulator expected one.
        ReceiveExport(pc, &ended, &counts);
        EXPECT_EQ(counts, c.counts) << c.what;
        EXPECT_EQ(ended, c.ended) << c.what;
        // Whatever the fault, the next command is served.
        EXPECT_TRUE(LinkCheckAnswered(pc)) << c.what;
        pc_.reset();
        sim_.reset();
    }
}

TEST_F(ExportTest, RefusalAnswersTheCommandWithAnotherByte) {
    Serve("f", Str("x"));
    auto o = Base();
    o.export_refuse = true;
    // The byte configured for wrong block acknowledgements is also the one that answers a refused
    // export.
    o.wrong_ack_byte = 0x21;
    PcSide& pc = Start(o);
    pc.Write(B({'E'}));
    EXPECT_EQ(pc.Read(1, kReply), B({0x21}));
    EXPECT_TRUE(pc.Quiet(300));
    EXPECT_TRUE(LinkCheckAnswered(pc));
}

TEST_F(ExportTest, AMissingAcknowledgementAbandonsTheExport) {
    Serve("f", Pattern(200));
    PcSide& pc = Start(Base());
    pc.Write(B({'E'}));
    ASSERT_EQ(pc.Read(1, kReply), kAck);
    // From here on the test sends no acknowledgement. The simulator has to send the first block,
    // wait out its step time-out and drop the export.
    pc.Write(B({0}));
    EXPECT_EQ(pc.Read(50, kReply).size(), 50u);
    EXPECT_TRUE(pc.Quiet(kSilent));  // no second block without an acknowledgement
    EXPECT_TRUE(LinkCheckAnswered(pc));
    EXPECT_EQ(sim_->counters().abandoned, 1u);
    EXPECT_EQ(sim_->counters().exports_done, 0u);
}

TEST_F(ExportTest, ANewCommandInPlaceOfTheAcknowledgementIsServed) {
    Serve("f", Pattern(200));
    PcSide& pc = Start(Base());
    pc.Write(B({'E'}));
    ASSERT_EQ(pc.Read(1, kReply), kAck);
    pc.Write(B({0}));
    EXPECT_EQ(pc.Read(50, kReply).size(), 50u);
    int count = 0;
    // The listing command is D followed by 0x40. If the D were skipped as noise, the 0x40 behind
    // it would pass for the missing acknowledgement and a second block would come instead of a
    // count.
    EXPECT_EQ(List(pc, &count).size(), 1u);
}

TEST_F(ExportTest, TheFirstBlockWaitsTheConfiguredDelay) {
    Serve("f", Str("x"));
    auto o = Base();
    o.export_first_block_delay_ms = 300;
    PcSide& pc = Start(o);
    pc.Write(B({'E'}));
    ASSERT_EQ(pc.Read(1, kReply), kAck);
    // Timing starts before the position byte goes out, so the whole delay falls inside the
    // measured span.
    const auto t0 = std::chrono::steady_clock::now();
    pc.Write(B({0}));
    EXPECT_EQ(pc.Read(50, kReply).size(), 50u);
    // The bound is 10 ms below the configured 300 ms, which leaves room for small differences
    // between the clocks.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(290));
}

// ---- Software and firmware writes -------------------------------------------------------

using WriteTest = SimFixture;

TEST_F(WriteTest, SoftwareFilesAreStoredWhole) {
    // The sizes cover exact multiples of 48, a partial last block, a single byte and a file
    // without any data block.
    for (std::size_t size : {100u, 96u, 48u, 1u, 0u, 5000u}) {
        PcSide& pc = Start(Base());
        const Bytes content = Pattern(size, 3);
        const std::string name = "sw-" + std::to_string(size) + ".exe";
        EXPECT_TRUE(WriteWhole(pc, 'C', name, content)) << size;
        EXPECT_EQ(ReadStored(name), content) << size;
        EXPECT_TRUE(pc.Quiet(200)) << "no status follows a software write";
        // The end block is not counted: 96 bytes give 2 and an empty file gives 0.
        EXPECT_EQ(sim_->counters().blocks_received, (size + 47) / 48);
        pc_.reset();
        sim_.reset();
    }
    // Nothing but the stored files: no temporary file left behind.
    EXPECT_EQ(StoreListing().size(), 6u);
}

TEST_F(WriteTest, ANewerFileReplacesTheOlderOne) {
    PcSide& pc = Start(Base());
    EXPECT_TRUE(WriteWhole(pc, 'C', "app.exe", Pattern(300, 1)));
    // The second file is shorter on purpose: if the old one were overwritten in place, its last
    // 250 bytes would remain and the comparison would fail.
    EXPECT_TRUE(WriteWhole(pc, 'C', "app.exe", Pattern(50, 2)));
    EXPECT_EQ(ReadStored("app.exe"), Pattern(50, 2));
    // stored_files() keeps an entry for each completed write, the replaced one included, whereas
    // the folder holds just the latest file.
    ASSERT_EQ(sim_->stored_files().size(), 2u);
    EXPECT_EQ(sim_->stored_files()[1].size, 50u);
    EXPECT_EQ(StoreListing(), std::vector<std::string>{"app.exe"});
}

TEST_F(WriteTest, EightBitNamesAreStoredAsUtf8) {
    PcSide& pc = Start(Base());
    // The name goes out with the single byte E9 and is stored under its two-byte UTF-8 form, the
    // reverse of what the listing does.
    EXPECT_TRUE(WriteWhole(pc, 'C', "caf\xE9.fd", Str("data")));
    EXPECT_EQ(ReadStored("caf\xC3\xA9.fd"), Str("data"));
}

TEST_F(WriteTest, NamesThatWouldLeaveTheStoreFolderAreRefused) {
    // The list mixes paths with either kind of slash, an absolute path, the two folder names and
    // an empty name, which arrives as a name field of zeros.
    for (const std::string name :
         {"../escape.exe", "sub/x.exe", "..", ".", "", "a\\b.exe", "/tmp/abs.exe"}) {
        PcSide& pc = Start(Base());
        OpenWrite(pc, 'C', name);
        pc.Write(Block(Str("payload"), 0, 7));
        EXPECT_TRUE(pc.Quiet(kSilent)) << "first block of \"" << name << "\" must go unanswered";
        EXPECT_TRUE(LinkCheckAnswered(pc)) << name;
        EXPECT_TRUE(StoreListing().empty()) << name;
        EXPECT_FALSE(std::filesystem::exists(root_ + "/escape.exe"));
        pc_.reset();
        sim_.reset();
    }
}

TEST_F(WriteTest, ABlockCountAbove48IsNotAcknowledgedAndNothingIsStored) {
    PcSide& pc = Start(Base());
    OpenWrite(pc, 'C', "bad.exe");
    Bytes blk = Block(Pattern(48), 0, 48);
    // Overwriting the count alone leaves a block of the right length, so 49, the first value out
    // of range, is the one thing wrong with it.
    orvel::wire::PutU16(blk.data(), 49);
    pc.Write(blk);
    EXPECT_TRUE(pc.Quiet(kSilent));
    EXPECT_TRUE(LinkCheckAnswered(pc));
    EXPECT_TRUE(StoreListing().empty());
}

TEST_F(WriteTest, AWriteThatStopsMidwayIsDroppedAndTheLineRecovers) {
    PcSide& pc = Start(Base());
    OpenWrite(pc, 'C', "partial.exe");
    // Both blocks are acknowledged, yet an acknowledgement does not mean that anything has been
    // stored: that waits for the end block.
    EXPECT_EQ(SendBlocks(pc, Pattern(96)), 2u);
    // The utility gives up here (no end block). After the simulator's step time-out a new
    // dialogue works and nothing was stored.
    EXPECT_TRUE(pc.Quiet(kSilent));
    EXPECT_TRUE(WriteWhole(pc, 'C', "next.exe", Pattern(60)));
    EXPECT_EQ(StoreListing(), std::vector<std::string>{"next.exe"});
    // The dropped write is the one abandoned dialogue; the completed write after it must not add
    // to the count.
    EXPECT_EQ(sim_->counters().abandoned, 1u);
}

TEST_F(WriteTest, ANewDialogueInPlaceOfTheNextBlockIsServedAtOnce) {
    // A long step time-out: only recognising the new dialogue can make this quick.
    auto o = Base();
    o.step_timeout_ms = 30'000;
    Serve("a", Str("x"));
    PcSide& pc = Start(o);
    OpenWrite(pc, 'C', "first.exe");
    EXPECT_EQ(SendBlocks(pc, Pattern(48)), 1u);
    // The four bytes of the link check come where a 50-byte block is due. Collecting them as data
    // would leave the simulator waiting, and the reply would miss its 2-second limit.
    EXPECT_TRUE(LinkCheckAnswered(pc));  // the utility starts over
    OpenWrite(pc, 'B', "second.zfw");
    EXPECT_EQ(SendBlocks(pc, Pattern(48)), 1u);
    int count = 0;
    // Here D takes the place of a block in a firmware write, so the interruption is recognised for
    // both kinds of write and for more than one command.
    EXPECT_EQ(List(pc, &count).size(), 1u);
    EXPECT_TRUE(WriteWhole(pc, 'C', "third.exe", Pattern(60)));
    // Both interrupted writes had a block acknowledged, and neither may leave a file.
    EXPECT_EQ(StoreListing(), std::vector<std::string>{"third.exe"});
}

TEST_F(WriteTest, ABlockCutShortIsDroppedAfterTheBlockGap) {
    auto o = Base();
    o.step_timeout_ms = 30'000;
    PcSide& pc = Start(o);
    OpenWrite(pc, 'C', "cut.exe");
    Bytes blk = Block(Pattern(48), 0, 48);
    // 20 bytes are the count and 18 of the 48 data bytes promised.
    blk.resize(20);
    pc.Write(blk);
    // With a 30-second step time-out, the block gap is what frees the line here. Without it the
    // link check that follows would be taken as more data for the unfinished block.
    EXPECT_TRUE(pc.Quiet(400));  // block gap is 200 ms
    EXPECT_TRUE(LinkCheckAnswered(pc));
    EXPECT_TRUE(StoreListing().empty());
}

TEST_F(WriteTest, AStoreThatFailsLeavesTheSoftwareEndBlockUnacknowledged) {
    PcSide& pc = Start(Base());
    std::filesystem::create_directories(store_ + "/taken.exe");  // rename cannot replace it
    OpenWrite(pc, 'C', "taken.exe");
    // The data block is acknowledged as usual, because the failure does not arise until the end
    // block asks for the file to be put in place.
    EXPECT_EQ(SendBlocks(pc, Pattern(10)), 1u);
    pc.Write(Block({}, 0, 0));
    EXPECT_TRUE(pc.Quiet(300));
    // The folder in the way is all that remains, so the failed store leaves no temporary file
    // beside it.
    EXPECT_EQ(StoreListing(), std::vector<std::string>{"taken.exe"});
    EXPECT_TRUE(LinkCheckAnswered(pc));
}

TEST_F(WriteTest, BlockFaults) {
    struct Case {
        const char* what;
        void (*set)(basesim::Options&);
        std::size_t acked;  // blocks of 5 that get '@'
        Bytes odd_answer;   // what the first unacknowledged block gets instead
        bool end_acked;
        bool stored;
    };
    // Block numbers start at 1, so a wrong byte at 3 leaves 2 blocks acknowledged. That case sets
    // no byte of its own and gets 0x15.
    const Case cases[] = {
        {"silent after 2",
         [](basesim::Options& o) { o.silent_after_blocks = 2; },
         2,
         {},
         false,
         false},
        {"silent from the first",
         [](basesim::Options& o) { o.silent_after_blocks = 0; },
         0,
         {},
         false,
         false},
        {"wrong byte at 3", [](basesim::Options& o) { o.wrong_ack_block = 3; }, 2, B({0x15}), false,
         false},
        {"no end acknowledgement",
         [](basesim::Options& o) { o.no_end_ack = true; },
         5,
         {},
         false,
         true},
    };
    for (const Case& c : cases) {
        auto o = Base();
        c.set(o);
        PcSide& pc = Start(o);
        const Bytes content = Pattern(5 * 48);
        OpenWrite(pc, 'C', "f.exe");
        Bytes odd;
        // An unanswered block costs 700 ms here instead of kReply. odd stays empty when all five
        // blocks are acknowledged.
        const std::size_t acked = SendBlocks(pc, content, 700, &odd);
        EXPECT_EQ(acked, c.acked) << c.what;
        EXPECT_EQ(odd, c.odd_answer) << c.what;
        // The end block makes sense just after a complete transfer. The cases that stop earlier go
        // straight to the silence check.
        if (acked == 5) {
            pc.Write(Block({}, 0, 0));
            EXPECT_EQ(pc.Read(1, 400) == kAck, c.end_acked) << c.what;
        }
        EXPECT_TRUE(pc.Quiet(kSilent)) << c.what;
        // In the case without an end acknowledgement the file is stored all the same: a missing
        // reply does not prove that the write failed.
        EXPECT_EQ(StoredExists("f.exe"), c.stored) << c.what;
        EXPECT_TRUE(LinkCheckAnswered(pc)) << c.what;
        pc_.reset();
        sim_.reset();
    }
}

TEST_F(WriteTest, AWrongByteAtTheConfiguredBlockIsSent) {
    auto o = Base();
    o.wrong_ack_block = 2;
    o.wrong_ack_byte = 0x3F;
    PcSide& pc = Start(o);
    OpenWrite(pc, 'C', "f.exe");
    pc.Write(Block(Pattern(96), 0, 48));
    EXPECT_EQ(pc.Read(1, kReply), kAck);
    pc.Write(Block(Pattern(96), 48, 48));
    // Two bytes are asked for and one comes, which shows that no acknowledgement follows the wrong
    // byte.
    EXPECT_EQ(pc.Read(2, 400), B({0x3F}));
}

TEST_F(WriteTest, AWrongByteFollowedByTheAcknowledgementLetsTheTransferGoOn) {
    auto o = Base();
    o.wrong_ack_block = 2;
    o.wrong_ack_then_ack = true;
    PcSide& pc = Start(o);
    const Bytes content = Pattern(150);
    OpenWrite(pc, 'C', "f.exe");
    // SendBlocks would stop at the wrong byte, so the loop is written out. 150 bytes go as 48, 48,
    // 48 and 6, and the block at offset 48 is the second.
    for (std::size_t off = 0; off < content.size(); off += 48) {
        pc.Write(
            Block(content, off, static_cast<std::uint16_t>(std::min<std::size_t>(48, 150 - off))));
        // Both bytes of the second answer have to be read here; a 0x40 left on the line would be
        // taken for the answer to the third block.
        EXPECT_EQ(pc.Read(off == 48 ? 2 : 1, kReply), off == 48 ? B({0x15, 0x40}) : kAck);
    }
    pc.Write(Block({}, 0, 0));
    EXPECT_EQ(pc.Read(1, kReply), kAck);
    EXPECT_EQ(ReadStored("f.exe"), content);
}

TEST_F(WriteTest, WithoutAStoreFolderFilesAreAcknowledgedAndCounted) {
    auto o = Base();
    o.store_dir.clear();
    PcSide& pc = Start(o);
    EXPECT_TRUE(WriteWhole(pc, 'C', "f.exe", Pattern(100)));
    ASSERT_EQ(sim_->stored_files().size(), 1u);
    EXPECT_EQ(sim_->stored_files()[0].size, 100u);
    EXPECT_TRUE(sim_->stored_files()[0].path.empty());
    // The simulator was given no store folder and must not create one; the write is known just
    // from its entry, whose path is empty.
    EXPECT_FALSE(std::filesystem::exists(store_));
}

// ---- Firmware write with verification statuses ------------------------------------------

using FirmwareTest = SimFixture;

Bytes ReadFileBytes(const std::string& path) {
    // A file that cannot be opened gives an empty result and no error, so a wrong samples folder
    // shows up as an empty image.
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST_F(FirmwareTest, TheFinalStatusFollowsTheImageCheck) {
    struct Case {
        const char* file;
        std::uint32_t final_status;
    };
    const Case cases[] = {
        {"sample.zfw", 0},
        {"broken-magic.zfw", 8},
        {"broken-type.zfw", 9},
        {"broken-checksum.zfw", 10},
    };
    for (const Case& c : cases) {
        const Bytes image = ReadFileBytes(std::string(ORVEL_SAMPLES_DIR) + "/firmware/" + c.file);
        ASSERT_FALSE(image.empty()) << c.file;
        PcSide& pc = Start(Base());
        // The transfer is acknowledged to the end even for a broken image, and the file is stored
        // as sent. The verdict comes later, in the last status word.
        EXPECT_TRUE(WriteWhole(pc, 'B', c.file, image)) << c.file;
        EXPECT_EQ(ReadStored(c.file), image);
        // Three words of 25 come before the verdict in each case, so a reader must not take the
        // first word for the result.
        EXPECT_EQ(pc.ReadWord(), 25u) << c.file;
        EXPECT_EQ(pc.ReadWord(), 25u) << c.file;
        EXPECT_EQ(pc.ReadWord(), 25u) << c.file;
        EXPECT_EQ(pc.ReadWord(), c.final_status) << c.file;
        EXPECT_TRUE(pc.Quiet(200)) << c.file;
        ASSERT_FALSE(sim_->stored_files().empty());
        EXPECT_TRUE(sim_->stored_files()[0].firmware);
        pc_.reset();
        sim_.reset();
    }
}

TEST_F(FirmwareTest, ScriptedStatusesAndGaps) {
    auto o = Base();
    o.check_firmware_image = false;  // any bytes will do
    // The words are sent as scripted: 3 does not end the sequence, although it is neither 25 nor
    // 0.
    o.firmware_statuses = {{25, 0}, {3, 0}, {25, 600}, {23, 0}};
    PcSide& pc = Start(o);
    EXPECT_TRUE(WriteWhole(pc, 'B', "fw.zfw", Pattern(70)));
    EXPECT_EQ(pc.ReadWord(), 25u);
    EXPECT_EQ(pc.ReadWord(), 3u);
    // The 600 ms gap is long enough for 300 ms of silence, and the word then arrives well within
    // the 2 seconds of the next read.
    EXPECT_TRUE(pc.Quiet(300)) << "the gap before the third word";
    EXPECT_EQ(pc.ReadWord(), 25u);
    EXPECT_EQ(pc.ReadWord(), 23u);
}

TEST_F(FirmwareTest, SilenceAfterTheTransferAndNoStatusWithoutTheEndAcknowledgement) {
    struct Case {
        const char* what;
        void (*set)(basesim::Options&);
        bool end_acked;
    };
    // The second case keeps the default statuses, so its silence shows that they are held back
    // when the end block is not acknowledged.
    const Case cases[] = {
        {"empty script", [](basesim::Options& o) { o.firmware_statuses.clear(); }, true},
        {"no end ack", [](basesim::Options& o) { o.no_end_ack = true; }, false},
    };
    const Bytes image = ReadFileBytes(std::string(ORVEL_SAMPLES_DIR) + "/firmware/sample.zfw");
    for (const Case& c : cases) {
        auto o = Base();
        c.set(o);
        PcSide& pc = Start(o);
        OpenWrite(pc, 'B', "fw.zfw");
        EXPECT_EQ(SendBlocks(pc, image), (image.size() + 47) / 48) << c.what;
        pc.Write(Block({}, 0, 0));
        // Read gives up after 400 ms, so the same comparison covers an acknowledgement that comes
        // and one that stays away.
        EXPECT_EQ(pc.Read(1, 400) == kAck, c.end_acked) << c.what;
        EXPECT_TRUE(pc.Quiet(kSilent)) << c.what;
        pc_.reset();
        sim_.reset();
    }
}

TEST_F(FirmwareTest, AFailedStoreEndsWithStatus15) {
    auto o = Base();
    // With the image check off, the pattern bytes cannot be rejected for what they contain, and
    // the failed store is what decides the status.
    o.check_firmware_image = false;
    PcSide& pc = Start(o);
    std::filesystem::create_directories(store_ + "/fw.zfw");
    // Unlike a software write, the end block is acknowledged although the file cannot be stored;
    // the failure is reported by the last word instead.
    EXPECT_TRUE(WriteWhole(pc, 'B', "fw.zfw", Pattern(70)));
    EXPECT_EQ(pc.ReadWord(), 25u);
    EXPECT_EQ(pc.ReadWord(), 25u);
    EXPECT_EQ(pc.ReadWord(), 25u);
    EXPECT_EQ(pc.ReadWord(), 15u);
}

// ---- The version a firmware write leaves behind -------------------------------------------

// The version read as the utility makes it: the Firmware field's text, or what went wrong.
std::string FirmwareVersionRead(PcSide& pc) {
    pc.Write(B({'A'}));
    // Words of 25 are passed over and 0 ends the loop. A word that does not come reads as
    // 0xFFFFFFFF and is returned as "status 4294967295", so silence cannot keep the loop going.
    for (std::uint32_t w = pc.ReadWord(); w != 0; w = pc.ReadWord()) {
        if (w != 25) {
            return "status " + std::to_string(w);
        }
    }
    const Bytes block = pc.Read(80, kReply);
    if (block.size() != 80) {
        return "short block";
    }
    // These checks note a failure without ending the helper, so the caller still gets the text.
    // Byte 54 is the last of the 40-byte field that starts at 15.
    EXPECT_EQ(block[54], 0) << "the field keeps its zero";
    EXPECT_EQ(std::string(block.begin(), block.begin() + 12), "BS-BOOT 1.02");
    EXPECT_EQ(std::string(block.begin() + 55, block.begin() + 65), "BS-SW 2.70");
    const auto field = block.begin() + 15;
    // The search is limited to the field's 40 bytes, so a missing zero cannot draw the software
    // text into the result.
    return std::string(field, std::find(field, field + 40, 0));
}

using WrittenVersionTest = FirmwareTest;

TEST_F(WrittenVersionTest, TheVersionReadReportsTheLastImageWrittenWhole) {
    const std::string samples = std::string(ORVEL_SAMPLES_DIR) + "/firmware/";
    struct Case {
        const char* what;
        Bytes image;
        std::uint32_t final_status;
        std::string version;  // read afterwards
    };
    // The cases share one simulator and build on each other: the broken image expects the version
    // left by the sample before it, so their order matters.
    const Case cases[] = {
        {"the sample", ReadFileBytes(samples + "sample.zfw"), 0, "BS-FW 3.42 sample"},
        {"a broken image", ReadFileBytes(samples + "broken-type.zfw"), 9, "BS-FW 3.42 sample"},
        {"another image", ReadFileBytes(samples + "outstation-dsp.zfw"), 0, "DSP-4.10"},
        {"a text longer than the field", fwtest::SmallImage(std::string(60, 'v'), {1, 2, 3}), 0,
         std::string(39, 'v')},
        {"8-bit bytes as they stand", fwtest::SmallImage("caf\xe9 2", {1, 2, 3}), 0, "caf\xe9 2"},
    };
    PcSide& pc = Start(Base());
    EXPECT_EQ(FirmwareVersionRead(pc), "BS-FW 3.41");
    for (const Case& c : cases) {
        // A sample that could not be read would be empty and stops the test here, before it can
        // cause a puzzling status.
        ASSERT_GT(c.image.size(), 256u) << c.what;
        EXPECT_TRUE(WriteWhole(pc, 'B', "fw.zfw", c.image)) << c.what;
        for (std::uint32_t w : {25u, 25u, 25u, c.final_status}) {
            EXPECT_EQ(pc.ReadWord(), w) << c.what;
        }
        // Each image is written under the same file name, so a changed version must come from the
        // image's contents.
        EXPECT_EQ(FirmwareVersionRead(pc), c.version) << c.what;
    }
}

TEST_F(WrittenVersionTest, AWriteNotReportedDoneKeepsTheVersion) {
    const Bytes sample = ReadFileBytes(std::string(ORVEL_SAMPLES_DIR) + "/firmware/sample.zfw");
    struct Case {
        const char* what;
        void (*set)(basesim::Options&);
        bool store_blocked;
        Bytes image;
        std::size_t blocks;  // sent before the version read takes the place of the next one
        bool end_acked;
        std::vector<std::uint32_t> statuses;
    };
    const std::size_t all = (sample.size() + 47) / 48;
    // The last case ends with status 0 and still keeps the old version: with the check off,
    // success does not mean that the bytes held a version to report.
    const Case cases[] = {
        {"a failure as the final status",
         [](basesim::Options& o) {
             o.firmware_statuses = {{25, 10}, {7, 10}};
         },
         false,
         sample,
         all,
         true,
         {25, 7}},
        {"the image cannot be stored", nullptr, true, sample, all, true, {25, 25, 25, 15}},
        {"the end block goes unacknowledged",
         [](basesim::Options& o) { o.no_end_ack = true; },
         false,
         sample,
         all,
         false,
         {}},
        {"no status after the transfer",
         [](basesim::Options& o) { o.firmware_statuses.clear(); },
         false,
         sample,
         all,
         true,
         {}},
        {"the utility stops half-way", nullptr, false, sample, all / 2, false, {}},
        {"bytes that are no image, unchecked",
         [](basesim::Options& o) { o.check_firmware_image = false; },
         false,
         Pattern(300),
         7,
         true,
         {25, 25, 25, 0}},
    };
    for (const Case& c : cases) {
        auto o = Base();
        // Cases without a setter run on the base options; their fault comes from the store folder
        // or from where the sending stops.
        if (c.set != nullptr) {
            c.set(o);
        }
        PcSide& pc = Start(o);
        // The store folder outlives each simulator: a name of each case's own.
        const std::string name = std::string("fw-") + std::to_string(&c - cases) + ".zfw";
        if (c.store_blocked) {
            std::filesystem::create_directories(store_ + "/" + name);
        }
        OpenWrite(pc, 'B', name);
        // The block count is rounded up, so its byte count may pass the end of the image: 7 blocks
        // are 336 bytes, and min cuts that to the 300 there are.
        const Bytes part(c.image.begin(), c.image.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                c.image.size(), c.blocks * 48)));
        EXPECT_EQ(SendBlocks(pc, part), c.blocks) << c.what;
        // The rounded size reaches the image's length when all blocks were sent, and then the end
        // block is due. Half of the blocks fall short, and the version read follows directly.
        if (c.blocks * 48 >= c.image.size()) {
            pc.Write(Block({}, 0, 0));
            // When no acknowledgement is expected, none is read. One that came anyway would shift
            // the words of the version read by a byte and make it fail.
            if (c.end_acked) {
                EXPECT_EQ(pc.Read(1, kReply), kAck) << c.what;
            }
        }
        for (std::uint32_t w : c.statuses) {
            EXPECT_EQ(pc.ReadWord(), w) << c.what;
        }
        // After a write broken off half-way, the A of this read arrives where the next block was
        // due, so it also tests that the command is recognised there.
        EXPECT_EQ(FirmwareVersionRead(pc), "BS-FW 3.41") << c.what;
        pc_.reset();
        sim_.reset();
    }
}

// ---- Robustness and pacing ---------------------------------------------------------------

using RobustnessTest = SimFixture;

TEST_F(RobustnessTest, GarbageNeverStopsTheSimulator) {
    Serve("a", Pattern(100));
    PcSide& pc = Start(Base());
    // The seed is fixed and the sequence of mt19937 is laid down by the C++ standard, so each run
    // sends the same junk and a failure can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; ++round) {
        Bytes junk(200);
        for (auto& b : junk) {
            b = static_cast<std::uint8_t>(rng());
        }
        pc.Write(junk);
        // The length is far more than can arrive in 20 ms, so the time-out ends the read. Taking
        // the replies each round keeps them from piling up on the line.
        pc.Read(100000, 20);  // whatever the junk provoked
    }
    // Let every dialogue the junk opened run out, then take what it still sent.
    for (int i = 0; i < 50 && !pc.Read(4096, kSilent).empty(); ++i) {
    }
    EXPECT_TRUE(sim_->running());
    // The drain above has to come first: a leftover byte would be read as the start of the reply
    // and spoil the check.
    EXPECT_TRUE(LinkCheckAnswered(pc));
    int count = 0;
    EXPECT_EQ(List(pc, &count).size(), 1u);
}

TEST_F(RobustnessTest, StopEndsAStalledDialogueAtOnce) {
    auto o = Base();
    o.step_timeout_ms = 60'000;
    // The wait lies before the first word, so the dialogue stalls as soon as the command is taken.
    o.version_statuses = {{25, 60'000}};
    PcSide& pc = Start(o);
    pc.Write(B({'A'}));
    // The pause gives the simulator time to take the command and enter its wait; stopping an idle
    // simulator would prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = std::chrono::steady_clock::now();
    sim_->Stop();
    // Either 60-second wait would pass this limit by far, so Stop has to break into the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_FALSE(sim_->running());
}

TEST_F(RobustnessTest, ByteGapSendsRepliesOneByteAtATime) {
    auto o = Base();
    o.byte_gap_ms = 30;
    PcSide& pc = Start(o);
    const auto t0 = std::chrono::steady_clock::now();
    pc.Write(kLinkFrame);
    Bytes got;
    while (got.size() < 8) {
        Bytes b = pc.Read(1, kReply);
        // An empty read means the time ran out; without this exit a missing byte would keep the
        // loop running for good.
        if (b.empty()) {
            break;
        }
        got.insert(got.end(), b.begin(), b.end());
    }
    // Words travel with the lowest byte first, so each 25 is the byte 25 followed by three zeros.
    EXPECT_EQ(got, B({25, 0, 0, 0, 25, 0, 0, 0}));
    // Eight bytes have seven gaps between them, which makes 210 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(7 * 30));
}

TEST_F(RobustnessTest, ServesAGivenDevice) {
    // The simulator opens the slave end as its device; the test talks on the master end.
    testing_support::PtyPair pair;
    auto o = Base();
    o.device = pair.slave_path();
    // Start would return a PcSide talking to the simulator; here the master end plays that part,
    // so the simulator is built directly.
    sim_ = std::make_unique<basesim::BaseStationSim>(o);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    EXPECT_EQ(sim_->device_path(), pair.slave_path());
    pair.Write(kLinkFrame);
    EXPECT_EQ(pair.Read(8, kReply), B({25, 0, 0, 0, 25, 0, 0, 0}));
    // pair is a local and goes away before the fixture's sim_, so the simulator is stopped while
    // its device still exists.
    sim_->Stop();
}

TEST_F(RobustnessTest, HangUpLooksLikeAnUnpluggedAdapter) {
    for (bool exporting : {false, true}) {
        Serve("f", Pattern(500));
        auto o = Base();
        // The setting counts blocks in either direction: those sent by an export and those
        // received in a write.
        o.hangup_after_blocks = 2;
        PcSide& pc = Start(o);
        if (exporting) {
            pc.Write(B({'E'}));
            ASSERT_EQ(pc.Read(1, kReply), kAck);
            pc.Write(B({0}));
            EXPECT_EQ(pc.Read(50, kReply).size(), 50u);
            pc.Write(orvel::wire::ACK_BYTE);
            pc.Read(50, 300);  // block 2 may be lost with the line, as bytes in flight are
        } else {
            OpenWrite(pc, 'C', "f.exe");
            // Two blocks are sent and one is acknowledged, because the line drops before the
            // answer to the second.
            EXPECT_EQ(SendBlocks(pc, Pattern(96), 700), 1u);
        }
        // The drop happens while the test runs on, so the log line is awaited before the state is
        // checked.
        ASSERT_TRUE(sim_->WaitForLog("line dropped after block 2", kReply)) << exporting;
        EXPECT_FALSE(sim_->running()) << exporting;
        std::uint8_t b = 0;
        std::size_t got = 0;
        // A line that is merely quiet must not look like this: the hard error is what tells the
        // utility that the device is gone.
        EXPECT_EQ(pc.port().ReadAvailable(&b, 1, &got), serial::IoResult::HardError) << exporting;
        EXPECT_TRUE(StoreListing().empty());
        pc_.reset();
        sim_.reset();
    }
}

TEST_F(RobustnessTest, PacedRepliesNeverBeatTheLineRate) {
    // 100 blocks of 50 bytes at 11,520 bytes/s take at least 434 ms on the wire. Only the
    // lower bound is checked: a busy machine may be slower, never faster.
    Serve("f", Pattern(4800));
    auto o = Base();
    o.pace_baud = 115200;
    PcSide& pc = Start(o);
    pc.Write(B({'E'}));
    ASSERT_EQ(pc.Read(1, kReply), kAck);
    // The clock starts before the position byte, and so before the first block can be sent; the
    // command's acknowledgement is left out.
    const auto t0 = std::chrono::steady_clock::now();
    pc.Write(B({0}));
    bool ended = false;
    EXPECT_EQ(ReceiveExport(pc, &ended).size(), 4800u);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_TRUE(ended);
    // 5,000 bytes / 11,520 give 434.0 ms, without the end block and the acknowledgements. The 443
    // ms printed below adds the 100 acknowledgements: 5,100 / 11,520 = 442.7 ms.
    EXPECT_GE(ms, 434);
    std::printf("paced export of 4800 bytes at 115200 baud: %lld ms (wire minimum 443 ms)\n",
                static_cast<long long>(ms));
}

TEST_F(RobustnessTest, PacedInputIsTakenOnlyOnceTheLineCouldHaveCarriedIt) {
    // At 1200 baud a 50-byte block needs 417 ms on the wire, and its acknowledgement 8 ms.
    auto o = Base();
    o.pace_baud = 1200;
    // The block alone takes 417 ms at this rate, which comes close to the usual 500 ms, so the
    // step time-out is raised to keep it from ending the write.
    o.step_timeout_ms = 2000;
    PcSide& pc = Start(o);
    OpenWrite(pc, 'C', "slow.exe");
    // Without this pause the opening's own time on the wire would count towards the block, and the
    // lower bound could be met for the wrong reason.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // let the opening pass
    const auto t0 = std::chrono::steady_clock::now();
    pc.Write(Block(Pattern(48), 0, 48));
    EXPECT_EQ(pc.Read(1, kReply), kAck);
    // 50 bytes at 120 bytes/s take 416.7 ms and the acknowledgement 8.3 ms, 425 ms together; the
    // bound leaves 5 ms to spare.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(420));
}

}  // namespace
}  // namespace simtest
