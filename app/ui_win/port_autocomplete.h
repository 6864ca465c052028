// port_autocomplete.h: the serial ports of this machine offered as suggestions in an edit
// box (the User box of the COM port settings), by the shell's own auto-complete. The list is
// taken once, when attached; the box keeps accepting any name typed.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

struct IAutoComplete2;

namespace orvel::ui::win {

class PortAutoComplete {
  public:
    PortAutoComplete() = default;
    ~PortAutoComplete();
    PortAutoComplete(const PortAutoComplete&) = delete;
    PortAutoComplete& operator=(const PortAutoComplete&) = delete;

    // Suggests names in edit as the operator types, and all of them on the down arrow. False
    // when the system offers no auto-complete; the box works as a plain edit then.
    bool Attach(HWND edit, const std::vector<std::string>& names);

  private:
    IAutoComplete2* complete_ = nullptr;
};

}  // namespace orvel::ui::win
