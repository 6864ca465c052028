// outstation_queries.h: the two request/reply transactions with the Out Station: its firmware
// version, as one display text stored in the session, and whether a charger is connected.
// Worker thread only.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "firmware/outstation_context.h"

namespace orvel::firmware {

// "V%d.%02d.%c - %s - %s" from a 32-byte version reply: major, minor, the revision letter
// (0..25 are 'A'..'Z', other values the character with that code) and the two 8-bit texts,
// each read up to its zero byte and never past its field. UTF-8.
std::string VersionTextFromReply(std::span<const std::uint8_t, 32> reply);

// Empties the stored firmware version, asks for it (5 s for the reply), stores the text and
// resets the link. False: *code = ERR_TRANS, reason in trans_last_error (and ctx.failure_text
// = kConnectionLostText when the port went away), text stays empty and the link is not reset;
// ERR_USER_ABORT when the command was cancelled meanwhile.
bool QueryFirmwareVersion(OutStationContext& ctx, std::int32_t* code);

// Asks for the charger status (2 s for the reply). False: *code = ERR_TRANS (ERR_USER_ABORT when
// cancelled), *charger unchanged. True with *charger false and *code = ERR_NO_CHARGER when the flag
// is 0; true with *charger true otherwise (*code unchanged).
bool QueryCharger(OutStationContext& ctx, bool* charger, std::int32_t* code);

}  // namespace orvel::firmware
