// orvel-basesim: the Base Station simulator as a program. Prints "DEVICE <path>" once the
// line is ready, then serves until SIGINT or SIGTERM.
#include "sim/basestation/basesim.h"
#include "sim/basestation/cli_options.h"
#include "sim/common/simulator.h"

int main(int argc, char** argv) {
    return simcommon::RunSimulatorProgram<basesim::BaseStationSim>(basesim::DescribeCommandLine,
                                                                   argc, argv);
}
