/*
 * Runs a program as a child process and gathers its standard output and standard error in memory.
 * The constructor forks and keeps the reading ends; Pump moves what has arrived into result_ and
 * sets a stream's descriptor to -1 once it ends. PumpFor and Wait call Pump until a deadline,
 * which also keeps the child from blocking on a full pipe. Wait reaps the child and then sets pid_
 * to -1, so that neither Signal nor the destructor can hit a process number that is in use again.
 */
#include "tests/cli/cli_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace clitest {

CliProcess::CliProcess(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, bool stderr_tty) {
    int out_pipe[2];
    int err_pair[2];
    // Close-on-exec leaves the new program with just the copies made by dup2. A stray copy of a
    // writing end would hold back the end of file.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::abort();
    }
    if (stderr_tty) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            std::perror("posix_openpt");
            std::abort();
        }
        const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Raw mode turns off output processing, so the terminal does not turn "\n" into "\r\n" and
        // tests can compare the bytes as written.
        termios tio{};
        ::tcgetattr(slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
        err_pair[0] = master;
        err_pair[1] = slave;
    } else if (::pipe2(err_pair, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::abort();
    }
    std::vector<std::string> argv_store{program};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pair[1], STDERR_FILENO);
        // Input comes from /dev/null, so a read ends at once instead of waiting on the test's own
        // terminal.
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, STDIN_FILENO);
        // The child leaves by _exit, which skips the exit handlers and stdio buffers copied from
        // the test process. Status 126 means the folder could not be entered, 127 that the program
        // could not be run.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            ::_exit(126);
        }
        std::vector<char*> argv;
        for (auto& a : argv_store) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pair[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pair[0];
}

CliProcess::~CliProcess() {
    // The guard matters: kill with -1 would signal every process this user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) {
        ::close(out_fd_);
    }
    if (err_fd_ >= 0) {
        ::close(err_fd_);
    }
}

void CliProcess::Signal(int sig) {
    if (pid_ > 0) {
        ::kill(pid_, sig);
    }
}

void CliProcess::Pump(int timeout_ms) {
    // poll skips negative descriptors, so a stream that has ended can stay in the array.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) <= 0) {
        return;
    }
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        // A hangup is read too, since data may still be waiting; the read that returns no data
        // closes the stream.
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
            (i == 0 ? result_.out : result_.err).append(buf, static_cast<std::size_t>(r));
        } else {
            // End of file, or EIO from a pseudo-terminal whose slave has closed.
            ::close(fds[i].fd);
            (i == 0 ? out_fd_ : err_fd_) = -1;
        }
    }
}

const std::string& CliProcess::PumpFor(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end && (out_fd_ >= 0 || err_fd_ >= 0)) {
        Pump(20);
    }
    return result_.err;
}

CliResult CliProcess::Wait(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    bool exited = false;
    while (std::chrono::steady_clock::now() < end) {
        // Reaping does not end the loop: output written just before the exit may still be in the
        // pipe.
        if (!exited && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited = true;
            pid_ = -1;
        }
        if (out_fd_ < 0 && err_fd_ < 0) {
            break;
        }
        if (exited && err_fd_ >= 0 && out_fd_ < 0) {
            // A pseudo-terminal master may not report the slave's close until drained.
            Pump(50);
            if (err_fd_ >= 0) {
                pollfd p{err_fd_, POLLIN, 0};
                // Zero means nothing is waiting, and the child has already exited, so the terminal
                // can be closed.
                if (::poll(&p, 1, 0) == 0) {
                    ::close(err_fd_);
                    err_fd_ = -1;
                }
            }
            continue;
        }
        Pump(50);
    }
    if (!exited && pid_ > 0) {
        if (out_fd_ < 0 && err_fd_ < 0) {
            // Both streams closed: the program is ending, so this wait is short.
            ::waitpid(pid_, &status, 0);
        } else {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            // Marks a timeout. The output gathered so far is still returned, with exit code -1.
            status = -1;
        }
        pid_ = -1;
        if (status == -1) {
            result_.exit_code = -1;
            return result_;
        }
    }
    // A normal exit with 3 gives 3; an end by signal gives -1.
    result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result_;
}

CliResult RunCli(const std::vector<std::string>& args, const std::string& cwd) {
    CliProcess p(ORVEL_CLI_PATH, args, cwd);
    return p.Wait();
}

}  // namespace clitest
