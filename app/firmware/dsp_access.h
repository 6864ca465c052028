// dsp_access.h: reaching the DSP boot loader behind the Out Station: the routing request
// written as raw link frames, the handshake that wakes the boot loader, and the boot loader's
// version read. After routing, every byte is exchanged unframed through the link library's
// raw calls. Worker thread only.
#pragma once

#include <cstdint>

#include "firmware/outstation_context.h"

namespace orvel::firmware {

// The boot loader answered the handshake and "@lv", but its version text never ended with '+'.
inline constexpr const char* kBootVersionUnendedText = "Boot loader version reply did not end.";

// The boot loader's version text holds at most this many characters; more are dropped.
inline constexpr std::size_t kBootVersionMaxChars = 103;

// Writes the RESET frame, pauses, writes the routing request, pauses. Reads nothing.
void RouteToDsp(OutStationContext& ctx);

// Pokes (0x00) a little over every poke interval, the first after one interval, until 'U'
// arrives; every other byte is dropped. False after the handshake limit, when cancelled, or
// when the connection is lost (ConnectionLost).
bool DspHandshake(OutStationContext& ctx);

// DspHandshake with the failure code its callers report: ERR_HANDSHAKE (also for a lost
// connection, with ctx.failure_text), or ERR_USER_ABORT when the command was cancelled.
bool DspHandshake(OutStationContext& ctx, std::int32_t* code);

// Drops every byte waiting in the port's input (bounded, so a line that never stops talking
// cannot hold the caller).
void DiscardInput(OutStationContext& ctx);

// Empties the stored boot loader version, routes, handshakes, sends "@lv" and collects the
// reply up to the '+' (and whatever is already waiting after it), stores it (up to its first
// zero byte and at most kBootVersionMaxChars characters). False: *code = ERR_HANDSHAKE when the
// boot loader did not answer the handshake, or when its text did not end with '+' in time
// (version_silence_ms of quiet, or version_limit_ms in all; ctx.failure_text is then
// kBootVersionUnendedText), or when the connection is lost (ctx.failure_text is then
// kConnectionLostText); ERR_USER_ABORT when cancelled.
bool ReadBootVersion(OutStationContext& ctx, std::int32_t* code);

}  // namespace orvel::firmware
