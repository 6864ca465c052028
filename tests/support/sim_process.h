// sim_process.h: a simulator program (orvel-basesim, orvel-outsim) run by a test as its own
// process: started with arguments, ready once it has printed "DEVICE <path>" (never a fixed
// sleep), stopped by its process id. Its standard output and error are collected. Header
// only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

class SimProcess {
  public:
    SimProcess(const std::string& program, const std::vector<std::string>& args) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        if (::pipe2(err, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> store{program};
        store.insert(store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : store) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(err[1]);
        fd_[0] = out[0];
        fd_[1] = err[0];
    }
    ~SimProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : fd_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool started() const { return pid_ > 0; }

    // Standard output's first line (without its line end) once it is complete, or what came
    // of it within timeout_ms.
    std::string FirstLine(int timeout_ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out_.find('\n') == std::string::npos && Clock::now() < end && fd_[0] >= 0) {
            Pump(Left(end));
        }
        return out_.substr(0, out_.find('\n'));
    }

    // The path from the "DEVICE <path>" line; empty if no such line came in time.
    std::string Device(int timeout_ms) {
        const std::string line = FirstLine(timeout_ms);
        return line.rfind("DEVICE ", 0) == 0 ? line.substr(7) : std::string();
    }

    void Signal(int sig) {
        if (pid_ > 0) {
            ::kill(pid_, sig);
        }
    }

    // Collects output until the program ends and returns its exit code (128 + the signal
    // when a signal ended it); kills it after timeout_ms and returns -1.
    int Wait(int timeout_ms = 10000) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while ((fd_[0] >= 0 || fd_[1] >= 0) && Clock::now() < end) {
            Pump(Left(end));
        }
        int status = 0;
        if (fd_[0] >= 0 || fd_[1] >= 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    using Clock = std::chrono::steady_clock;

    static int Left(Clock::time_point end) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        return ms > 0 ? static_cast<int>(ms) : 0;
    }

    void Pump(int timeout_ms) {
        pollfd p[2] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
        if (::poll(p, 2, timeout_ms) <= 0) {
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fd_[i] < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buf[4096];
            const ssize_t r = ::read(fd_[i], buf, sizeof buf);
            if (r > 0) {
                (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(r));
            } else {
                ::close(fd_[i]);
                fd_[i] = -1;
            }
        }
    }

    pid_t pid_ = -1;
    int fd_[2] = {-1, -1};  // the program's standard output and error
    std::string out_, err_;
};

}  // namespace testing_support
