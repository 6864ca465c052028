#pragma once
// Text at the Windows API boundary: the program keeps UTF-8 everywhere, the wide-character
// API calls take UTF-16. Compiled only on Windows.

#include <string>
#include <string_view>

namespace serial::win32 {

// UTF-8 to UTF-16. A name that is not valid UTF-8 was most likely typed in the console's code
// page, so it is read in the ANSI code page instead of being rejected.
std::wstring Widen(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view wide);

// The system's text for an error code, as UTF-8, without the trailing period and line end;
// "error N" when the system has no text for it.
std::string SystemMessage(unsigned long code);

// The same in US English where the system has that text, else in the user's language: for
// records that should read alike on every machine.
std::string EnglishSystemMessage(unsigned long code);

}  // namespace serial::win32
