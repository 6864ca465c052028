// cli_options.h: the command line of orvel-basesim, turned into simulator options. No I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/basestation/basesim.h"

namespace basesim {

struct CliOptions {
    Options sim;
    bool quiet = false;  // no log lines on stderr
    bool help = false;
};

const char* Usage();

// False with *error for an unknown option, a missing or malformed value.
bool ParseCommandLine(const std::vector<std::string>& args, CliOptions* out, std::string* error);

// "25:200,25,0": status words, each with an optional delay in ms (default 100) before it.
// Numbers are decimal or 0x-prefixed hexadecimal. An empty text gives an empty list.
bool ParseStatusList(std::string_view text, std::vector<StatusStep>* out);
// "25,28": plain status words.
bool ParseWordList(std::string_view text, std::vector<std::uint32_t>* out);

}  // namespace basesim
