// quick_timings.h: the equipment's fixed pauses shortened for the window's tests against the
// Out Station simulator, which answers at once; the limits stay the equipment's.
#pragma once

#include "firmware/outstation_context.h"

namespace orvel::ui::testing {

inline firmware::OutStationTimings QuickPauses() {
    firmware::OutStationTimings t;
    t.route_reset_pause_ms = 50;
    t.route_start_pause_ms = 150;
    t.after_read_version_ms = 50;
    t.after_load_ms = 50;
    t.between_stages_ms = 50;
    t.second_stage_pause_ms = 100;
    return t;
}

}  // namespace orvel::ui::testing
