/*
 * Starts a program with posix_spawn, its input from /dev/null and its output on close-on-exec
 * pipes, or a raw pseudo-terminal for standard error. The parent keeps the reading ends in fd_,
 * where -1 means closed or never opened. Collect is the centre: it moves waiting bytes into out_
 * and err_, closes ended streams and tries to reap, and the waiting methods call it in a loop
 * until their own condition or deadline is met. Once reaped_ is set, status_ is final and the pid
 * is no longer signalled.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

extern char** environ;

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped to 0..2^30, so the result fits poll's int and is never negative, which poll would take
// as no limit. A deadline of time_point::max() therefore gives 2^30.
int MsLeft(Clock::time_point end) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(ms.count(), 0, 1 << 30));
}

// A raw pseudo-terminal as {master, slave}, close-on-exec both.
bool OpenTerminal(int ends[2]) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        return false;
    }
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ::close(master);
        return false;
    }
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        ::close(master);
        return false;
    }
    // Raw mode keeps the terminal from rewriting output, such as turning a newline into carriage
    // return and newline.
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    ends[0] = master;
    ends[1] = slave;
    return true;
}

void CloseAll(std::initializer_list<int> fds) {
    for (int fd : fds) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// This process's environment with `overrides` ("NAME=value") put in.
std::vector<std::string> Environment(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    for (const std::string& o : overrides) {
        // The name keeps its '=', so an override of PATH= replaces PATH=/bin but leaves PATHEXT=x
        // alone.
        const std::string name = o.substr(0, o.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        env.push_back(o);
    }
    return env;
}

// The pointers lead into the strings themselves, so the vector must stay alive and unchanged while
// they are in use. The closing null is the end mark that argv and envp need.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings) {
        p.push_back(s.data());
    }
    p.push_back(nullptr);
    return p;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildOptions& options) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (!options.discard_output) {
        const bool err_ok = options.stderr_tty ? OpenTerminal(err) : ::pipe2(err, O_CLOEXEC) == 0;
        if (!err_ok || ::pipe2(out, O_CLOEXEC) != 0) {
            // The message is built before the closes, which could change errno.
            err_ = "cannot make the pipes for " + program + ": " + std::strerror(errno);
            CloseAll({err[0], err[1]});
            return;
        }
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.discard_output) {
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
        // The duplicate made by dup2 loses close-on-exec, so the child keeps its standard streams
        // while the original descriptors vanish at exec.
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    }
    if (!options.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (options.own_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group whose id is the child's own pid.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    std::vector<std::string> argv_store{program};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv = Pointers(argv_store);
    std::vector<std::string> env_store;
    std::vector<char*> envp;
    if (!options.env.empty()) {
        env_store = Environment(options.env);
        envp = Pointers(env_store);
    }
    char** const env = options.env.empty() ? environ : envp.data();
    const int rc = options.search_path
                       ? ::posix_spawnp(&pid_, program.c_str(), &fa, &attr, argv.data(), env)
                       : ::posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), env);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its writing ends, or its reads would never reach end of file after the
    // child exits.
    CloseAll({out[1], err[1]});
    // posix_spawn returns the error number instead of setting errno. Resetting pid_ makes
    // started() false, and the reason is readable through err().
    if (rc != 0) {
        pid_ = -1;
        CloseAll({out[0], err[0]});
        err_ = "cannot start " + program + ": " + std::strerror(rc);
        return;
    }
    fd_[0] = out[0];
    fd_[1] = err[0];
}

ChildProcess::~ChildProcess() {
    Kill();
    CloseAll({fd_[0], fd_[1]});
}

int ChildProcess::exit_code() const {
    return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void ChildProcess::Signal(int sig) {
    // A reaped pid may already belong to another process, so it must not be signalled.
    if (running()) {
        ::kill(pid_, sig);
    }
}

void ChildProcess::Kill() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        Reap(0);
    }
}

void ChildProcess::Reap(int options) {
    // With WNOHANG, waitpid returns 0 while the child still runs, and reaped_ stays false.
    if (running() && ::waitpid(pid_, &status_, options) == pid_) {
        reaped_ = true;
    }
}

void ChildProcess::Collect() {
    for (int i = 0; i < 2; ++i) {
        while (fd_[i] >= 0) {
            pollfd p{fd_[i], POLLIN, 0};
            // A zero timeout checks for data first, so the blocking read below cannot stall.
            if (::poll(&p, 1, 0) <= 0) {
                break;
            }
            char buf[4096];
            const ssize_t r = ::read(fd_[i], buf, sizeof buf);
            if (r <= 0) {
                // End of file, or EIO from a pseudo-terminal whose slave has closed.
                ::close(fd_[i]);
                fd_[i] = -1;
                break;
            }
            (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(r));
        }
    }
    Reap(WNOHANG);
}

void ChildProcess::Pump(int timeout_ms) {
    // poll skips negative descriptors; with both streams closed this is a plain sleep of
    // timeout_ms.
    pollfd p[2] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
    ::poll(p, 2, timeout_ms);
    Collect();
}

void ChildProcess::PumpAll(std::initializer_list<ChildProcess*> children, int ms) {
    std::vector<pollfd> fds;
    for (const ChildProcess* c : children) {
        for (int fd : c->fd_) {
            if (fd >= 0) {
                fds.push_back({fd, POLLIN, 0});
            }
        }
    }
    ::poll(fds.data(), fds.size(), std::min(ms, 50));
    for (ChildProcess* c : children) {
        c->Collect();
    }
}

const std::string& ChildProcess::PumpFor(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (MsLeft(end) > 0 && (fd_[0] >= 0 || fd_[1] >= 0)) {
        Pump(std::min(MsLeft(end), 20));
    }
    return err_;
}

std::string ChildProcess::FirstLine(int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out_.find('\n') == std::string::npos && MsLeft(end) > 0 && fd_[0] >= 0) {
        Pump(MsLeft(end));
    }
    // Without a newline, find gives npos and substr returns all that came.
    return out_.substr(0, out_.find('\n'));
}

std::string ChildProcess::Device(int timeout_ms) {
    const std::string line = FirstLine(timeout_ms);
    return line.rfind("DEVICE ", 0) == 0 ? line.substr(7) : std::string();
}

int ChildProcess::Wait(int timeout_ms) {
    if (!started()) {
        return -1;
    }
    const auto end = timeout_ms == kNoLimit ? Clock::time_point::max()
                                            : Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        Collect();
        // Both conditions are needed: output can remain in a pipe after the exit, and a child can
        // close its streams long before it ends.
        if (reaped_ && fd_[0] < 0 && fd_[1] < 0) {
            break;
        }
        if (Clock::now() >= end) {
            break;
        }
        // An exit alone does not wake poll, so short slices let Collect notice it within about 50
        // ms.
        const int slice = std::min(MsLeft(end), 50);
        if (reaped_ && fd_[0] < 0) {
            // A pseudo-terminal master may not report the slave's close until drained, and a
            // program's own children may hold standard error: once what is there is read,
            // the stream is done.
            Pump(slice);
            pollfd p{fd_[1], POLLIN, 0};
            if (fd_[1] >= 0 && ::poll(&p, 1, 0) == 0) {
                ::close(fd_[1]);
                fd_[1] = -1;
            }
        } else if (fd_[0] < 0 && fd_[1] < 0) {
            // Nothing to read (thrown away, or closed early): the end comes by itself.
            ::poll(nullptr, 0, slice);
        } else {
            Pump(slice);
        }
    }
    if (!reaped_) {
        Kill();
        return -1;
    }
    // A child ended by SIGKILL (9) from elsewhere gives 137 here, while exit_code() gives -1.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

RunResult ChildProcess::Finish(int timeout_ms) {
    // Wait's result is dropped because exit_code() reports -1 for signals and timeouts alike.
    Wait(timeout_ms);
    return RunResult{exit_code(), out_, err_};
}

}  // namespace testing_support
