// text.h: conversions between the window's UTF-8 texts and the equipment's 8-bit texts.
// The equipment's texts are read as Latin-1; names sent to it carry the low 8 bits of
// each character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

// Every byte becomes the character with that code.
std::string Latin1ToUtf8(std::string_view bytes);
// Code points of a UTF-8 text; a malformed byte counts as the character with its value.
std::vector<char32_t> DecodeUtf8(std::string_view text);
// Whether text is well-formed UTF-8: no stray or missing continuation byte, no overlong form,
// no surrogate, nothing past U+10FFFF.
bool IsValidUtf8(std::string_view text);
// The low 8 bits of each character.
std::string Utf8ToLow8(std::string_view text);

}  // namespace orvel
