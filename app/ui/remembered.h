// remembered.h: what the window keeps between runs: the port that last opened and the last
// folder the operator imported into. On Linux a small text file in the user's configuration
// folder, on Windows values in the user's own registry hive (remembered_posix.cpp,
// remembered_win.cpp). What cannot be read is ignored with a warning: the window then starts
// as it would on a fresh machine.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orvel::ui {

struct Remembered {
    std::string port;           // empty: none kept
    std::string import_folder;  // empty: none kept
};

class IRememberedStore {
  public:
    virtual ~IRememberedStore() = default;
    // What was kept; empty fields for what was not. When a record exists but cannot be used,
    // nothing of it is returned and *warning says why.
    virtual Remembered Load(std::string* warning) = 0;
    // Keeps r; false with the reason in *error when it could not.
    virtual bool Save(const Remembered& r, std::string* error) = 0;
    // Where it is kept, for messages.
    virtual std::string Where() const = 0;
};

// The operator's own store: $XDG_CONFIG_HOME/orvel-updater/window.conf (~/.config when the
// variable is unset) on Linux; HKEY_CURRENT_USER\Software\Orvel\OrvelUpdater on Windows.
std::unique_ptr<IRememberedStore> UserRememberedStore();

// The file at path, its folder made when first saved.
std::unique_ptr<IRememberedStore> FileRememberedStore(const std::string& path);

// The file's text: "name=value" lines, a comment first.
std::string FormatRemembered(const Remembered& r);
// Reads that text; unknown names are skipped (a later version may keep more). False with
// *why for anything else that is not such a line.
bool ParseRemembered(std::string_view text, Remembered* out, std::string* why);

}  // namespace orvel::ui
