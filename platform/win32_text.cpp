/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into UTF-8 messages. Widen
 * tries strict UTF-8 before the ANSI code page, both through Convert. The message functions share
 * FormatSystemMessage, which passes the system's wide text through Narrow. Failure travels as an
 * empty string, and that is what triggers each fallback.
 */
#include "platform/win32_text.h"

#include <windows.h>

#include <climits>

namespace serial::win32 {

namespace {

// The first API call measures and the second fills. The length is passed explicitly, so the input
// needs no terminator and none is counted in the result. An empty result means empty, oversized or
// unconvertible input.
std::wstring Convert(UINT code_page, DWORD flags, std::string_view text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    const int in_size = static_cast<int>(text.size());
    const int out_size = MultiByteToWideChar(code_page, flags, text.data(), in_size, nullptr, 0);
    if (out_size <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(out_size), L'\0');
    if (MultiByteToWideChar(code_page, flags, text.data(), in_size, wide.data(), out_size) !=
        out_size) {
        return {};
    }
    return wide;
}

// The system's text in `language` (0: the user's), trimmed; empty when it has none.
std::string FormatSystemMessage(unsigned long code, DWORD language) {
    // With ALLOCATE_BUFFER the system allocates the text and stores its address here, hence the
    // cast below; this function must release it with LocalFree.
    wchar_t* buffer = nullptr;
    // IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are supplied
    // for them.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring_view text;
    if (length > 0 && buffer != nullptr) {
        text = std::wstring_view(buffer, length);
    }
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\r' || text.back() == L'\n' ||
                             text.back() == L'.' || text.back() == L'\t')) {
        text.remove_suffix(1);
    }
    // The view points into the system's buffer, so the text must be copied out before LocalFree.
    std::string message = Narrow(text);
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    return message;
}

}  // namespace

std::wstring Widen(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    // Without MB_ERR_INVALID_CHARS malformed bytes would be replaced instead of failing, and the
    // ANSI fallback would not be reached.
    std::wstring wide = Convert(CP_UTF8, MB_ERR_INVALID_CHARS, utf8);
    if (wide.empty()) {
        wide = Convert(CP_ACP, 0, utf8);
    }
    return wide;
}

std::string Narrow(std::wstring_view wide) {
    if (wide.empty() || wide.size() > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    const int in_size = static_cast<int>(wide.size());
    const int out_size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), in_size, nullptr, 0, nullptr, nullptr);
    if (out_size <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(out_size), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), in_size, text.data(), out_size, nullptr,
                            nullptr) != out_size) {
        return {};
    }
    return text;
}

std::string SystemMessage(unsigned long code) {
    const std::string message = FormatSystemMessage(code, 0);
    return message.empty() ? "error " + std::to_string(code) : message;
}

std::string EnglishSystemMessage(unsigned long code) {
    // Asking for one specific language fails when that text is not installed, so the empty result
    // leads on to the user's language and finally to "error N".
    const std::string message =
        FormatSystemMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    return message.empty() ? SystemMessage(code) : message;
}

}  // namespace serial::win32
