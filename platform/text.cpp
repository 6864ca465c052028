/*
 * Converts between UTF-8 and 8-bit text one character at a time, and checks UTF-8 strictly.
 * Utf8ToLow8 gets its characters from DecodeUtf8, which carries on past malformed input, whereas
 * IsValidUtf8 stops at the first error. The functions share no state and can be called in any
 * order.
 */
#include "platform/text.h"

namespace orvel {

std::string Latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Codes 0x80 to 0xFF need two bytes: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
            // 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::vector<char32_t> DecodeUtf8(std::string_view text) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        int extra = b0 >= 0xF0 && b0 < 0xF8 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
        if (b0 >= 0x80 && extra == 0) {
            extra = -1;  // stray continuation byte or invalid lead byte
        }
        char32_t cp = extra == 3 ? b0 & 0x07 : extra == 2 ? b0 & 0x0F : extra == 1 ? b0 & 0x1F : b0;
        bool ok = extra >= 0;
        for (int k = 1; ok && k <= extra; ++k) {
            if (i + static_cast<std::size_t>(k) >= text.size()) {
                ok = false;
                break;
            }
            const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((b & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        if (!ok) {
            // Only the lead byte is consumed, so the bytes after it are decoded afresh: E9 61
            // yields 0xE9 and then 'a'.
            out.push_back(b0);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

std::string Utf8ToLow8(std::string_view text) {
    std::string out;
    for (char32_t cp : DecodeUtf8(text)) {
        // Characters above 0xFF lose their high bits: U+20AC becomes the byte 0xAC.
        out.push_back(static_cast<char>(cp & 0xFF));
    }
    return out;
}

bool IsValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 could only start overlong forms, and F5 upwards would pass U+10FFFF.
        const int extra = b0 >= 0xC2 && b0 < 0xE0   ? 1
                          : b0 >= 0xE0 && b0 < 0xF0 ? 2
                          : b0 >= 0xF0 && b0 < 0xF5 ? 3
                                                    : -1;
        // Checking the whole sequence's length here lets the loop below index without a bounds
        // test.
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) {
            return false;
        }
        // The shift leaves the lead byte's payload bits: masks 0x1F, 0x0F and 0x07 for one, two
        // and three continuation bytes.
        char32_t cp = b0 & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((b & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        // Smallest code point for each count of continuation bytes; E0 80 80 decodes to 0, below
        // 0x800, and is rejected as overlong.
        static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

}  // namespace orvel
