// decoded.h: what the stream decoders hand back: one readable item per line, with the time
// of the chunk that completed it and the direction it travelled. No decoding here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvel::trace {

enum class Dir { Tx, Rx };

struct Item {
    std::uint64_t time_us = 0;
    Dir dir = Dir::Tx;
    std::string text;
};

using Items = std::vector<Item>;

// "24 02 bf 41": lower-case hex, one space between bytes.
std::string Hex(const std::uint8_t* p, std::size_t n);
// Up to the first zero byte (or n), in double quotes, with anything but printable ASCII as
// \xNN, so a hostile name cannot break the line.
std::string QuotedText(const std::uint8_t* p, std::size_t n);
// "44 'D'", or "05" for a byte that is not printable.
std::string ByteName(std::uint8_t b);

}  // namespace orvel::trace
