// port_completer.h: the serial devices of this machine offered as completions in a line
// edit (the User box of the COM port settings). The list is taken once, when attached; the
// edit keeps accepting any name typed.
#pragma once

#include <string>
#include <vector>

class QLineEdit;

namespace orvel::ui {

// Offers `names` in their order, matching anywhere in a name and ignoring case, so "ftdi" or
// "usb0" finds its device.
void AttachPortCompleter(QLineEdit* edit, const std::vector<std::string>& names);

}  // namespace orvel::ui
