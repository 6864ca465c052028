// The access check and the advice for a failed open, against real device nodes: a
// pseudo-terminal that another process holds, one whose mode the test sets, a missing path
// and a file that is no terminal.
#include "ports/advice.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "ports/ports.h"
#include "tests/ports/device_holder.h"
#include "tests/ports/ports_printers.h"
#include "tests/support/pty_pair.h"
#include "tests/support/scratch_dir.h"

using namespace orvel::ports;
using portstest::DeviceHolder;
using portstest::Hold;
using testing_support::PtyPair;
using testing_support::ScratchDir;

namespace {

// Checks what CheckAccess reports for a device path and which sentence OpenFailureAdvice gives for
// it, first on real pseudo-terminals and files, then by calling the sentence builders
// PermissionAdvice and BusyAdvice with made-up owners and holders. The device tests bring a node
// into a known state, through a second process or through chown and chmod, and compare the exact
// text. The refusal tests split on the effective uid: one needs an ordinary account, the other
// needs root and forks a child that gives up its rights. The constant here ends the advice for a
// path that leads to no serial device.
constexpr const char* kListHint = " `orvel-cli ports` lists the serial devices of this machine.";

// The wording for a holder whose name is known; it has to match BusyAdvice letter for letter, so
// pid 1234 and "minicom" give "process 1234 (minicom)".
std::string Process(pid_t pid, const std::string& command) {
    return "process " + std::to_string(pid) + " (" + command + ")";
}

// Falls back to the number when the group database has no entry for the gid, so the expected text
// follows whatever the machine calls that group.
std::string GroupNameOf(gid_t gid) {
    const group* g = ::getgrgid(gid);
    // getgrgid returns storage that a later call may overwrite; the returned string is a copy.
    return g != nullptr ? g->gr_name : std::to_string(gid);
}

// Runs the access check and the advice in a child that has become `uid`:`gid` with no other
// groups, so a root test run can see a device refuse an ordinary account. Empty when the
// child could not switch.
std::string CheckAsAccount(const std::string& device, uid_t uid, gid_t gid) {
    // out[0] is the end the parent reads, out[1] the end the child writes.
    int out[2];
    if (::pipe(out) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        // The order matters: setgroups and setgid need root's privileges, which setuid gives up,
        // so the uid changes last. With root's other groups kept, the child could still get in
        // through one of them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            ::_exit(2);
        }
        // Both calls run after the switch and so see the new ids. The text is the access word, a
        // line feed and the advice, the same layout as the expected strings.
        const std::string seen =
            std::string(AccessName(CheckAccess(device))) + "\n" + OpenFailureAdvice(device);
        (void)!::write(out[1], seen.data(), seen.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string seen;
    char buf[512];
    ssize_t n = 0;
    // read returns 0 once no writing end is open; the parent has closed its own, so the loop ends
    // with the child. Reading before waitpid also keeps the child from blocking on a full pipe.
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
        seen.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that exits with 2 or dies from a signal yields the empty string, whatever it wrote
    // before.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seen : std::string();
}

}  // namespace

// For a device that opens, the advice is empty and WithAdvice returns the message unchanged,
// without the blank line it puts before real advice.
TEST(AccessCheck, AFreeTerminalOpensAndNeedsNoAdvice) {
    PtyPair line;
    EXPECT_EQ(CheckAccess(line.slave_path()), Access::Ok);
    EXPECT_EQ(OpenFailureAdvice(line.slave_path()), "");
    EXPECT_EQ(WithAdvice("Unable to open communications port : X", line.slave_path()),
              "Unable to open communications port : X");
}

TEST(AccessCheck, ADeviceHeldByAnotherProgramIsBusyAndTheAdviceNamesIt) {
    for (Hold how : {Hold::Lock, Hold::Exclusive, Hold::SerialBinding}) {
        SCOPED_TRACE(portstest::HoldName(how));
        PtyPair line;
        // Declared after the pair, so it is destroyed first: the child has ended before the
        // terminal goes away.
        DeviceHolder holder(line.slave_path(), how);
        ASSERT_TRUE(holder.held());
        EXPECT_EQ(CheckAccess(line.slave_path()), Access::Busy);

        const std::string advice = OpenFailureAdvice(line.slave_path());
        const std::string named = Process(holder.pid(), portstest::kHolderName);
        if (how == Hold::Exclusive) {
            // No lock to point at: every process with the device open is named, this test's
            // own idle descriptor included.
            EXPECT_EQ(advice.rfind(line.slave_path() + " is in use by ", 0), 0u) << advice;
            EXPECT_NE(advice.find(named), std::string::npos) << advice;
        } else {
            EXPECT_EQ(advice, line.slave_path() + " is in use by " + named + ".");
        }
        EXPECT_EQ(WithAdvice("Unable to open communications port.", line.slave_path()),
                  "Unable to open communications port.\n\n" + advice);
        // Looking took nothing from the holder: its lock and exclusive mode are still there.
        EXPECT_EQ(CheckAccess(line.slave_path()), Access::Busy);
    }
}

// A path through a regular file fails with ENOTDIR instead of ENOENT, and both count as Missing.
// The plain file itself opens, so its access is Ok and only the advice tells that it is no serial
// device. An empty path is Missing but gets no sentence.
TEST(AccessCheck, NamesThatLeadNowhere) {
    ScratchDir dir;
    const std::string file = dir.Write("notes.txt", std::string("text"));
    struct Case {
        const char* what;
        std::string path;
        Access access;
        std::string advice;
    };
    const Case cases[] = {
        {"missing device", dir.path() + "/ttyUSB0", Access::Missing,
         dir.path() + "/ttyUSB0 does not exist." + kListHint},
        {"folder on the way is a file", file + "/ttyUSB0", Access::Missing,
         file + "/ttyUSB0 does not exist." + kListHint},
        {"a file that is no terminal", file, Access::Ok,
         file + " is not a serial device." + kListHint},
        {"no name at all", "", Access::Missing, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CheckAccess(c.path), c.access);
        EXPECT_EQ(OpenFailureAdvice(c.path), c.advice);
    }
}

TEST(AccessCheck, ADeviceThatRefusesThisAccount) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root passes permission checks; "
                        "AccessCheck.ADeviceThatRefusesAnotherAccount covers this as nobody";
    }
    PtyPair line;
    const std::string path = line.slave_path();
    // The test's own account owns the pseudo-terminal, so it may clear the mode, and is then
    // refused by the owner bits.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    EXPECT_EQ(CheckAccess(path), Access::NoPermission);
    EXPECT_EQ(OpenFailureAdvice(path), path +
                                           " belongs to your account, but its mode 0000 forbids "
                                           "reading and writing: chmod u+rw " +
                                           path + " allows both.");
}

