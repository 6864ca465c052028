// frame_bytes.h: link frames built by hand, byte for byte, for tests that check the line.
// It uses nothing of the library, so the interface check and the Out Station simulator's
// tests can use it too.
#pragma once

#include <cstdint>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// A whole frame as it goes on the line: start byte, then L, control, payload and
// checksum with escaping. checksum_delta != 0 spoils the checksum by that much.
inline Bytes EncodeFrame(std::uint8_t control, const Bytes& payload, int checksum_delta = 0) {
    Bytes raw;
    raw.push_back(static_cast<std::uint8_t>(payload.size() + 2));
    raw.push_back(control);
    std::uint8_t sum = control;
    for (std::uint8_t b : payload) {
        raw.push_back(b);
        sum = static_cast<std::uint8_t>(sum + b);
    }
    raw.push_back(static_cast<std::uint8_t>(-sum + checksum_delta));
    Bytes line{0x24};
    for (std::uint8_t b : raw) {
        if (b == 0x24) {
            line.insert(line.end(), {0xAA, 0xFE});
        } else if (b == 0xAA) {
            line.insert(line.end(), {0xAA, 0x22});
        } else {
            line.push_back(b);
        }
    }
    return line;
}
