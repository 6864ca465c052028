/*
 * Keeps the remembered port and import folder as two text values under one registry key of the
 * current user. Load and Save each open the key for themselves and close it before returning, so
 * the store holds no state between calls. Text is narrow in Remembered and wide in the registry;
 * Read and Write convert it on the way.
 */
#include <windows.h>

#include "platform/win32_text.h"
#include "ui/remembered.h"

namespace orvel::ui {
namespace {

constexpr wchar_t kKey[] = L"Software\\Orvel\\OrvelUpdater";

// Two string values under the user's own key.
class RegistryStore final : public IRememberedStore {
  public:
    Remembered Load(std::string* warning) override {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
            return {};  // nothing kept yet
        }
        Remembered r;
        // The && stops at the first value that fails, so the warning names that one. The port may
        // already be filled in by then, which is why a failure returns a fresh empty record and
        // not r.
        const bool ok = Read(key, L"Port", &r.port, warning) &&
                        Read(key, L"ImportFolder", &r.import_folder, warning);
        ::RegCloseKey(key);
        return ok ? r : Remembered{};
    }

    bool Save(const Remembered& r, std::string* error) override {
        HKEY key = nullptr;
        // This opens the key when it exists and creates it otherwise. From here rc carries the
        // first failure past the remaining writes to the single check at the end.
        LONG rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_SET_VALUE, nullptr, &key, nullptr);
        if (rc == ERROR_SUCCESS) {
            rc = Write(key, L"Port", r.port);
        }
        if (rc == ERROR_SUCCESS) {
            rc = Write(key, L"ImportFolder", r.import_folder);
        }
        if (key != nullptr) {
            ::RegCloseKey(key);
        }
        if (rc != ERROR_SUCCESS) {
            *error = ::serial::win32::SystemMessage(static_cast<unsigned long>(rc));
            return false;
        }
        return true;
    }

    std::string Where() const override {
        return "HKEY_CURRENT_USER\\" + ::serial::win32::Narrow(kKey);
    }

  private:
    // A missing value is none kept; one of another type is a record this program did not
    // write.
    bool Read(HKEY key, const wchar_t* name, std::string* out, std::string* warning) const {
        DWORD type = 0;
        DWORD bytes = 0;
        // With no buffer this call only reports the type and size, which are checked before
        // anything is allocated.
        LONG rc = ::RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes);
        if (rc == ERROR_FILE_NOT_FOUND) {
            return true;
        }
        if (rc != ERROR_SUCCESS || type != REG_SZ || bytes > 64 * 1024) {
            *warning = Where() + "\\" + ::serial::win32::Narrow(name) +
                       " is not a text value; the settings were ignored.";
            return false;
        }
        // Registry text may be stored without its terminator, so one extra character is reserved.
        // "COM3" stored with its terminator is 10 bytes and gets 6 characters; the resize below
        // cuts it back to 4.
        std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
        rc = ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                                &bytes);
        if (rc != ERROR_SUCCESS) {
            *warning = Where() + " could not be read; the settings were ignored.";
            return false;
        }
        value.resize(wcsnlen(value.c_str(), value.size()));
        *out = ::serial::win32::Narrow(value);
        return true;
    }

    // The size is in bytes and includes the terminator, as REG_SZ expects: "COM3" is written as 10
    // bytes. An empty value is stored as empty text, which replaces an earlier one and reads back
    // as none kept.
    static LONG Write(HKEY key, const wchar_t* name, const std::string& value) {
        const std::wstring wide = ::serial::win32::Widen(value);
        return ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                                static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
    }
};

}  // namespace

std::unique_ptr<IRememberedStore> UserRememberedStore() {
    return std::make_unique<RegistryStore>();
}

}  // namespace orvel::ui
