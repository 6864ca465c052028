// orvel-outsim: the Out Station simulator as a program. Prints "DEVICE <path>" once the
// line is ready, then serves until SIGINT or SIGTERM.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "outsim.h"
#include "outsim_cli.h"
#include "stop_signals.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    outsim::CliOptions cli;
    std::string error;
    if (!outsim::ParseCommandLine(args, &cli, &error)) {
        std::cerr << "orvel-outsim: " << error << "\n\n" << outsim::Usage();
        return 2;
    }
    if (cli.help) {
        std::cout << outsim::Usage();
        return 0;
    }
    if (!cli.quiet) {
        cli.sim.on_log = [](const std::string& line) {
            std::fprintf(stderr, "outsim: %s\n", line.c_str());
        };
    }

    // Before the serving thread starts, so that it inherits the mask.
    simcommon::BlockStopSignals();

    outsim::OutStationSim sim(cli.sim);
    if (!sim.Start(&error)) {
        std::cerr << "orvel-outsim: " << error << "\n";
        return 1;
    }
    std::printf("DEVICE %s\n", sim.device_path().c_str());
    std::fflush(stdout);

    const bool failed = !simcommon::WaitForStopSignal([&sim] { return sim.running(); });
    sim.Stop();
    return failed ? 1 : 0;
}
