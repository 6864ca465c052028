// wire.h: the byte formats of the Base Station's direct-port dialogue, shared by the
// engine and the Base Station simulator. Constants only; no dialogue logic lives here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel::wire {

// Command bytes that open a dialogue.
inline constexpr std::uint8_t CMD_READ_VERSION = 0x41;    // 'A'
inline constexpr std::uint8_t CMD_WRITE_FIRMWARE = 0x42;  // 'B'
inline constexpr std::uint8_t CMD_WRITE_SOFTWARE = 0x43;  // 'C'
inline constexpr std::uint8_t CMD_LIST_FILES = 0x44;      // 'D'
inline constexpr std::uint8_t CMD_EXPORT_FILE = 0x45;     // 'E'

// Acknowledgement in both directions, and the PC's "send the next record".
inline constexpr std::uint8_t ACK_BYTE = 0x40;  // '@'

inline constexpr std::size_t STATUS_WORD_SIZE = 4;  // 32-bit little-endian
inline constexpr std::size_t NAME_FIELD_SIZE = 48;  // up to 47 characters + terminating zero
inline constexpr std::size_t NAME_MAX_CHARS = NAME_FIELD_SIZE - 1;
inline constexpr std::size_t BLOCK_DATA_SIZE = 48;
inline constexpr std::size_t BLOCK_SIZE = 2 + BLOCK_DATA_SIZE;  // 16-bit count + data area

// Link check: a link-protocol RESET frame numbered 31 ('$', length 2, control 0xBF,
// checksum 0x41), written raw; the Base Station answers with two status words.
inline constexpr std::uint8_t LINK_RESET_FRAME[4] = {0x24, 0x02, 0xBF, 0x41};
inline constexpr std::uint32_t STATUS_LINK_READY = 25;
inline constexpr std::uint32_t STATUS_LINK_ALT = 28;

inline constexpr std::uint32_t DIRECT_BAUD = 115200;

// The version block that follows status 0 of a version read: three zero-terminated 8-bit
// texts in fields of fixed size.
inline constexpr std::size_t VERSION_BLOCK_SIZE = 80;
inline constexpr std::size_t VERSION_BOOT_FIELD = 15;      // bytes 0-14
inline constexpr std::size_t VERSION_FIRMWARE_FIELD = 40;  // bytes 15-54
inline constexpr std::size_t VERSION_SOFTWARE_FIELD = 25;  // bytes 55-79
static_assert(VERSION_BOOT_FIELD + VERSION_FIRMWARE_FIELD + VERSION_SOFTWARE_FIELD ==
              VERSION_BLOCK_SIZE);

// A listing's size record: 4 bytes the utility does not interpret, then the file's size,
// 32-bit little-endian.
inline constexpr std::size_t SIZE_RECORD_SIZE = 8;
inline constexpr std::size_t SIZE_RECORD_SIZE_OFFSET = 4;

inline std::uint32_t GetU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

inline void PutU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline std::uint16_t GetU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

inline void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace orvel::wire
