// sim_program.h: the body of a simulator program: parse the command line, start the
// simulator, print "DEVICE <path>" once the line is ready, serve until SIGINT or SIGTERM (or
// until the simulator stops by itself). Header only; each program supplies its simulator
// class and its command line.
#pragma once

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "sim/common/stop_signals.h"

namespace simcommon {

// Cli has members help, quiet and sim (the simulator's options, with an on_log callback);
// parse(args, &cli, &error) and usage() are the program's own.
template <typename Sim, typename Cli, typename Parse, typename Usage>
int RunSimulatorProgram(const char* program, const char* log_prefix, int argc, char** argv,
                        Parse parse, Usage usage) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Cli cli;
    std::string error;
    if (!parse(args, &cli, &error)) {
        std::cerr << program << ": " << error << "\n\n" << usage();
        return 2;
    }
    if (cli.help) {
        std::cout << usage();
        return 0;
    }
    if (!cli.quiet) {
        cli.sim.on_log = [log_prefix](const std::string& line) {
            std::fprintf(stderr, "%s: %s\n", log_prefix, line.c_str());
        };
    }

    // Before the serving thread starts, so that it inherits the mask.
    BlockStopSignals();

    Sim sim(cli.sim);
    if (!sim.Start(&error)) {
        std::cerr << program << ": " << error << "\n";
        return 1;
    }
    std::printf("DEVICE %s\n", sim.device_path().c_str());
    std::fflush(stdout);

    const bool failed = !WaitForStopSignal([&sim] { return sim.running(); });
    sim.Stop();
    return failed ? 1 : 0;
}

}  // namespace simcommon
