/*
 * Runs one equipment on its own thread and gives a program its frame around that. Start lets the
 * equipment check its options, opens the line and hands it to the serving thread; Stop interrupts
 * the line, joins the thread and closes the line. The running flag links the two sides: it drops
 * when serving ends, which ServeUntilStopped notices while it waits for a signal.
 */
#include "sim/common/simulator.h"

#include <sys/prctl.h>

#include <cstdio>
#include <iostream>

#include "sim/common/stop_signals.h"

namespace simcommon {

Serving::Serving(const ServingSetup& setup)
    : clock(setup.clock != nullptr ? *setup.clock : serial::DefaultClock()),
      line(clock, setup.line_baud, setup.pace_baud, setup.byte_gap_ms),
      events(setup.on_log),
      fault(setup.fault) {}

PhaseFault::Kind Serving::FaultDue(std::string_view phase) {
    const PhaseFault::Kind kind = fault.Reach(phase);
    if (kind != PhaseFault::Kind::None) {
        // Logged before the caller acts on the kind, so the line is there even when the fault
        // drops the connection.
        events.Add(fault.FiredText());
    }
    return kind;
}

Simulator::Simulator(const ServingSetup& setup) : serving_(setup), device_(setup.device) {}

Simulator::~Simulator() {
    Stop();
}

bool Simulator::Start(std::string* error) {
    if (started_) {
        *error = "already started";
        return false;
    }
    if (!equipment_->Check(error)) {
        return false;
    }
    if (!serving_.line.Open(device_, &device_path_, error)) {
        return false;
    }
    // Set only once the line is open, so a refused start can be tried again. Stop does not clear
    // it: a simulator serves once.
    started_ = true;
    // Set before the thread exists; set afterwards, it could overwrite the false of a thread that
    // had already finished.
    serving_.running = true;
    // Timer slack is in nanoseconds and belongs to the calling thread, so it is set in here.
    thread_ = std::thread([this] {
        // Pacing sleeps are a few dozen microseconds to milliseconds long; the default
        // timer slack (50 us) would stretch every one of them.
        ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
        equipment_->Serve();
        serving_.running = false;
    });
    return true;
}

const std::string& Simulator::device_path() const {
    return device_path_;
}

void Simulator::Stop() {
    if (thread_.joinable()) {
        // Without the interrupt, join would wait for as long as Serve keeps serving. The line is
        // closed only after the join, when the serving thread no longer uses it.
        serving_.line.Interrupt();
        thread_.join();
    }
    serving_.line.Close();
    serving_.running = false;
}

bool Simulator::running() const {
    return serving_.running;
}

std::vector<std::string> Simulator::Log() const {
    return serving_.events.Lines();
}

bool Simulator::WaitForLog(std::string_view needle, int timeout_ms) const {
    return serving_.events.WaitFor(needle, timeout_ms);
}

bool TakeCommandLine(const CommandLineLayout& layout, int argc, char** argv, bool* quiet,
                     int* exit_code) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    bool help = false;
    bool version = false;
    std::string error;
    if (!ParseOptions(layout, args, quiet, &help, &version, &error)) {
        std::cerr << layout.program << ": " << error << "\n"
                  << orvel::cmdline::TryHelp(layout.program) << "\n";
        *exit_code = 2;
        return false;
    }
    if (help || version) {
        // Help wins when both are asked for.
        std::cout << (help ? HelpText(layout) : orvel::cmdline::VersionLine(layout.program) + "\n");
        *exit_code = 0;
        return false;
    }
    return true;
}

std::function<void(const std::string&)> LogPrinter(const std::string& prefix) {
    return [prefix](const std::string& line) {
        std::fprintf(stderr, "%s: %s\n", prefix.c_str(), line.c_str());
    };
}

int ServeUntilStopped(Simulator& sim, const std::string& program) {
    // Before the serving thread starts, so that it inherits the mask.
    BlockStopSignals();
    std::string error;
    if (!sim.Start(&error)) {
        std::cerr << program << ": " << error << "\n";
        return 1;
    }
    std::printf("DEVICE %s\n", sim.device_path().c_str());
    // Stdout into a pipe is buffered, so without the flush a program waiting for the DEVICE line
    // would not see it.
    std::fflush(stdout);

    const bool failed = !WaitForStopSignal([&sim] { return sim.running(); });
    sim.Stop();
    return failed ? 1 : 0;
}

}  // namespace simcommon
