// dialog_controls.h: the controls of a dialog window, by id, for the window logic, and the
// text conversions at the window system's boundary.
#pragma once

#include <windows.h>

#include <string>

#include "ui/window_ops.h"

namespace orvel::ui::win {

class DialogControls : public IControls {
  public:
    explicit DialogControls(HWND dialog = nullptr) : dialog_(dialog) {}
    void Attach(HWND dialog) { dialog_ = dialog; }
    HWND dialog() const { return dialog_; }
    HWND Control(int id) const { return ::GetDlgItem(dialog_, id); }

    void EnableControl(int id, bool enable) override;
    bool IsControlEnabled(int id) override;
    void SetControlText(int id, const std::string& text) override;
    std::string GetControlText(int id) override;
    void SetCheck(int id, bool checked) override;
    bool GetCheck(int id) override;

  private:
    HWND dialog_;
};

// A window's text as UTF-8.
std::string WindowText(HWND window);
// Line ends as edit controls and message boxes show them: "\r\n".
std::wstring WithCrLf(const std::string& utf8);

}  // namespace orvel::ui::win
