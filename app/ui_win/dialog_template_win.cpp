/*
 * Turns a dialog table into an in-memory extended template, then fits the created dialog to its
 * font. BuildDialogTemplate writes the header and one item per table entry, taking class and style
 * from ClassOf. Once the dialog exists, FitDialog pairs its children with the same table by
 * position, measures captions through NeededRoom, picks one scale and moves everything to it. Both
 * steps therefore need the same table in the same order.
 */
#include "ui_win/dialog_template_win.h"

#include <commctrl.h>

#include <algorithm>
#include <cstring>

#include "platform/win32_text.h"

namespace orvel::ui::win {
namespace {

bool IsRadio(const DialogTemplate& t, std::size_t i) {
    return i < t.controls.size() && t.controls[i].kind == ControlKind::RadioButton;
}

// Appends to a template under construction, in WORDs, keeping DWORD alignment where the
// format asks for it.
class TemplateWriter {
  public:
    void Word(WORD w) { words_.push_back(w); }
    // Low word first, the order a DWORD has in memory here: 0x00010002 goes out as 0x0002, 0x0001.
    // It does not align by itself.
    void Dword(DWORD d) {
        Word(LOWORD(d));
        Word(HIWORD(d));
    }
    void Short(short s) { Word(static_cast<WORD>(s)); }
    // The terminator is written even for an empty string, which is thus a single zero word.
    void Text(const std::wstring& s) {
        for (wchar_t c : s) {
            Word(static_cast<WORD>(c));
        }
        Word(0);
    }
    // 0xFFFF in place of a string's first character tells the dialog manager that a resource
    // number follows instead of text.
    void Ordinal(WORD id) {
        Word(0xFFFF);
        Word(id);
    }
    void AlignDword() {
        if (words_.size() % 2 != 0) {
            Word(0);
        }
    }
    // Padding first keeps the halving from losing an odd last word: 7 words become 8, then 4
    // DWORDs. Returning DWORDs gives the template the alignment its readers require.
    std::vector<DWORD> Take() {
        AlignDword();
        std::vector<DWORD> out(words_.size() / 2);
        std::memcpy(out.data(), words_.data(), words_.size() * sizeof(WORD));
        return out;
    }

  private:
    std::vector<WORD> words_;
};

}  // namespace

ControlClass ClassOf(const DialogTemplate& t, std::size_t index) {
    const ControlSpec& c = t.controls[index];
    DWORD style = WS_CHILD;
    if (c.visible) {
        style |= WS_VISIBLE;
    }
    if (c.tab_stop) {
        style |= WS_TABSTOP;
    }
    // A run of radio buttons is one group: the arrow keys move within it, and checking one
    // clears the others. The control after the run starts a group of its own.
    const bool starts_radio_run = IsRadio(t, index) && (index == 0 || !IsRadio(t, index - 1));
    const bool ends_radio_run = !IsRadio(t, index) && index > 0 && IsRadio(t, index - 1);
    if (starts_radio_run || ends_radio_run) {
        // For edit, radio, radio, button, the flag goes to the first radio and to the button;
        // without the second flag the button would belong to the radio group.
        style |= WS_GROUP;
    }
    switch (c.kind) {
        case ControlKind::GroupBox:
            return {L"Button", style | BS_GROUPBOX};
        case ControlKind::Label:
            return {L"Static", style | SS_LEFT};
        case ControlKind::Edit:
            return {L"Edit",
                    style | WS_BORDER | ES_LEFT | ES_AUTOHSCROLL | (c.read_only ? ES_READONLY : 0)};
        case ControlKind::PushButton:
            return {L"Button", style | (c.default_button ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON)};
        case ControlKind::RadioButton:
            return {L"Button", style | BS_AUTORADIOBUTTON | (c.left_text ? BS_LEFTTEXT : 0)};
        case ControlKind::ListBox:
            return {L"ListBox", style | WS_BORDER | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT};
        case ControlKind::Progress:
            return {PROGRESS_CLASSW, style | WS_BORDER};
        case ControlKind::Icon:
            return {L"Static", style | SS_ICON};
    }
    return {L"Static", style};
}

DWORD DialogStyle() {
    return DS_MODALFRAME | DS_SHELLFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU;
}

std::wstring CaptionOf(const ControlSpec& c) {
    return ::serial::win32::Widen(c.caption);
}

CaptionNeed NeededRoom(HWND window, const ControlSpec& c) {
    // The result points at c, so the table entry must outlive it.
    CaptionNeed need{0, 0, &c};
    if (!c.visible || c.caption == nullptr || *c.caption == '\0') {
        return need;
    }
    HDC dc = ::GetDC(window);
    HGDIOBJ old =
        ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageW(window, WM_GETFONT, 0, 0)));
    const std::wstring text = CaptionOf(c);
    RECT r{0, 0, 0, 0};
    // Without DT_NOPREFIX: "&" marks the mnemonic and takes no room, "&&" shows one.
    ::DrawTextW(dc, text.c_str(), -1, &r, DT_CALCRECT | DT_SINGLELINE);
    // Read while the control's own font is still selected, since the radio and group margins below
    // depend on its average character width.
    TEXTMETRICW tm{};
    ::GetTextMetricsW(dc, &tm);
    ::SelectObject(dc, old);
    ::ReleaseDC(window, dc);
    const int edge = ::GetSystemMetrics(SM_CXEDGE);
    switch (c.kind) {
        case ControlKind::Label:
            need.width = r.right;
            need.height = r.bottom;
            break;
        case ControlKind::PushButton:
            // The raised frame and the focus rectangle inside it, on either side.
            need.width = r.right + 4 * edge + 4;
            need.height = r.bottom + 2 * edge;
            break;
        case ControlKind::RadioButton:
            // The round button, then a gap the width of a character's half.
            need.width = r.right + ::GetSystemMetrics(SM_CXMENUCHECK) + tm.tmAveCharWidth / 2 + 1;
            need.height = r.bottom;
            break;
        case ControlKind::GroupBox:
            // The title sits on the frame's top edge, indented by about a character.
            need.width = r.right + 2 * tm.tmAveCharWidth;
            break;
        default:
            break;
    }
    return need;
}

