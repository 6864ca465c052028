// outstation_wire.h: the byte formats of the Out Station road, shared by the engine and the
// Out Station simulator: the request and reply layouts carried by the link, the routing
// frames written raw, and the characters of the DSP boot loader's dialogue. Constants only;
// no dialogue logic lives here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel::outwire {

// The Out Station's line rate.
inline constexpr std::int32_t kOutStationBaud = 57600;

// --- Requests over the link (first byte = command code) ------------------------------------

// Version query: 32 bytes, all zero. Reply: exactly 32 bytes laid out as below.
inline constexpr std::uint8_t REQ_VERSION = 0x00;
inline constexpr std::size_t kVersionRequestSize = 32;
inline constexpr std::size_t kVersionReplySize = 32;
inline constexpr std::size_t kVersionMajorOffset = 2;
inline constexpr std::size_t kVersionMinorOffset = 3;
inline constexpr std::size_t kVersionRevisionOffset = 4;  // 0..25 stand for 'A'..'Z'
inline constexpr std::size_t kVersionText1Offset = 10;
inline constexpr std::size_t kVersionText1Size = 12;  // 8-bit text, zero-terminated in field
inline constexpr std::size_t kVersionText2Offset = 22;
inline constexpr std::size_t kVersionText2Size = 10;

// Charger status: the single byte 0x05. Reply: exactly 8 bytes, byte 6 the charger flag.
inline constexpr std::uint8_t REQ_CHARGER = 0x05;
inline constexpr std::size_t kChargerRequestSize = 1;
inline constexpr std::size_t kChargerReplySize = 8;
inline constexpr std::size_t kChargerFlagOffset = 6;  // 0: no charger connected

// --- Routing to the DSP ----------------------------------------------------------------------

// Tells the Out Station to pass raw characters through to its DSP from now on.
inline constexpr std::uint8_t REQ_START_ROUTING = 0x0E;
// Written raw, byte by byte, outside the link's own sequence state: a RESET numbered 31,
// then the one-byte message REQ_START_ROUTING as DATA_LAST number 0.
inline constexpr std::uint8_t ROUTE_RESET_FRAME[4] = {0x24, 0x02, 0xBF, 0x41};
inline constexpr std::uint8_t ROUTE_START_FRAME[5] = {0x24, 0x03, 0xC0, 0x0E, 0x32};

// --- DSP boot loader dialogue (single unframed 8-bit characters) ----------------------------

inline constexpr std::uint8_t BL_POKE = 0x00;  // PC -> DSP: handshake poke
inline constexpr std::uint8_t BL_HELLO = 'U';  // DSP -> PC: the boot loader is listening
inline constexpr const char* BL_READ_VERSION = "@lv";
inline constexpr std::uint8_t BL_VERSION_END = '+';  // ends the version text
inline constexpr const char* BL_LOAD = "@ld";        // first stage: erase, then records
inline constexpr std::uint8_t BL_ERASED = '!';       // program memory erased, ready
inline constexpr std::uint8_t BL_ERASE_FAILED = '-';
inline constexpr std::uint8_t BL_RECORD_OK = '~';  // one record programmed
// A record goes out as (type + 0x30), the length byte L, then the L bytes after it in the
// file (data and checksum).
inline constexpr std::uint8_t BL_RECORD_TYPE_BIAS = 0x30;

}  // namespace orvel::outwire
