// probe.h (private to ports/): one look at a device node, shared by the listing's access
// check and the advice for a failed open.
#pragma once

#include <string>

#include "ports.h"

namespace orvel::ports::detail {

struct Probe {
    Access access = Access::Unavailable;
    int os_error = 0;     // errno of a failed open; 0 when it opened
    bool is_tty = false;  // only meaningful when it opened
};

Probe ProbeDevice(const std::string& device);

}  // namespace orvel::ports::detail