std::vector<HWND> ChildrenInOrder(HWND dialog) {
    std::vector<HWND> out;
    for (HWND c = ::GetWindow(dialog, GW_CHILD); c != nullptr; c = ::GetWindow(c, GW_HWNDNEXT)) {
        out.push_back(c);
    }
    return out;
}

DialogUnits FitDialog(HWND dialog, const DialogTemplate& t) {
    // A rectangle of 4 by 8 dialog units maps to exactly one horizontal and one vertical base unit
    // in pixels, so right and bottom are the base units themselves.
    RECT base{0, 0, 4, 8};
    ::MapDialogRect(dialog, &base);
    DialogUnits units{base.right, base.bottom};
    const std::vector<HWND> children = ChildrenInOrder(dialog);
    std::vector<CaptionNeed> needs;
    for (std::size_t i = 0; i < children.size() && i < t.controls.size(); ++i) {
        const CaptionNeed n = NeededRoom(children[i], t.controls[i]);
        // Zero width means there is no caption to fit, so the control has no say in the scale.
        if (n.width > 0) {
            needs.push_back(n);
        }
    }
    units.scale = FittingScale(units, needs);
    // The second pass waits until every caption is measured, because all controls share one scale.
    // SWP_NOZORDER keeps the sibling order on which the pairing by index rests.
    for (std::size_t i = 0; i < children.size() && i < t.controls.size(); ++i) {
        const ControlSpec& c = t.controls[i];
        ::SetWindowPos(children[i], nullptr, units.X(c.x), units.Y(c.y), units.X(c.cx),
                       units.Y(c.cy), SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // The table gives the client area; the call widens it by border and caption, moving left and
    // top below zero, so the outer size is the difference of the edges.
    RECT frame{0, 0, units.X(t.cx), units.Y(t.cy)};
    ::AdjustWindowRectEx(&frame, static_cast<DWORD>(::GetWindowLongPtrW(dialog, GWL_STYLE)), FALSE,
                         static_cast<DWORD>(::GetWindowLongPtrW(dialog, GWL_EXSTYLE)));
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    RECT now{};
    ::GetWindowRect(dialog, &now);
    // An unchanged size leaves the dialog where it already stands.
    if (width == now.right - now.left && height == now.bottom - now.top) {
        return units;
    }
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoW(::MonitorFromWindow(dialog, MONITOR_DEFAULTTONEAREST), &monitor);
    const RECT& work = monitor.rcWork;
    // Half the spare room on each side: a work area 1920 wide and a dialog 400 wide give an offset
    // of 760. A dialog larger than the work area gets 0, not a negative offset, so its top left
    // corner stays visible.
    const int x = static_cast<int>(work.left + std::max(0L, (work.right - work.left - width) / 2));
    const int y = static_cast<int>(work.top + std::max(0L, (work.bottom - work.top - height) / 2));
    ::SetWindowPos(dialog, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    return units;
}

std::vector<DWORD> BuildDialogTemplate(const DialogTemplate& t) {
    TemplateWriter w;
    // DLGTEMPLATEEX
    w.Word(1);       // version
    w.Word(0xFFFF);  // extended template
    w.Dword(0);      // help id
    w.Dword(0);      // extended style
    w.Dword(DialogStyle());
    // The dialog manager reads this many items, so it must match the number the loop below writes.
    w.Word(static_cast<WORD>(t.controls.size()));
    // Position zero, as DS_CENTER places the dialog.
    w.Short(0);
    w.Short(0);
    w.Short(static_cast<short>(t.cx));
    w.Short(static_cast<short>(t.cy));
    w.Word(0);  // no menu
    w.Word(0);  // the dialog class
    w.Text(::serial::win32::Widen(t.caption));
    // The font fields are present because DS_SHELLFONT includes DS_SETFONT; without that style the
    // manager would not expect them and would misread what follows.
    w.Word(static_cast<WORD>(t.font_points));
    w.Word(FW_NORMAL);
    w.Word(MAKEWORD(FALSE, DEFAULT_CHARSET));  // italic, character set
    w.Text(::serial::win32::Widen(t.font_face));
    for (std::size_t i = 0; i < t.controls.size(); ++i) {
        const ControlSpec& c = t.controls[i];
        const ControlClass cls = ClassOf(t, i);
        // DLGITEMTEMPLATEEX, on a DWORD boundary
        w.AlignDword();
        w.Dword(0);  // help id
        w.Dword(c.kind == ControlKind::Edit || c.kind == ControlKind::ListBox ? WS_EX_CLIENTEDGE
                                                                              : 0);
        w.Dword(cls.style);
        w.Short(static_cast<short>(c.x));
        w.Short(static_cast<short>(c.y));
        w.Short(static_cast<short>(c.cx));
        w.Short(static_cast<short>(c.cy));
        w.Dword(static_cast<DWORD>(c.id));  // NO_ID is the platform's -1 of unnamed controls
        w.Text(cls.window_class);
        if (c.kind == ControlKind::Icon) {
            w.Ordinal(static_cast<WORD>(c.id));  // the icon resource of that id
        } else {
            w.Text(CaptionOf(c));
        }
        w.Word(0);  // no creation data
    }
    return w.Take();
}

}  // namespace orvel::ui::win