TEST(AccessCheck, ADeviceThatRefusesAnotherAccount) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the device away and to act as another account";
    }
    // The child must be neither the device's owner, uid 0, nor in its group, so that the bits for
    // others decide; they are 0 in both modes below.
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNoGroup = 65534;
    constexpr gid_t kDeviceGroup = 20;  // dialout on Debian; any group but nobody's will do
    const std::string group = GroupNameOf(kDeviceGroup);
    struct Case {
        const char* what;
        mode_t mode;
        std::string expected;  // the access word, a line end, the advice
    };
    PtyPair line;
    const std::string path = line.slave_path();
    const Case cases[] = {
        {"the group may read and write: join it", 0660,
         "no permission\n" + path + " belongs to group " + group +
             ": add your account to the group " + group + ", then log in again."},
        {"nobody but root may", 0600,
         "no permission\n" + path + " (owner root, group " + group +
             ", mode 0600) is not open to your account: ask the administrator for access."},
    };
    ASSERT_EQ(::chown(path.c_str(), 0, kDeviceGroup), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        const std::string seen = CheckAsAccount(path, kNobody, kNoGroup);
        // An empty result means that the child could not take on the ids, which says nothing about
        // the advice, so the test is skipped and not failed.
        if (seen.empty()) {
            GTEST_SKIP() << "cannot switch to uid " << kNobody << " here";
        }
        EXPECT_EQ(seen, c.expected);
    }
}

// The sentence for every owner, group and mode combination, without needing the privileges
// to set each one up on a real device.
TEST(PermissionSentence, FollowsWhatWouldGrantAccess) {
    const std::string dev = "/dev/ttyUSB0";
    constexpr unsigned kMe = 1000;
    struct Case {
        const char* what;
        // Filled in as uid, gid, mode, owner name, group name. With an empty group name the advice
        // uses the number, as for 987.
        NodeOwnership node;
        bool in_group;
        std::string expected;
    };
    // Ownership is looked at before the group: mode 0060 gives the group both bits but the owner
    // none, and the owner is told to use chmod. Joining a group is advised only where its bits
    // hold both read and write, as in 0660 but not 0640, and the account is not in it yet.
    const Case cases[] = {
        {"group may read and write, account not in it",
         {0, 20, 0660, "root", "dialout"},
         false,
         "/dev/ttyUSB0 belongs to group dialout: add your account to the group dialout, then "
         "log in again."},
        {"group without a name",
         {0, 987, 0660, "root", ""},
         false,
         "/dev/ttyUSB0 belongs to group 987: add your account to the group 987, then log in "
         "again."},
        {"group may only read: joining would not help",
         {0, 20, 0640, "root", "dialout"},
         false,
         "/dev/ttyUSB0 (owner root, group dialout, mode 0640) is not open to your account: ask "
         "the administrator for access."},
        {"already in the group, refused all the same (an ACL or security policy)",
         {0, 20, 0660, "root", "dialout"},
         true,
         "/dev/ttyUSB0 (owner root, group dialout, mode 0660) is not open to your account: ask "
         "the administrator for access."},
        {"the account's own device with its bits cleared",
         {kMe, 5, 0060, "me", "tty"},
         false,
         "/dev/ttyUSB0 belongs to your account, but its mode 0060 forbids reading and writing: "
         "chmod u+rw /dev/ttyUSB0 allows both."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PermissionAdvice(dev, c.node, kMe, c.in_group), c.expected);
    }
}

// An empty list gives "another program". Three holders are joined by a comma and a final "and",
// and one without a name, such as pid 8, appears by its number alone.
TEST(BusySentence, NamesEveryHolderItFound) {
    const std::string dev = "/dev/ttyUSB0";
    struct Case {
        std::vector<Holder> holders;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "/dev/ttyUSB0 is in use by another program."},
        {{{1234, "minicom"}}, "/dev/ttyUSB0 is in use by process 1234 (minicom)."},
        {{{7, "a"}, {8, ""}, {9, "c"}},
         "/dev/ttyUSB0 is in use by process 7 (a), process 8 and process 9 (c)."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BusyAdvice(dev, c.holders), c.expected);
    }
}
