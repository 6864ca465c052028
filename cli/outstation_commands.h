// outstation_commands.h: the "outstation" commands of orvel-cli. They run the same worker
// thread as the window and print from its notifications; the terminal only waits.
#pragma once

#include "cli/cli_args.h"
#include "cli/commands.h"
#include "firmware/outstation_context.h"

namespace orvel::trans {
class ILink;
}

namespace orvel::cli {

// What the Out Station commands work with besides the terminal: the link library and the
// equipment's timings unless a test hands in others.
struct OutStationRig {
    trans::ILink* link = nullptr;  // null: the link library
    firmware::OutStationTimings timings;
};

int RunOutStationReadVersions(const Args& args, const Io& io, const OutStationRig& rig = {});
int RunOutStationWriteFirmware(const Args& args, const Io& io, const OutStationRig& rig = {});

}  // namespace orvel::cli
