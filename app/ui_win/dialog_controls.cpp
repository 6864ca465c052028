/*
 * Reads and writes a dialog's controls by id, converting text at the boundary: UTF-8 with bare
 * line feeds on the logic's side, UTF-16 with CR LF pairs on the window's. An id without a control
 * reads as disabled and as empty text.
 */
#include "ui_win/dialog_controls.h"

#include "platform/win32_text.h"

namespace orvel::ui::win {

void DialogControls::EnableControl(int id, bool enable) {
    if (HWND c = Control(id)) {
        ::EnableWindow(c, enable ? TRUE : FALSE);
    }
}

bool DialogControls::IsControlEnabled(int id) {
    HWND c = Control(id);
    return c != nullptr && ::IsWindowEnabled(c) != FALSE;
}

void DialogControls::SetControlText(int id, const std::string& text) {
    ::SetDlgItemTextW(dialog_, id, WithCrLf(text).c_str());
}

std::string DialogControls::GetControlText(int id) {
    HWND c = Control(id);
    if (c == nullptr) {
        return {};
    }
    // Back to the logic's own line ends.
    std::string text = WindowText(c);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops a CR only when an LF follows: "a\r\nb" becomes "a\nb", while a lone CR stays.
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out += text[i];
        }
    }
    return out;
}

void DialogControls::SetCheck(int id, bool checked) {
    ::CheckDlgButton(dialog_, id, checked ? BST_CHECKED : BST_UNCHECKED);
}

bool DialogControls::GetCheck(int id) {
    return ::IsDlgButtonChecked(dialog_, id) == BST_CHECKED;
}

std::string WindowText(HWND window) {
    const int length = ::GetWindowTextLengthW(window);
    // One extra element for the terminator GetWindowTextW writes; its returned count leaves that
    // out, so the resize cuts it off.
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int got = ::GetWindowTextW(window, text.data(), length + 1);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return ::serial::win32::Narrow(text);
}

std::wstring WithCrLf(const std::string& utf8) {
    const std::wstring wide = ::serial::win32::Widen(utf8);
    std::wstring out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        // Existing pairs are not doubled: "a\nb\r\nc" becomes "a\r\nb\r\nc".
        if (wide[i] == L'\n' && (i == 0 || wide[i - 1] != L'\r')) {
            out += L'\r';
        }
        out += wide[i];
    }
    return out;
}

}  // namespace orvel::ui::win
