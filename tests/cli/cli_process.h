// cli_process.h: runs the real orvel-cli program with arguments, collecting its standard
// output, standard error and exit status; its standard error can be a pseudo-terminal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace clitest {

struct CliResult {
    int exit_code = -1;  // -1: killed by a signal or timed out
    std::string out;
    std::string err;
};

class CliProcess {
  public:
    // Starts `program args...` in `cwd` (empty: the test's own). With stderr_tty, standard
    // error is the slave of a fresh pseudo-terminal.
    CliProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& cwd = "", bool stderr_tty = false);
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    void Signal(int sig);
    // Collects output until the program ends; kills it after timeout_ms.
    CliResult Wait(int timeout_ms = 60000);
    // Collects output for ms without waiting for the end; returns stderr so far.
    const std::string& PumpFor(int ms);

  private:
    void Pump(int timeout_ms);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    CliResult result_;
};

// Runs to the end.
CliResult RunCli(const std::vector<std::string>& args, const std::string& cwd = "");

}  // namespace clitest
