// ports_command.h: "orvel-cli ports", the serial devices of this machine. It needs no port
// and opens each device only for the moment the access check takes.
#pragma once

#include "cli/cli_args.h"
#include "cli/commands.h"
#include "ports/ports.h"

namespace orvel::cli {

// Runs the command on the system's list, the real by-id folder and sysfs.
int RunPorts(const Args& args, const Io& io);

// The same over any source and tree (tests).
int RunPorts(const Args& args, const Io& io, ports::IPortSource& source,
             const ports::DiscoveryOptions& options);

}  // namespace orvel::cli
