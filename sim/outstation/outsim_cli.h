// outsim_cli.h: the command line of orvel-outsim, turned into simulator options. No I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/common/option_table.h"
#include "sim/outstation/outsim.h"

namespace outsim {

using CliOptions = simcommon::CommandLine<Options>;

// The program's options and help texts, each option writing into o; for
// simcommon::ParseCommandLine and RunSimulatorProgram.
simcommon::CommandLineLayout DescribeCommandLine(Options& o);

// Byte texts on the command line: "\xNN" stands for any byte, "\\" for a backslash; any
// other backslash is an error.
bool UnescapeBytes(std::string_view text, std::string* out);

}  // namespace outsim
