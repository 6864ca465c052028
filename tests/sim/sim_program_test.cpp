// The orvel-basesim program: its first line names the device, it serves, and it ends
// cleanly on SIGTERM; usage errors and --help. orvel-make-samples writes the committed
// sample images.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/sim/pc_side.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

extern char** environ;

namespace simtest {
namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;  // the child's stdout

    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) {
            ::close(out);
        }
    }

    int Wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Reads stdout up to the first line end, or what came within timeout_ms.
    std::string FirstLine(int timeout_ms) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            pollfd p{out, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
                break;
            }
            char c = 0;
            if (::read(out, &c, 1) != 1) {
                break;
            }
            line.push_back(c);
        }
        return line;
    }

    // Everything the child writes to stdout until it closes it.
    std::string All() {
        std::string s;
        char buf[4096];
        ssize_t r = 0;
        while ((r = ::read(out, buf, sizeof buf)) > 0) {
            s.append(buf, static_cast<std::size_t>(r));
        }
        return s;
    }
};

bool Spawn(const std::vector<std::string>& args, Child* c) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    std::string prog = ORVEL_BASESIM_PATH;
    argv.push_back(prog.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int rc = posix_spawn(&c->pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    c->out = fds[0];
    return rc == 0;
}

TEST(BasesimProgram, PrintsTheDeviceServesAndStopsOnSigterm) {
    Child c;
    ASSERT_TRUE(Spawn({"--quiet", "--fail-link-check"}, &c));
    const std::string line = c.FirstLine(5000);
    ASSERT_EQ(line.rfind("DEVICE /dev/", 0), 0u) << line;
    const std::string device = line.substr(7, line.size() - 8);
    {
        PcSide pc(device);
        ASSERT_TRUE(pc.is_open());
        pc.Write(kLinkFrame);
        EXPECT_EQ(pc.ReadWord(), 28u);
        EXPECT_EQ(pc.ReadWord(), 28u);
    }
    ::kill(c.pid, SIGTERM);
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_EQ(c.All(), "") << "nothing on stdout after the device line";
}

TEST(BasesimProgram, HelpAndUsageErrors) {
    {
        Child c;
        ASSERT_TRUE(Spawn({"--help"}, &c));
        EXPECT_NE(c.All().find("usage: orvel-basesim"), std::string::npos);
        EXPECT_EQ(c.Wait(), 0);
    }
    {
        Child c;
        ASSERT_TRUE(Spawn({"--no-such-option"}, &c));
        EXPECT_EQ(c.All(), "");
        EXPECT_EQ(c.Wait(), 2);
    }
    {
        Child c;
        ASSERT_TRUE(Spawn({"--serve", "/nonexistent/folder"}, &c));
        EXPECT_EQ(c.All(), "");
        EXPECT_EQ(c.Wait(), 1);
    }
}

// Each file of a folder by name, with its bytes.
std::map<std::string, std::string> Files(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream f(e.path(), std::ios::binary);
        files[e.path().filename().string()] = {std::istreambuf_iterator<char>(f),
                                               std::istreambuf_iterator<char>()};
    }
    return files;
}

TEST(MakeSamples, WritesExactlyTheCommittedImages) {
    testing_support::ScratchDir dir;
    testing_support::SimProcess p(ORVEL_MAKE_SAMPLES, {dir.path()});
    ASSERT_EQ(p.Wait(), 0) << p.err();
    const auto made = Files(dir.path());
    const auto committed = Files(std::string(ORVEL_SAMPLES_DIR) + "/firmware");
    EXPECT_EQ(made.size(), committed.size());
    for (const auto& [name, bytes] : committed) {
        ASSERT_TRUE(made.count(name)) << name;
        EXPECT_TRUE(made.at(name) == bytes) << name << " differs from what the program writes";
    }
}

}  // namespace
}  // namespace simtest
