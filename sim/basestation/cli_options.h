// cli_options.h: the command line of orvel-basesim, turned into simulator options. No I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/basestation/basesim.h"
#include "sim/common/option_table.h"

namespace basesim {

using CliOptions = simcommon::CommandLine<Options>;

// The program's options and help texts, each option writing into o; for
// simcommon::ParseCommandLine and RunSimulatorProgram.
simcommon::CommandLineLayout DescribeCommandLine(Options& o);

// "25:200,25,0": status words, each with an optional delay in ms (default 100) before it.
// Numbers are decimal or 0x-prefixed hexadecimal. An empty text gives an empty list.
bool ParseStatusList(std::string_view text, std::vector<StatusStep>* out);
// "25,28": plain status words.
bool ParseWordList(std::string_view text, std::vector<std::uint32_t>* out);

}  // namespace basesim
