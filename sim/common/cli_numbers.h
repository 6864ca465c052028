// cli_numbers.h: the numbers and lists of the simulators' command lines. No I/O.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace simcommon {

// Decimal or 0x-prefixed hexadecimal, at most max. False for anything else (empty text,
// a sign, trailing characters, overflow).
bool ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t* out);
// As ParseUnsigned with an optional leading '-', within [min, max].
bool ParseSigned(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t* out);
// "a,b,,c" gives four items (one empty); an empty text gives none.
std::vector<std::string_view> SplitList(std::string_view text, char separator = ',');

}  // namespace simcommon
