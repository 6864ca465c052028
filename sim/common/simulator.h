// simulator.h: what both equipment simulators are built on. As an object: the line it
// serves, the thread that serves it, the event log, starting and stopping; each simulator
// adds its equipment (what it checks before the line opens, how it serves the line). As a
// program: read the command line, start the simulator, print "DEVICE <path>" once the line
// is ready, serve until SIGINT or SIGTERM (or until the simulator stops by itself).
//
// Thread safety: Start, Stop and the destructor belong to the owning thread; Log, WaitForLog
// and running may be called from any thread while the simulator runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "sim/common/event_log.h"
#include "sim/common/line.h"
#include "sim/common/option_table.h"
#include "sim/common/phase_fault.h"

namespace simcommon {

// How a simulator's line is had, where its log lines go and the fault it plays.
struct ServingSetup {
    std::string device;              // empty: a new pseudo-terminal
    std::uint32_t line_baud = 0;     // the equipment's rate, set on a device
    std::uint32_t pace_baud = 0;     // 0: unpaced
    std::uint32_t byte_gap_ms = 0;   // non-zero: writes go out one byte at a time
    serial::Clock* clock = nullptr;  // nullptr: the real clock
    std::function<void(const std::string&)> on_log;
    PhaseFault fault;
};

// From a simulator's options, which name these alike.
template <typename Options>
ServingSetup SetupOf(const Options& o, std::uint32_t line_baud) {
    return {o.device, line_baud, o.pace_baud, o.byte_gap_ms, o.clock, o.on_log, o.fault};
}

// What the equipment serves with. The equipment works with it on the serving thread; the
// events and the running flag may be read from any thread.
struct Serving {
    explicit Serving(const ServingSetup& setup);

    // The equipment has reached `phase`: the fault's kind when it is due here (once only),
    // logged as fired; otherwise None.
    PhaseFault::Kind FaultDue(std::string_view phase);

    serial::Clock& clock;
    Line line;
    EventLog events;
    PhaseFaultTrigger fault;
    // True from Start until serving ends; the equipment clears it when a fault drops the line.
    std::atomic<bool> running{false};
};

// One equipment's own behaviour, made by its simulator and handed to Simulator::Adopt.
class Equipment {
  public:
    virtual ~Equipment() = default;
    // Before the line opens: false with *error when an option or a folder cannot be served.
    virtual bool Check(std::string* error) = 0;
    // Serves the line until it fails, Stop() interrupts it or a fault drops it.
    virtual void Serve() = 0;
};

class Simulator {
  public:
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Opens the pseudo-terminal or the device and starts serving. False with *error set
    // when the line cannot be had or the equipment refuses its options.
    bool Start(std::string* error);
    // What the utility opens: the pseudo-terminal's slave path, or the device given.
    const std::string& device_path() const;
    // Ends the serving thread (at once, even mid-dialogue) and closes the line. Idempotent.
    void Stop();
    // False once the serving thread has ended by itself (the device failed, a hang-up fault).
    bool running() const;

    // One line per event, in order (each simulator's header names its lines).
    std::vector<std::string> Log() const;
    // Waits until some log line contains needle; false after timeout_ms (real time).
    bool WaitForLog(std::string_view needle, int timeout_ms) const;

  protected:
    explicit Simulator(const ServingSetup& setup);
    ~Simulator();  // stops before the equipment goes

    Serving& serving() { return serving_; }
    // The equipment that serves the line; handed over once, by the constructor of the
    // simulator that made it.
    template <typename E>
    E& Adopt(std::unique_ptr<E> equipment) {
        E& e = *equipment;
        equipment_ = std::move(equipment);
        return e;
    }

  private:
    Serving serving_;
    std::string device_;
    std::string device_path_;
    std::thread thread_;
    bool started_ = false;
    std::unique_ptr<Equipment> equipment_;  // after serving_, so that it goes first
};

// --- The program ---------------------------------------------------------------------

// Reads the command line into layout's options. False when the program ends here, with
// *exit_code: 0 after printing the help or the version, 2 after a usage error (said in two
// lines on stderr: the mistake, then where the help is).
bool TakeCommandLine(const CommandLineLayout& layout, int argc, char** argv, bool* quiet,
                     int* exit_code);
// Writes each log line on stderr after "prefix: ".
std::function<void(const std::string&)> LogPrinter(const std::string& prefix);
// Starts sim, prints "DEVICE <path>", serves until a stop signal comes (0) or sim stops by
// itself (1), and stops it; 1 when it cannot start.
int ServeUntilStopped(Simulator& sim, const std::string& program);

// The whole program. describe gives its command line made for a Sim's options (which have
// an on_log member).
template <typename Sim, typename Options>
int RunSimulatorProgram(CommandLineLayout (*describe)(Options&), int argc, char** argv) {
    CommandLine<Options> cli;
    const CommandLineLayout layout = describe(cli.sim);
    int exit_code = 0;
    if (!TakeCommandLine(layout, argc, argv, &cli.quiet, &exit_code)) {
        return exit_code;
    }
    if (!cli.quiet) {
        cli.sim.on_log = LogPrinter(layout.log_prefix);
    }
    Sim sim(cli.sim);
    return ServeUntilStopped(sim, layout.program);
}

}  // namespace simcommon
