// system_advice.h (private to ports/): what each system's half of the advice for a failed
// open (advice_posix.cpp, advice_win.cpp) gives the sentences they share (advice.cpp).
#pragma once

#include <string>
#include <string_view>

#include "ports/probe.h"

namespace orvel::ports::detail {

// Said after a sentence about a name that leads nowhere.
inline constexpr const char* kListHint =
    " `orvel-cli ports` lists the serial devices of this machine.";

// What a fresh look at the device at path found, in words; empty when nothing useful is known.
std::string ProbeAdvice(const std::string& path, const Probe& probe);

// The path the advice speaks of for a port name: on POSIX the device COM1..COM9 map to; on
// Windows the port as the operator named it ("COM3"), when the serial binding takes the name.
std::string AdvicePath(std::string_view name);

// WithAdvice's sentence for a port name the serial binding refuses; empty where it refuses
// none (POSIX) or takes this one.
std::string RefusedNameAdvice(std::string_view name);

}  // namespace orvel::ports::detail
