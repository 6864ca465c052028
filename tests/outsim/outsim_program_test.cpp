// The orvel-outsim program: its first line names the device, it serves and logs, and it ends
// cleanly on SIGTERM; its command line.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "sim/outstation/outsim_cli.h"
#include "tests/outsim/outsim_fixture.h"
#include "tests/support/child_process.h"

namespace outsimtest {
namespace {

using testing_support::SimProcess;

// The device line on standard output is how a caller learns where to connect, so it is awaited
// first. The log goes to standard error, which keeps standard output down to that one line.
TEST(OutsimProgram, PrintsTheDeviceServesLogsAndStopsOnSigterm) {
    SimProcess p(ORVEL_OUTSIM_PATH, {"--handshake-poke", "2"});
    ASSERT_TRUE(p.started());
    const std::string device = p.Device(5000);
    // rfind with position 0 matches only at the very start, so this is a test for the prefix.
    ASSERT_EQ(device.rfind("/dev/", 0), 0u) << p.FirstLine(0);
    {
        // The inner scope closes the utility's end before the program is told to stop.
        UtilityEnd u(device);
        ASSERT_TRUE(u.is_open());
        u.Write(kResetFrame);
        EXPECT_EQ(u.Read(4, kReply), kAck31);
        // Pokes are answered only by the handshake that follows this message, so routing has to be
        // on before the first 0x00 is written.
        u.Write(kStartRouting);
        EXPECT_EQ(u.Read(4, kReply), Frame(Ctl(ACK, 0)));
        u.Write(B({0x00}));
        // With --handshake-poke 2 the first poke goes unanswered and the second brings the 'U'.
        EXPECT_TRUE(u.Quiet(100));
        u.Write(B({0x00}));
        EXPECT_EQ(u.Read(1, kReply), B({'U'}));
    }
    p.Signal(SIGTERM);
    // The output is compared after the program has ended, when nothing more can be added to it.
    // Exit code 0 means that the signal was handled; a process killed by it would have no exit
    // code of its own.
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.out(), "DEVICE " + device + "\n") << "nothing on stdout after the device line";
    for (const char* line :
         {"outsim: reset 31\n", "outsim: routing on\n", "outsim: handshake U after 2 pokes\n"}) {
        // The lines are looked for anywhere in the log, so other lines may stand between them and
        // their order is not checked.
        EXPECT_NE(p.err().find(line), std::string::npos) << line << p.err();
    }
}

// Exit code 2 stands for a command line that cannot be used, 1 for a valid one whose device cannot
// be opened. The value 256 is tried both as a separate argument and behind '=', as the two
// spellings must meet the same limit. All of these runs end by themselves, with no signal.
TEST(OutsimProgram, QuietHelpAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char* out_has;  // nullptr: nothing on stdout
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: orvel-outsim [OPTION]..."},
        {{"--version"}, 0, "orvel-outsim (TQR/VLX File Transfer Utility) "},
        {{"--no-such-option"}, 2, nullptr},
        {{"--version-major", "256"}, 2, nullptr},
        {{"--version-major=256"}, 2, nullptr},
        {{"--device", "/nonexistent/tty"}, 1, nullptr},
    };
    for (const Case& c : cases) {
        SimProcess p(ORVEL_OUTSIM_PATH, c.args);
        EXPECT_EQ(p.Wait(), c.exit_code) << c.args[0];
        if (c.out_has == nullptr) {
            EXPECT_EQ(p.out(), "") << c.args[0];
            EXPECT_NE(p.err().find("orvel-outsim: "), std::string::npos) << c.args[0];
        } else {
            EXPECT_NE(p.out().find(c.out_has), std::string::npos) << c.args[0];
        }
    }
    // --quiet silences the log but not the device line, without which nobody could connect.
    SimProcess quiet(ORVEL_OUTSIM_PATH, {"--quiet"});
    const std::string device = quiet.Device(5000);
    ASSERT_FALSE(device.empty());
    {
        UtilityEnd u(device);
        // A reset is logged in a normal run, so this exchange gives the program something to keep
        // quiet about.
        u.Write(kResetFrame);
        EXPECT_EQ(u.Read(4, kReply), kAck31);
    }
    // SIGINT must end the program as cleanly as SIGTERM does.
    quiet.Signal(SIGINT);
    EXPECT_EQ(quiet.Wait(), 0);
    EXPECT_EQ(quiet.err(), "");
}

