// orvel-outsim: the Out Station simulator as a program. Prints "DEVICE <path>" once the
// line is ready, then serves until SIGINT or SIGTERM.
#include "sim/common/simulator.h"
#include "sim/outstation/outsim.h"
#include "sim/outstation/outsim_cli.h"

int main(int argc, char** argv) {
    return simcommon::RunSimulatorProgram<outsim::OutStationSim>(outsim::DescribeCommandLine, argc,
                                                                 argv);
}
