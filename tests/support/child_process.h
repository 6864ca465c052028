// child_process.h: a program run by a test as a process of its own: orvel-cli, a simulator,
// a program under Wine, or the test program itself in another role. Its standard output and
// error are collected (or thrown away), standard input is /dev/null. A test waits for what
// it prints (never a fixed sleep), signals it, and waits for its end; a child still running
// when the object goes is killed.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace testing_support {

// How a child starts. The setters chain: ChildOptions().Cwd(dir).OwnGroup().
struct ChildOptions {
    ChildOptions& Cwd(const std::string& dir) {
        cwd = dir;
        return *this;
    }
    ChildOptions& StderrTty(bool on = true) {
        stderr_tty = on;
        return *this;
    }
    ChildOptions& OwnGroup() {
        own_group = true;
        return *this;
    }
    ChildOptions& SearchPath() {
        search_path = true;
        return *this;
    }
    ChildOptions& DiscardOutput() {
        discard_output = true;
        return *this;
    }
    ChildOptions& Env(const std::string& name_value) {
        env.push_back(name_value);
        return *this;
    }

    std::string cwd;               // empty: the test's own
    bool stderr_tty = false;       // standard error is the slave of a fresh pseudo-terminal
    bool own_group = false;        // leads a process group of its own, so strays can be found
    bool search_path = false;      // the program is found on PATH
    bool discard_output = false;   // standard output and error go to /dev/null
    std::vector<std::string> env;  // "NAME=value", on top of this process's environment
};

// What a run to the end left.
struct RunResult {
    int exit_code = -1;  // -1: it could not start, a signal ended it or it timed out
    std::string out;
    std::string err;
};

class ChildProcess {
  public:
    static constexpr int kNoLimit = -1;

    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const ChildOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Started and not reaped yet.
    bool running() const { return pid_ > 0 && !reaped_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    // waitpid()'s status, once reaped.
    int status() const { return status_; }
    // Its exit status once it has exited; -1 while it runs, or when it never started or a
    // signal ended it.
    int exit_code() const;

    void Signal(int sig);
    // SIGKILL, and reaps it.
    void Kill();

    // Takes what has arrived, without waiting; reaps the child once it has ended.
    void Collect();
    // Waits up to timeout_ms for output, then collects.
    void Pump(int timeout_ms);
    // Waits up to ms (50 at most) for output from any of them, then collects from each: a
    // child that ends closes its streams, which wakes the wait too, and the cap keeps the
    // reap of one that holds none timely.
    static void PumpAll(std::initializer_list<ChildProcess*> children, int ms);
    // Collects for ms, or until both streams have closed; returns standard error so far.
    const std::string& PumpFor(int ms);

    // Standard output's first line (without its line end) once it is complete, or what came
    // of it within timeout_ms.
    std::string FirstLine(int timeout_ms);
    // The path from a simulator's "DEVICE <path>" first line; empty if none came in time.
    std::string Device(int timeout_ms);

    // Collects until the program ends and returns its exit status, 128 + the signal when a
    // signal ended it; kills it after timeout_ms (kNoLimit: never) and returns -1.
    int Wait(int timeout_ms = 10000);
    // Wait, then what it printed and exit_code().
    RunResult Finish(int timeout_ms = 60000);

  private:
    void Reap(int options);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    int fd_[2] = {-1, -1};  // its standard output and error
    std::string out_;
    std::string err_;
};

// Kept for the simulator tests that still name it so.
using SimProcess = ChildProcess;

}  // namespace testing_support
