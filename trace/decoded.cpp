/*
 * Turns raw bytes into the one-line text the decoders put in their items, writing unprintable
 * bytes as lower-case hex.
 */
#include "trace/decoded.h"

namespace orvel::trace {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool Printable(std::uint8_t b) {
    return b >= 0x20 && b < 0x7f;
}

}  // namespace

std::string Hex(const std::uint8_t* p, std::size_t n) {
    std::string s;
    s.reserve(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            s += ' ';
        }
        s += kHexDigits[p[i] >> 4];
        s += kHexDigits[p[i] & 15];
    }
    return s;
}

std::string QuotedText(const std::uint8_t* p, std::size_t n) {
    std::string s = "\"";
    // The first zero ends the text, so a zero-padded field shows without its padding. Quote and
    // backslash are escaped too: 0x22 becomes \x22, so a quote inside the text can't be taken for
    // its end.
    for (std::size_t i = 0; i < n && p[i] != 0; ++i) {
        if (Printable(p[i]) && p[i] != '"' && p[i] != '\\') {
            s += static_cast<char>(p[i]);
        } else {
            s += "\\x";
            s += kHexDigits[p[i] >> 4];
            s += kHexDigits[p[i] & 15];
        }
    }
    return s + "\"";
}

std::string ByteName(std::uint8_t b) {
    std::string s = Hex(&b, 1);
    if (Printable(b)) {
        s += " '";
        s += static_cast<char>(b);
        s += "'";
    }
    return s;
}

}  // namespace orvel::trace
