/*
 * Turns command-line text into range-checked integers and list items. ParseSigned strips one '-'
 * and leaves the digits to ParseUnsigned, so both accept the same decimal and 0x forms. The number
 * parsers write *out only on success.
 */
#include "sim/common/cli_numbers.h"

#include <charconv>

namespace simcommon {

bool ParseUnsigned(std::string_view t, std::uint64_t max, std::uint64_t* out) {
    int base = 10;
    // A bare "0x" stays decimal and fails below at the 'x'.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        t.remove_prefix(2);
        base = 16;
    }
    if (t.empty()) {
        return false;
    }
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
    if (ec != std::errc() || p != t.data() + t.size() || v > max) {
        return false;
    }
    *out = v;
    return true;
}

bool ParseSigned(std::string_view t, std::int64_t min, std::int64_t max, std::int64_t* out) {
    const bool negative = !t.empty() && t[0] == '-';
    if (negative) {
        t.remove_prefix(1);
    }
    // The magnitude of min may exceed the largest int64 by one; uint64 holds it.
    const std::uint64_t limit = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(min)
                                         : static_cast<std::uint64_t>(max);
    // With min 0 even "-0" is refused here.
    if ((negative && min >= 0) || (!negative && max < 0)) {
        return false;
    }
    std::uint64_t magnitude = 0;
    if (!ParseUnsigned(t, limit, &magnitude)) {
        return false;
    }
    // Negating in uint64 lets a magnitude of 2^63 become the smallest int64 without signed
    // overflow.
    const auto v = negative ? static_cast<std::int64_t>(std::uint64_t{0} - magnitude)
                            : static_cast<std::int64_t>(magnitude);
    // The limit bounds only one side: in [5, 10], "3" passes it and is refused here.
    if (v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// The items are views into text, whose characters must outlive them.
std::vector<std::string_view> SplitList(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    if (text.empty()) {
        return out;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        out.push_back(text.substr(start, at - start));
        if (at == std::string_view::npos) {
            return out;
        }
        start = at + 1;
    }
}

}  // namespace simcommon
