// orvel-basesim: the Base Station simulator as a program. Prints "DEVICE <path>" once the
// line is ready, then serves until SIGINT or SIGTERM.
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "basesim.h"
#include "cli_options.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    basesim::CliOptions cli;
    std::string error;
    if (!basesim::ParseCommandLine(args, &cli, &error)) {
        std::cerr << "orvel-basesim: " << error << "\n\n" << basesim::Usage();
        return 2;
    }
    if (cli.help) {
        std::cout << basesim::Usage();
        return 0;
    }
    if (!cli.quiet) {
        cli.sim.on_log = [](const std::string& line) {
            std::fprintf(stderr, "basesim: %s\n", line.c_str());
        };
    }

    // Block the stop signals before the serving thread starts, so that only sigtimedwait
    // below takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    basesim::BaseStationSim sim(cli.sim);
    if (!sim.Start(&error)) {
        std::cerr << "orvel-basesim: " << error << "\n";
        return 1;
    }
    std::printf("DEVICE %s\n", sim.device_path().c_str());
    std::fflush(stdout);

    // Wakes twice a second only to notice a serving thread that ended by itself (a device
    // that went away).
    const timespec tick{0, 500'000'000};
    while (sim.running()) {
        if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
            break;
        }
    }
    const bool failed = !sim.running();
    sim.Stop();
    return failed ? 1 : 0;
}
