// orvel-cli's command line and its terminal front end, without a device.
#include "cli/cli_args.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "cli/terminal_frontend.h"
#include "tests/support/fake_clock.h"

using orvel::cli::Args;
using orvel::cli::Command;
using orvel::cli::ParseArgs;

// Feeds ParseArgs tables of argument lists, then drives TerminalFrontEnd over a stream in memory
// and a fake clock, so that neither a real terminal nor real time affects the result. Accepted
// lines are compared field by field, rejected ones have to leave an error text, and help or
// version has to win over other mistakes. The front-end tests pass Options pointers to objects
// they own themselves, which are declared before the front end so that they outlive it.
TEST(CliArgs, AcceptedCommandLines) {
    struct Case {
        std::vector<std::string> argv;
        Command command;
        std::string port;
        bool yes;
        std::string operand;
        unsigned long index;
        std::string to;
    };
    // Options that are not given keep their defaults: port COM1, empty operand and to, index 0.
    // The INDEX of an import shows up twice, as the text "7" in operand and as the number 7 in
    // index.
    const Case cases[] = {
        {{"list"}, Command::List, "COM1", false, "", 0, ""},
        {{"--port", "COM3", "list"}, Command::List, "COM3", false, "", 0, ""},
        {{"--port", "/dev/ttyUSB0", "--yes", "import", "7", "--to", "/tmp/x"},
         Command::Import,
         "/dev/ttyUSB0",
         true,
         "7",
         7,
         "/tmp/x"},
        {{"import", "0"}, Command::Import, "COM1", false, "0", 0, ""},
        {{"write-software", "a.ftl"}, Command::WriteSoftware, "COM1", false, "a.ftl", 0, ""},
        {{"write-firmware", "fw.zfw", "--port", "COM2"},
         Command::WriteFirmware,
         "COM2",
         false,
         "fw.zfw",
         0,
         ""},
        {{"read-versions"}, Command::ReadVersions, "COM1", false, "", 0, ""},
        {{"validate", "--", "-odd.zfw"}, Command::Validate, "COM1", false, "-odd.zfw", 0, ""},
        // The GNU forms of a value: after '=', and for -p glued on or in the next word.
        {{"-p", "COM3", "list"}, Command::List, "COM3", false, "", 0, ""},
        {{"list", "-pCOM4"}, Command::List, "COM4", false, "", 0, ""},
        {{"--port=/dev/ttyUSB1", "read-versions"},
         Command::ReadVersions,
         "/dev/ttyUSB1",
         false,
         "",
         0,
         ""},
        {{"--port=a=b", "list"}, Command::List, "a=b", false, "", 0, ""},
        {{"import", "3", "--to=/tmp/y", "-p", "-"}, Command::Import, "-", false, "3", 3, "/tmp/y"},
        {{"decode-trace", "-"}, Command::DecodeTrace, "COM1", false, "-", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        Args a;
        std::string error;
        ASSERT_TRUE(ParseArgs(c.argv, &a, &error)) << error;
        EXPECT_FALSE(a.help);
        EXPECT_EQ(a.command, c.command);
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.yes, c.yes);
        EXPECT_EQ(a.operand, c.operand);
        EXPECT_EQ(a.index, c.index);
        EXPECT_EQ(a.to, c.to);
        // This shortcut holds only while no case names COM1 explicitly; such a row would have
        // port_given true with the default port and fail here.
        EXPECT_EQ(a.port_given, a.port != "COM1");
    }
}

