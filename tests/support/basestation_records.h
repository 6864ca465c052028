// basestation_records.h: builders for the Base Station's listing records in unit tests.
#pragma once

#include <cstring>
#include <string>

#include "tests/support/fake_channel.h"
#include "wire/basestation.h"

namespace basestation_test {

inline Bytes SizeRec(std::uint32_t size, std::uint32_t first = 0xA5A5A5A5) {
    Bytes r(8);
    orvel::wire::PutU32(r.data(), first);
    orvel::wire::PutU32(r.data() + 4, size);
    return r;
}

// A name record: count bytes left at 0x7F (not examined), the raw name bytes, zeros after.
inline Bytes NameRec(const std::string& raw) {
    Bytes r(orvel::wire::BLOCK_SIZE, 0);
    r[0] = 0x7F;
    r[1] = 0x7F;
    std::memcpy(r.data() + 2, raw.data(), std::min(raw.size(), orvel::wire::BLOCK_DATA_SIZE));
    return r;
}

inline Bytes DataBlock(const std::string& data, std::int16_t count) {
    Bytes b(orvel::wire::BLOCK_SIZE, 0xEE);
    orvel::wire::PutU16(b.data(), static_cast<std::uint16_t>(count));
    std::memcpy(b.data() + 2, data.data(), std::min(data.size(), orvel::wire::BLOCK_DATA_SIZE));
    return b;
}

// A listing's replies for the fake channel's per-write reply queue: nothing for 'D', the
// count for the first ACK_BYTE, then a size and a name record for each further ACK_BYTE.
struct Listed {
    std::string name;
    std::uint32_t size;
};
inline std::deque<Bytes> ListingReplies(const std::vector<Listed>& files, int count = -1) {
    std::deque<Bytes> r;
    r.push_back({});
    r.push_back({static_cast<std::uint8_t>(count < 0 ? files.size() : count)});
    for (const auto& f : files) {
        r.push_back(SizeRec(f.size));
        r.push_back(NameRec(f.name));
    }
    return r;
}

}  // namespace basestation_test
