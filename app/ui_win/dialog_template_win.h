// dialog_template_win.h: the window logic's dialog tables as in-memory dialog templates, the
// form the dialog manager builds dialogs from, so every control, caption and position comes
// from the one table the other view uses too.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "ui/templates.h"

namespace orvel::ui::win {

// The window class and style the dialog manager gives a control of the table.
struct ControlClass {
    const wchar_t* window_class;
    DWORD style;
};

// Class and style of control `index` of t (its group and tab flags depend on its neighbours).
ControlClass ClassOf(const DialogTemplate& t, std::size_t index);

// The dialog's own style: a modal frame with caption and system menu, in the shell's dialog
// font (DS_SHELLFONT), centred.
DWORD DialogStyle();

// The template of t, DWORD-aligned for DialogBoxIndirectParamW and CreateDialogIndirectParamW.
// Its memory lives as long as the vector.
std::vector<DWORD> BuildDialogTemplate(const DialogTemplate& t);

// The room control `window` of kind c.kind needs to show c's caption whole in its own font,
// with the margins the platform draws around it; 0 x 0 for controls without a caption that
// must fit (edit boxes, lists, the status line while empty, hidden ones).
CaptionNeed NeededRoom(HWND window, const ControlSpec& c);

// The dialog's children in template order (the dialog manager creates them in that order).
std::vector<HWND> ChildrenInOrder(HWND dialog);

// Places the controls of dialog, made from t, at one scale of its own base units: the
// smallest at which every caption fits in the dialog's font; sizes the dialog to match and
// centres it on its monitor's work area when it grew. Returns the units used.
DialogUnits FitDialog(HWND dialog, const DialogTemplate& t);

// The caption as the control shows it: UTF-16, "&&" kept as the platform reads it.
std::wstring CaptionOf(const ControlSpec& c);

}  // namespace orvel::ui::win
