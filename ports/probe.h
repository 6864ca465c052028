// probe.h (private to ports/): one look at a device node, shared by the listing's access
// check and the advice for a failed open.
#pragma once

#include <string>

#include "ports/ports.h"

namespace orvel::ports::detail {

struct Probe {
    Access access = Access::Unavailable;
    int os_error = 0;  // errno (Windows: GetLastError()) of a failed open; 0 when it opened
    // A terminal (on Windows: a device with a serial line); only meaningful when it opened.
    bool is_tty = false;
};

Probe ProbeDevice(const std::string& device);

}  // namespace orvel::ports::detail
