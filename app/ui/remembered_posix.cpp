#include <cstdlib>

#include "platform/file_io.h"
#include "ui/remembered.h"

namespace orvel::ui {

std::unique_ptr<IRememberedStore> UserRememberedStore() {
    // The XDG base directory rule: $XDG_CONFIG_HOME when it is an absolute path, else
    // ~/.config.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string folder;
    if (xdg != nullptr && IsAbsolutePath(xdg)) {
        folder = xdg;
    } else {
        const std::string home = HomeFolder();
        if (home.empty()) {
            return nullptr;
        }
        folder = FolderPrefix(home) + ".config";
    }
    return FileRememberedStore(FolderPrefix(folder) + "orvel-updater/window.conf");
}

}  // namespace orvel::ui
