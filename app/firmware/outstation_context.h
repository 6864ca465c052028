// outstation_context.h: what every Out Station operation works with: the link, the clock
// behind every wait and pause, the shared session, the timings and the progress callback.
// The operations themselves live in outstation_queries.h, dsp_access.h and dsp_program.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "firmware/session.h"
#include "platform/clock.h"
#include "trans/link_api.h"

namespace orvel::firmware {

// Limits and pauses of the Out Station dialogues, in milliseconds. The defaults are the
// equipment's; tests shorten them.
struct OutStationTimings {
    // Pause between two looks at the boot loader's input while waiting for its answer.
    std::uint32_t poll_interval_us = trans::kLinkPollIntervalUs;
    // One byte's time on the line (10 bits at 57600 baud). A record's '~' cannot come before
    // the record has crossed the line, so the wait for it starts with that much sleep
    // instead of looks that cannot find anything. 0: no such sleep.
    std::uint32_t line_byte_us = 10'000'000 / 57600;
    // Time-outs for the version and charger replies.
    std::uint32_t version_reply_ms = 5000;
    std::uint32_t charger_reply_ms = 2000;
    // Routing: pause after the RESET frame, and after the routing request.
    std::uint32_t route_reset_pause_ms = 500;
    std::uint32_t route_start_pause_ms = 1500;
    // Handshake: a poke a little over this long after the previous one (the first one after
    // the start), and the whole budget.
    std::uint32_t poke_interval_ms = 100;
    std::uint32_t handshake_limit_ms = 5000;
    // Version read: pause after "@lv"; then the text must end with '+' before the line has
    // been quiet this long, and within the overall limit (a line that never stops talking).
    std::uint32_t after_read_version_ms = 500;
    std::uint32_t version_silence_ms = 3000;
    std::uint32_t version_limit_ms = 10000;
    // Programming: pause after "@ld", limits for the erase result and for each record's
    // acknowledgement, the pause between the stages and at the start of the second.
    std::uint32_t after_load_ms = 250;
    std::uint32_t erase_limit_ms = 15000;
    std::uint32_t record_limit_ms = 15000;
    std::uint32_t between_stages_ms = 250;
    std::uint32_t second_stage_pause_ms = 1000;
};

struct OutStationContext {
    trans::ILink& link;
    serial::Clock& clock;
    CCommsSession& session;
    OutStationTimings timings;
    // One unit of progress (an acknowledged record); may be empty.
    std::function<void()> step;
    // Set by an operation whose failure needs more words than its code's text (a firmware
    // file that ends before its records); empty otherwise.
    std::string failure_text;
};

// True once the running command is to stop (the program is ending, or Ctrl-C).
inline bool Cancelled(const OutStationContext& ctx) {
    return ctx.session.CancelRequested();
}

// The words of every Out Station failure whose port went away under the command.
inline constexpr const char* kConnectionLostText = "The connection to the Out Station was lost.";

// True once the port has gone (an unplugged adapter, a line that hung up): the link library
// closes a port whose read fails, and the command ends at once instead of at its own limit.
// Sets ctx.failure_text to kConnectionLostText.
inline bool ConnectionLost(OutStationContext& ctx) {
    if (!ctx.link.port_lost()) {
        return false;
    }
    ctx.failure_text = kConnectionLostText;
    return true;
}

// The code a wait of the dialogue ends with when it stops early: ERR_USER_ABORT when the
// command was cancelled, else the phase's own code (the connection was lost).
std::int32_t StopCode(const OutStationContext& ctx, std::int32_t phase_code);

// The pause between two looks at the link while waiting.
inline void PauseBriefly(OutStationContext& ctx) {
    ctx.clock.SleepUs(ctx.timings.poll_interval_us);
}

}  // namespace orvel::firmware

namespace orvel::firmware {

// A fixed pause of the dialogue, cut short when the command is cancelled or the connection
// is lost (it looks at the port every slice). False: cancelled, or lost (ConnectionLost).
bool PauseMs(OutStationContext& ctx, std::uint32_t ms);

}  // namespace orvel::firmware
