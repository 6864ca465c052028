// The simulator's own checks and parsers, without a line: the firmware image check, name
// conversions and store-name safety, the command line and the option table under it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "sim/basestation/cli_options.h"
#include "sim/basestation/files.h"
#include "sim/common/option_table.h"
#include "wire/basestation.h"

namespace basesim {
namespace {

using Bytes = std::string;

// A header with the magic and the given counts; section 2 starts right after section 1
// unless an offset is given.
std::string Header(std::uint16_t count1, std::uint32_t offset2, std::uint16_t count2) {
    // 256 bytes is the full header length. The zero fill leaves the version text, which starts at
    // byte 6, empty until a test writes one.
    std::string h(256, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(h.data());
    // The low byte goes first, giving CE FA EF BE in the image. The table below has a case with
    // the opposite order, which must be refused with status 8.
    orvel::wire::PutU32(p, 0xBEEFFACE);
    // The three fields lie back to back: count1 in bytes 166 and 167, offset2 in 168 to 171,
    // count2 in 172 and 173. The offset counts from the start of the image, so 256 means right
    // behind the header.
    orvel::wire::PutU16(p + 166, count1);
    orvel::wire::PutU32(p + 168, offset2);
    orvel::wire::PutU16(p + 172, count2);
    return h;
}

// Builds binary strings from plain numbers. A zero byte is kept, where a C string literal turned
// into a std::string would end at it, and values above 0x7F need no cast in the tables.
std::string Raw(std::initializer_list<int> v) {
    std::string s;
    for (int x : v) {
        s.push_back(static_cast<char>(x));
    }
    return s;
}

// Runs the image check over hand-built images. The statuses seen here are 0 for a good image, 8
// for a wrong magic, 9 for an unknown record type, and 10 for a bad checksum or an image that ends
// too early.
TEST(FirmwareImageCheck, Table) {
    // Type 2, then length 4, which counts the three data bytes and the checksum but not itself, so
    // the record takes six bytes. The checksum is the inverted sum of length and data: 04 + 00 +
    // 10 + 20 = 34, and FF - 34 = CB.
    const std::string good = Raw({0x02, 0x04, 0x00, 0x10, 0x20, 0xCB});
    const std::string bad_sum = Raw({0x02, 0x04, 0x00, 0x10, 0x20, 0xCA});
    // One byte is enough, because a record of unknown type is stepped over by its type byte alone.
    const std::string bad_type = Raw({0x03});
    // With no data the sum is the length itself, 01, and FF - 01 = FE.
    const std::string short_rec = Raw({0x02, 0x01, 0xFE});  // L = 1: no data, checksum 0xFE
    struct Case {
        const char* what;
        std::string image;
        std::uint32_t status;
    };
    // Offsets follow from the sizes: one good record ends at 256 + 6 = 262, a lone type byte at
    // 257, both together at 263, and a record with the eight X bytes behind it at 270. A failed
    // record does not end section 1: in the three-record case the type error sets 9, the good
    // record leaves it, and the bad checksum replaces it with 10. An empty file has no magic and
    // gives 8, while a file cut after a good magic gives 10.
    const Case cases[] = {
        {"header only, both counts 0", Header(0, 256, 0), 0},
        {"one good record", Header(1, 262, 0) + good, 0},
        {"checksum off by one", Header(1, 262, 0) + bad_sum, 10},
        {"record type 3", Header(1, 257, 0) + bad_type, 9},
        {"type 3 then its next byte is read as a type", Header(2, 263, 0) + bad_type + good, 9},
        {"bad type in record 1, bad checksum in record 3: last wins",
         Header(3, 300, 0) + bad_type + good + bad_sum, 10},
        {"length 1 with checksum FE", Header(1, 259, 0) + short_rec, 0},
        {"section 1 fails: section 2 is not looked at", Header(1, 9999, 5) + bad_sum, 10},
        {"section 2 read from its offset", Header(1, 270, 1) + good + "XXXXXXXX" + bad_sum, 10},
        {"section 2 good behind a gap", Header(1, 270, 1) + good + "XXXXXXXX" + good, 0},
        {"magic stored big-endian", Raw({0xBE, 0xEF, 0xFA, 0xCE}) + Header(0, 256, 0).substr(4), 8},
        {"empty file", "", 8},
        {"header cut short", Header(0, 256, 0).substr(0, 100), 10},
        {"records announced but missing", Header(2, 262, 0) + good, 10},
        {"record cut inside its data", Header(1, 262, 0) + good.substr(0, 4), 10},
        {"section 2 offset beyond the end", Header(0, 100000, 1), 10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckFirmwareImage(c.image), c.status) << c.what;
    }
}

// Checks the same statuses on the sample files on disk, so the samples and the check cannot drift
// apart unnoticed.
TEST(FirmwareImageCheck, CommittedSamples) {
    struct Case {
        const char* file;
        std::uint32_t status;
    };
    for (const Case& c :
         {Case{"sample.zfw", 0}, Case{"outstation-dsp.zfw", 0}, Case{"broken-magic.zfw", 8},
          Case{"broken-type.zfw", 9}, Case{"broken-checksum.zfw", 10}}) {
        // Binary mode keeps the bytes as they are on platforms that translate line ends.
        std::ifstream f(std::string(ORVEL_SAMPLES_DIR) + "/firmware/" + c.file, std::ios::binary);
        const std::string img{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        // A file that could not be opened also reads as empty, and an empty image gives status 8.
        // Without this stop a missing broken-magic.zfw would pass.
        ASSERT_FALSE(img.empty()) << c.file;
        EXPECT_EQ(CheckFirmwareImage(img), c.status) << c.file;
    }
}

// The version text runs from byte 6 to the first zero byte or to the end of the header, whichever
// comes first. It needs the right magic and a full header: 255 bytes are refused, though the text
// itself would fit.
TEST(FirmwareImageVersion, Table) {
    auto with_text = [](const std::string& text) {
        std::string h = Header(0, 256, 0);
        // Replaces as many bytes as it puts in, so the header stays 256 bytes long. The longest
        // text that fits is 256 - 6 = 250 bytes, which also overwrites the counts and the offset.
        h.replace(6, text.size(), text);
        return h;
    };
    struct Case {
        const char* what;
        std::string image;
        bool found;
        std::string text;
    };
    // The wrong-magic image swaps just the first four bytes of an otherwise good header, so
    // nothing but the magic can cause the refusal.
    const Case cases[] = {
        {"up to its zero", with_text("BS-FW 4.0") + "records", true, "BS-FW 4.0"},
        {"empty", Header(0, 256, 0), true, ""},
        {"8-bit bytes as they stand", with_text("caf\xe9"), true, "caf\xe9"},
        // No zero anywhere: the text stops where the header does, whatever follows.
        {"never past the header", with_text(std::string(250, 'x')) + "tail", true,
         std::string(250, 'x')},
        {"header cut short", Header(0, 256, 0).substr(0, 255), false, ""},
        {"wrong magic", Raw({0xBE, 0xEF, 0xFA, 0xCE}) + with_text("X").substr(4), false, ""},
    };
    for (const Case& c : cases) {
        // The starting value shows that an empty version text is really written: success with
        // "unchanged" left in place would fail the comparison.
        std::string text = "unchanged";
        EXPECT_EQ(ImageVersionText(c.image, &text), c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(text, c.text) << c.what;
        }
    }
}

// Checks both directions of the name conversion. Latin-1 to UTF-8 has a result for any byte, while
// the way back can fail, either on a malformed sequence or on a character above 0xFF.
TEST(Names, Latin1AndUtf8) {
    // E9 is 11101001 in binary. Its top two bits go into the lead byte, C0 + 03 = C3, and its low
    // six into the second, 80 + 29 = A9.
    EXPECT_EQ(Latin1ToUtf8("caf\xE9"), "caf\xC3\xA9");
    // The two ends of the range that takes two bytes in UTF-8.
    EXPECT_EQ(Latin1ToUtf8("\x80\xFF"), "\xC2\x80\xC3\xBF");
    struct Case {
        std::string utf8;
        bool ok;
        std::string latin1;
    };
    // C3 BF decodes to FF, the highest character that still fits. E2 82 AC is well formed but
    // stands for 20AC. 41 lacks the leading bits 10 of a continuation byte, and FF cannot begin a
    // sequence.
    const Case cases[] = {
        {"plain.txt", true, "plain.txt"},
        {"caf\xC3\xA9", true, "caf\xE9"},
        {"\xC3\xBF", true, "\xFF"},
        {"\xE2\x82\xAC", false, ""},  // euro sign: beyond 8 bits
        {"\xC3", false, ""},          // cut sequence
        {"\xC3\x41", false, ""},      // bad continuation
        {"\xFF", false, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(Utf8ToLatin1(c.utf8, &out), c.ok) << c.utf8;
        if (c.ok) {
            EXPECT_EQ(out, c.latin1);
        }
    }
}

// A store name must be a single path component. The whole names "." and ".." are refused, as are
// the empty name and names with a slash or a backslash.
TEST(Names, StoreNameSafety) {
    // Dots matter just when they are the whole name, so "..a" and "a.." pass. A colon is no
    // separator here, and a lone byte E9 passes although it is not valid UTF-8.
    for (const char* ok : {"a.exe", "..a", "a..", "C:x", "name with blanks", "\xE9"}) {
        EXPECT_TRUE(IsSafeStoreName(ok)) << ok;
    }
    for (const char* bad : {"", ".", "..", "../x", "a/b", "/abs", "a\\b", "..\\x"}) {
        EXPECT_FALSE(IsSafeStoreName(bad)) << bad;
    }
}

// A list is made of steps parted by commas, each a status word with an optional colon and delay in
// milliseconds. A step without a delay gets 100, and numbers may be decimal or hexadecimal with
// 0x.
TEST(CommandLine, StatusLists) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<StatusStep> steps;
    };
    // In "25:200,25,0:0" the middle step takes the default of 100, while the explicit 0 in the
    // last one is kept. Empty text is an empty list, but an empty step between commas or an empty
    // delay is an error. 4294967295 is the largest 32-bit word; one more is refused and does not
    // wrap to 0.
    const Case cases[] = {
        {"", true, {}},
        {"0", true, {{0, 100}}},
        {"25:200,25,0:0", true, {{25, 200}, {25, 100}, {0, 0}}},
        {"0x19,0x1C:5", true, {{25, 100}, {28, 5}}},
        {"4294967295", true, {{0xFFFFFFFF, 100}}},
        {"4294967296", false, {}},
        {"25,,0", false, {}},
        {"25:", false, {}},
        {"-1", false, {}},
        {"x", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<StatusStep> out;
        EXPECT_EQ(ParseStatusList(c.text, &out), c.ok) << c.text;
        if (c.ok) {
            // Has to stop the test on a mismatch, since the loop below indexes both lists by the
            // size of one.
            ASSERT_EQ(out.size(), c.steps.size()) << c.text;
            for (std::size_t i = 0; i < out.size(); ++i) {
                EXPECT_EQ(out[i].word, c.steps[i].word) << c.text;
                EXPECT_EQ(out[i].delay_ms, c.steps[i].delay_ms) << c.text;
            }
        }
    }
}

// Passes many options in one command line and checks that their values land in the right fields,
// which would show two options bound to the same field or to each other's.
TEST(CommandLine, OptionsReachTheSimulator) {
    CliOptions cli;
    std::string error;
    ASSERT_TRUE(simcommon::ParseCommandLine(DescribeCommandLine,
                                            {"--serve",
                                             "/s",
                                             "--store",
                                             "/t",
                                             "--pace",
                                             "115200",
                                             "--fail-link-check",
                                             "--version-statuses",
                                             "25,6",
                                             "--firmware-statuses",
                                             "23",
                                             "--silent-after-blocks",
                                             "3",
                                             "--wrong-ack-block",
                                             "2",
                                             "--wrong-ack-byte",
                                             "0x21",
                                             "--wrong-ack-then-ack",
                                             "--no-end-ack",
                                             "--extra-file",
                                             "../x=hello=world",
                                             "--pad-list",
                                             "130",
                                             "--export-bad-count",
                                             "-5",
                                             "--export-bad-count-block",
                                             "1",
                                             "--no-image-check",
                                             "--block-gap",
                                             "250",
                                             "--hangup-after-blocks",
                                             "4",
                                             "--release-exclusive",
                                             "0",
                                             "--quiet"},
                                            &cli, &error))
        << error;
    const Options& o = cli.sim;
    EXPECT_EQ(o.serve_dir, "/s");
    EXPECT_EQ(o.store_dir, "/t");
    EXPECT_EQ(o.pace_baud, 115200u);
    // --fail-link-check takes no value; it sets the two answer words to 28, the ones the program
    // test reads back over the device.
    EXPECT_EQ(o.link_check_words, (std::vector<std::uint32_t>{28, 28}));
    ASSERT_EQ(o.version_statuses.size(), 2u);
    // Statuses given on the command line replace the list as a whole: "25,6" leaves two steps, the
    // second with word 6.
    EXPECT_EQ(o.version_statuses[1].word, 6u);
    ASSERT_EQ(o.firmware_statuses.size(), 1u);
    EXPECT_EQ(o.silent_after_blocks, 3);
    EXPECT_EQ(o.wrong_ack_block, 2);
    EXPECT_EQ(o.wrong_ack_byte, 0x21);
    EXPECT_TRUE(o.wrong_ack_then_ack);
    EXPECT_TRUE(o.no_end_ack);
    ASSERT_EQ(o.extra_files.size(), 1u);
    // The argument is split at its first equals sign, so the data may contain more of them. The
    // name is taken as given, even one that IsSafeStoreName refuses, so that the simulator can
    // offer it to the utility.
    EXPECT_EQ(o.extra_files[0].name, "../x");
    EXPECT_EQ(o.extra_files[0].data, "hello=world");
    EXPECT_EQ(o.pad_list_to, 130u);
    // The word after the option is its value even when it begins with a dash, so -5 is not read as
    // an option.
    EXPECT_EQ(o.export_bad_count, -5);
    EXPECT_FALSE(o.check_firmware_image);
    EXPECT_EQ(o.block_gap_ms, 250u);
    EXPECT_EQ(o.hangup_after_blocks, 4);
    EXPECT_EQ(o.release_exclusive_idle_ms, 0u);
    EXPECT_TRUE(cli.quiet);
}

// A refused command line must return false and also leave a message. The rows cover an unknown
// option, a missing value, text that is no number, one bad item in a list, an extra file without
// an equals sign, and numbers out of range, such as 256 for a byte.
TEST(CommandLine, Mistakes) {
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"},
        {"--pace"},
        {"--pace", "fast"},
        {"--link-words", "25,x"},
        {"--wrong-ack-byte", "256"},
        {"--extra-file", "noequals"},
        {"--silent-after-blocks", "-1"},
        {"--export-bad-count", "70000"},
    };
    for (const auto& args : bad) {
        // Fresh for each row, so an error text left by one row cannot satisfy the check of the
        // next.
        CliOptions cli;
        std::string error;
        EXPECT_FALSE(simcommon::ParseCommandLine(DescribeCommandLine, args, &cli, &error))
            << args[0];
        EXPECT_FALSE(error.empty());
    }
}

// The option table both simulators' command lines are written against, on a table of its
// own: the help's layout rules and what the parser says about each kind of mistake.
struct TableOptions {
    // Unsigned and given no bounds in the layout, so its limits are those of 32 bits: -1 and
    // 4294967296 are both refused.
    std::uint32_t gap = 0;
    // The layout limits it to -1 through 2, which lets the tests try a negative value that is
    // allowed and a 3 that is just too large.
    int stage = 0;
    bool loud = false;
    std::string name;
    simcommon::PhaseFault fault;
};

// Binds the rows to the fields of o, so o must outlive the layout. The parser is handed this
// function, not a finished layout, and so can bind the rows to the options inside the command line
// object it fills.
simcommon::CommandLineLayout TableLayout(TableOptions& o) {
    simcommon::CommandLineLayout layout;
    layout.program = "orvel-testsim";
    layout.log_prefix = "testsim";
    layout.about = "orvel-testsim: about it.\n";
    layout.log_note = "Log lines go nowhere.";
    // The help texts start after 16 characters. "  --gap MS" has 10 and is padded by six blanks. "
    // --stage NUMBER" has exactly 16, leaving no gap, so its text follows after two blanks
    // instead.
    layout.column = 16;
    layout.notes = "Notes.\n";
    // A row holds the option, the word for its value, the help text and the target, and may end
    // with a head that replaces the usual one. A text that begins with a line break starts below
    // the head. --soft has neither value word nor text, so the help gives it no row of its own and
    // it shows through the head of --loud. --wordy shares its target with --gap because it exists
    // for its long text.
    layout.groups = {
        {"first",
         {
             {"--gap", "MS", "beside the head", simcommon::Number(o.gap)},
             {"--stage", "NUMBER", "head reaches the column", simcommon::Number(o.stage, -1, 2)},
             {"--a-long-name", "VALUE", "wider head\nsecond line", simcommon::Text(o.name)},
             {"--loud", "", "\nbelow the head", simcommon::Flag(o.loud), "--loud, --soft"},
             {"--soft", "", "", simcommon::Flag(o.loud, false)},
             {"--wordy", "N",
              "a text too long for one line of the help goes on in the column, broken at a blank",
              simcommon::Number(o.gap)},
         }},
        simcommon::FaultGroup(o.fault, "the fault"),
    };
    return layout;
}

TEST(SimOptionTable, HelpLaysOutEachKindOfRow) {
    TableOptions o;
    // The usage lines, the "other" group and the exit statuses come from HelpText itself, not from
    // the table. The --wordy row breaks after "column,": 16 characters of indent and 63 of text
    // make 79, and the next word would take the line to 86.
    EXPECT_EQ(simcommon::HelpText(TableLayout(o)),
              "orvel-testsim: about it.\n"
              "\n"
              "Usage: orvel-testsim [OPTION]...\n"
              "\n"
              "Prints \"DEVICE <path>\" on its first line once the line is ready, then serves\n"
              "until interrupted (SIGINT or SIGTERM). Log lines go nowhere. A value follows its\n"
              "option as the next word or after '=' (--device=PATH).\n"
              "\n"
              "first:\n"
              "  --gap MS      beside the head\n"
              "  --stage NUMBER  head reaches the column\n"
              "  --a-long-name VALUE  wider head\n"
              "                second line\n"
              "  --loud, --soft\n"
              "                below the head\n"
              "  --wordy N     a text too long for one line of the help goes on in the column,\n"
              "                broken at a blank\n"
              "a fault at any point, played once:\n"
              "  --fault KIND@PHASE[#N][:MS]  the fault\n"
              "other:\n"
              "  --quiet       no log lines\n"
              "  -h, --help    this text, then exit\n"
              "  --version     the program's version, then exit\n"
              "\n"
              "Exit status:\n"
              "  0    stopped by SIGINT or SIGTERM, or --help, --version\n"
              "  1    the line could not be had, or it failed while served\n"
              "  2    usage error\n"
              "\n"
              "Notes.\n");
}

TEST(SimOptionTable, ParsesInOrderAndNamesEachMistake) {
    struct Case {
        std::vector<std::string> args;
        const char* error;  // nullptr: accepted
    };
    // A value is either the next word, whatever it looks like, or what stands behind the equals
    // sign. "--stage=" therefore has an empty value and is refused, and the "2" after it is not
    // used in its place. An unknown option is reported with its joined value, while a known flag
    // given a value gets a message of its own.
    const Case cases[] = {
        {{"--gap", "0x10", "--stage", "-1", "--loud", "--a-long-name", "--soft"}, nullptr},
        {{"--loud", "--soft", "--gap", "5", "--gap", "7"}, nullptr},
        {{"--quiet", "-h", "--fault", "pause@x#2:30"}, nullptr},
        {{"--gap=7", "--a-long-name=x=y", "--stage=", "2"}, "invalid argument '' for '--stage'"},
        {{"--gap=0x10", "--stage", "-1"}, nullptr},
        {{"--bogus"}, "unrecognized option '--bogus'"},
        {{"--bogus=1"}, "unrecognized option '--bogus=1'"},
        {{"-x"}, "invalid option -- 'x'"},
        {{"--loud", "5"}, "unexpected argument '5'"},
        {{"--loud=1"}, "option '--loud' doesn't allow an argument"},
        {{"--gap"}, "option '--gap' requires an argument"},
        {{"--gap", "-1"}, "invalid argument '-1' for '--gap'"},
        {{"--stage", "3"}, "invalid argument '3' for '--stage'"},
        {{"--gap=4294967296"}, "invalid argument '4294967296' for '--gap'"},
        {{"--fault", "nothing"}, "bad fault \"nothing\": expected KIND@PHASE"},
    };
    for (const Case& c : cases) {
        simcommon::CommandLine<TableOptions> cli;
        std::string error;
        EXPECT_EQ(simcommon::ParseCommandLine(TableLayout, c.args, &cli, &error),
                  c.error == nullptr)
            << c.args[0];
        // Also checks that an accepted command line leaves the error text empty.
        EXPECT_EQ(error, c.error == nullptr ? "" : c.error) << c.args[0];
    }

    simcommon::CommandLine<TableOptions> cli;
    std::string error;
    ASSERT_TRUE(simcommon::ParseCommandLine(
        TableLayout,
        {"--gap", "5", "--loud", "--gap", "0x10", "--stage", "-1", "--a-long-name", "--soft",
         "--fault", "pause@x#2:30", "--quiet", "-h"},
        &cli, &error))
        << error;
    // The first --gap sets 5, then 0x10 overwrites it with 16.
    EXPECT_EQ(cli.sim.gap, 16u) << "the later value wins";
    EXPECT_EQ(cli.sim.stage, -1);
    EXPECT_EQ(cli.sim.name, "--soft") << "a value is taken as it stands";
    EXPECT_TRUE(cli.sim.loud);
    // "pause@x#2:30" comes apart at its marks: the kind before the at sign, then the phase x, the
    // occurrence 2 after the hash and the pause of 30 ms after the colon.
    EXPECT_EQ(cli.sim.fault.kind, simcommon::PhaseFault::Kind::Pause);
    EXPECT_EQ(cli.sim.fault.occurrence, 2);
    EXPECT_EQ(cli.sim.fault.pause_ms, 30u);
    EXPECT_TRUE(cli.quiet);
    EXPECT_TRUE(cli.help);

    // loud starts out false, so --loud has to come first: the result shows that --soft cleared a
    // flag that had been set.
    simcommon::CommandLine<TableOptions> soft;
    ASSERT_TRUE(simcommon::ParseCommandLine(TableLayout, {"--loud", "--soft"}, &soft, &error));
    EXPECT_FALSE(soft.sim.loud) << "an option left out of the help is still taken";
    EXPECT_FALSE(soft.quiet);
    EXPECT_FALSE(soft.help);
    EXPECT_FALSE(soft.version);

    // The same kinds of values in the joined form. --version sets its flag and parsing still
    // succeeds, which leaves it to the caller to act on it.
    simcommon::CommandLine<TableOptions> joined;
    ASSERT_TRUE(simcommon::ParseCommandLine(
        TableLayout, {"--a-long-name=x=y", "--gap=0x20", "--version"}, &joined, &error))
        << error;
    EXPECT_EQ(joined.sim.name, "x=y") << "the value is all after the first '='";
    EXPECT_EQ(joined.sim.gap, 32u);
    EXPECT_TRUE(joined.version);
}

}  // namespace
}  // namespace basesim
