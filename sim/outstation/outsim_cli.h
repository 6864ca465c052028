// outsim_cli.h: the command line of orvel-outsim, turned into simulator options. No I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/outstation/outsim.h"

namespace outsim {

struct CliOptions {
    Options sim;
    bool quiet = false;  // no log lines on stderr
    bool help = false;
};

const char* Usage();

// False with *error for an unknown option, a missing or malformed value.
bool ParseCommandLine(const std::vector<std::string>& args, CliOptions* out, std::string* error);

// Byte texts on the command line: "\xNN" stands for any byte, "\\" for a backslash; any
// other backslash is an error.
bool UnescapeBytes(std::string_view text, std::string* out);

}  // namespace outsim