TEST(CliArgs, UsageErrors) {
    // The import rows cover each way an INDEX can be wrong: missing, negative, not a number, a
    // number with a tail, empty, and 23 digits, which is more than a 64-bit unsigned long holds.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--yes"},
        {"frobnicate"},
        {"list", "extra"},
        {"import"},
        {"import", "-1"},
        {"import", "x"},
        {"import", "1x"},
        {"import", ""},
        {"import", "99999999999999999999999"},
        {"validate"},
        {"--port"},
        {"--port", "", "list"},
        {"--bogus", "list"},
        {"list", "--to", "/tmp"},
        {"import", "1", "--to"},
    };
    for (const auto& argv : cases) {
        SCOPED_TRACE(testing::PrintToString(argv));
        Args a;
        std::string error;
        EXPECT_FALSE(ParseArgs(argv, &a, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(CliArgs, HelpAndVersionWinAnywhere) {
    // "frobnicate" alone is a usage error, yet with -h after it parsing succeeds. In "-hp" the two
    // short options share one word, and x is the value of -p.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"--help"}, {"list", "--help"}, {"frobnicate", "-h"}, {"-hp", "x"}}) {
        Args a;
        std::string error;
        EXPECT_TRUE(ParseArgs(argv, &a, &error));
        EXPECT_TRUE(a.help);
    }
    for (const auto& argv :
         std::vector<std::vector<std::string>>{{"--version"}, {"import", "--version"}}) {
        Args a;
        std::string error;
        EXPECT_TRUE(ParseArgs(argv, &a, &error));
        EXPECT_TRUE(a.version);
    }
}

namespace {

// A stream in memory, for what the front end draws.
struct MemStream {
    // Members are initialised in declaration order, so f comes last: buf and size have their
    // defaults before open_memstream gets their addresses. Declared after f, they would be reset
    // once the stream was already using them.
    MemStream() : f(::open_memstream(&buf, &size)) {}
    // The stream may still write to the buffer until it is closed, so fclose comes first; freeing
    // the buffer is then left to the caller.
    ~MemStream() {
        std::fclose(f);
        std::free(buf);
    }
    std::string Text() {
        // buf and size are only brought up to date by a flush or a close.
        std::fflush(f);
        return std::string(buf, size);
    }
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* f;
};

}  // namespace

TEST(TerminalFrontEnd, ProgressLineCarriesStatusBarAndRate) {
    testing_support::FakeClock clock;
    MemStream err;
    orvel::cli::TerminalFrontEnd::Options o;
    o.err = err.f;
    o.progress = true;
    o.clock = &clock;
    {
        // The inner scope destroys the front end before the stream is read, so whatever it draws
        // on its way out is part of the checked text.
        orvel::cli::TerminalFrontEnd fe(o);
        fe.ProgressSetRange(0, 9599);  // a 9,600-byte file
        fe.ProgressSetStep(48);
        fe.SetSending(true, "/x/file.bin");
        // 100 steps of 48 make 4,800 of 9,600 bytes, which fills 15 of the bar's 30 cells. Over
        // the one second on the fake clock that is 4.8 KB/s, with 1,000 bytes to the KB.
        for (int i = 0; i < 100; ++i) {
            fe.ProgressStepIt();
        }
        clock.Advance(1000);  // 4,800 bytes in one second
        fe.SetStatus("Transferring 4,800 of 9,600 bytes.  50% complete...");
        EXPECT_EQ(fe.ProgressLine(),
                  "Transferring 4,800 of 9,600 bytes.  50% complete... "
                  "[###############...............]  4.8 KB/s");
        fe.SetStatus("");
        fe.SetSending(false, "");
        EXPECT_EQ(fe.ProgressLine(), "");
    }
    const std::string drawn = err.Text();
    EXPECT_NE(drawn.find("\r"), std::string::npos);
    EXPECT_NE(drawn.find("4.8 KB/s"), std::string::npos);
    // The line is wiped at the end, so later output starts clean.
    EXPECT_EQ(drawn.substr(drawn.size() - 4), "\r\x1b[K");
}

TEST(TerminalFrontEnd, NothingIsDrawnWithoutATerminal) {
    MemStream err;
    orvel::cli::TerminalFrontEnd::Options o;
    o.err = err.f;
    // The same kind of calls as in the test above, with progress off; even the destructor must
    // leave the stream empty.
    o.progress = false;
    {
        orvel::cli::TerminalFrontEnd fe(o);
        fe.ProgressSetRange(0, 99);
        fe.SetSending(true, "f");
        fe.SetStatus("Transferring 0 of 100 bytes.  0% complete...");
        fe.ProgressStepIt();
    }
    EXPECT_EQ(err.Text(), "");
}

TEST(TerminalFrontEnd, QuestionsAreAnsweredByYesAndAbortFollowsTheFlag) {
    std::atomic<bool> flag{false};
    for (bool yes : {false, true}) {
        orvel::cli::TerminalFrontEnd::Options o;
        o.assume_yes = yes;
        o.abort = &flag;
        orvel::cli::TerminalFrontEnd fe(o);
        EXPECT_EQ(fe.AskYesNo("x Exists. Overwrite?", "", orvel::MsgIcon::None), yes);
        EXPECT_EQ(fe.questions().size(), 1u);
        EXPECT_FALSE(fe.AbortRequested());
        // The front end holds a pointer to the flag, so a change made after construction is seen
        // at the next call.
        flag = true;
        EXPECT_TRUE(fe.AbortRequested());
        // The flag is shared by both rounds; left set, it would fail the next round's check that
        // no abort is requested yet.
        flag = false;
    }
}