// The list mixes forms that are easy to misread: --pace with no value, which gives 57600 baud, a
// number in hex, and a -1 that must be taken as the value of --hangup-stage and not as another
// option.
TEST(OutsimCommandLine, EachOptionReachesItsField) {
    outsim::CliOptions cli;
    std::string error;
    ASSERT_TRUE(simcommon::ParseCommandLine(outsim::DescribeCommandLine,
                                            {"--pace",
                                             "--version-major",
                                             "0x10",
                                             "--version-revision",
                                             "25",
                                             "--charger-flag",
                                             "0",
                                             "--version-reply-size",
                                             "31",
                                             "--handshake-poke",
                                             "3",
                                             "--hangup-stage",
                                             "-1",
                                             "--hangup-after-records",
                                             "4",
                                             "--missing-ack-stage",
                                             "2",
                                             "--erase-delay",
                                             "7",
                                             "--retransmit-limit",
                                             "0",
                                             "--version-text1",
                                             "A\\x00B",
                                             "--stray-after-stage1",
                                             "~\\\\!",
                                             "--erase-silent-stage2",
                                             "--no-charger-reply",
                                             "--device",
                                             "/dev/x"},
                                            &cli, &error))
        << error;
    const outsim::Options& o = cli.sim;
    EXPECT_EQ(o.pace_baud, 57600u);
    EXPECT_EQ(o.version_major, 0x10);
    EXPECT_EQ(o.version_revision, 25);
    EXPECT_EQ(o.charger_flag, 0);
    EXPECT_EQ(o.version_reply_size, 31);
    EXPECT_EQ(o.handshake_answer_poke, 3);
    EXPECT_EQ(o.hangup_stage, -1);
    EXPECT_EQ(o.hangup_after_records, 4);
    EXPECT_EQ(o.missing_ack_stage, 2);
    EXPECT_EQ(o.erase_delay_ms, 7u);
    EXPECT_EQ(o.retransmit_limit, 0);
    // The argument holds the four characters \x00, which the parser turns into one zero byte. The
    // length 3 is needed because a string built from the bare literal would stop at that zero.
    EXPECT_EQ(o.version_text1, std::string("A\0B", 3));
    // Two backslashes on the command line stand for one in the option.
    EXPECT_EQ(o.stray_after_stage1, "~\\!");
    EXPECT_TRUE(o.erase_silent_stage2);
    // Only stage 2 was asked for, so this catches the two options being mixed up.
    EXPECT_FALSE(o.erase_silent_stage1);
    EXPECT_TRUE(o.no_charger_reply);
    EXPECT_EQ(o.device, "/dev/x");
    EXPECT_FALSE(cli.quiet);
}

// Several values lie just past a limit: 256 for a byte, stage 3, and -2 where -1 is still
// accepted. The others are malformed: 1x has a letter behind its number, the second --reply-delay
// has no value, \q is no known escape and \x4 is one hex digit short.
TEST(OutsimCommandLine, BadValuesAreRefused) {
    const std::vector<std::vector<std::string>> cases = {
        {"--version-major", "256"},
        {"--charger-flag", "-1"},
        {"--missing-ack-stage", "3"},
        {"--hangup-stage", "-2"},
        {"--missing-ack-record", "0"},
        {"--reply-delay", "1x"},
        {"--reply-delay"},
        {"--stray-after-stage1", "\\q"},
        {"--version-text2", "\\x4"},
        {"--nope"},
    };
    for (const auto& args : cases) {
        // Fresh for each case, so that neither an option nor an error text is carried over from
        // the one before.
        outsim::CliOptions cli;
        std::string error;
        EXPECT_FALSE(simcommon::ParseCommandLine(outsim::DescribeCommandLine, args, &cli, &error))
            << args[0];
        EXPECT_FALSE(error.empty()) << args[0];
    }
}

}  // namespace
}  // namespace outsimtest
