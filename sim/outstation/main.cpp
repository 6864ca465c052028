// orvel-outsim: the Out Station simulator as a program. Prints "DEVICE <path>" once the
// line is ready, then serves until SIGINT or SIGTERM.
#include "outsim.h"
#include "outsim_cli.h"
#include "sim_program.h"

int main(int argc, char** argv) {
    return simcommon::RunSimulatorProgram<outsim::OutStationSim, outsim::CliOptions>(
        "orvel-outsim", "outsim", argc, argv, outsim::ParseCommandLine, outsim::Usage);
}
