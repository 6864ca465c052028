// The access check on Windows: an exclusive open for a moment, as the serial binding opens.
#include <windows.h>

#include <string_view>

#include "platform/win32_text.h"
#include "ports/ports.h"
#include "ports/probe.h"
#include "serial/serial_port.h"

namespace orvel::ports {
namespace detail {
namespace {

// \\.\COMn: a name the serial binding made from a COM port name.
bool IsComPath(std::string_view path) {
    constexpr std::string_view kPrefix = "\\\\.\\COM";
    if (path.size() <= kPrefix.size() || path.substr(0, kPrefix.size()) != kPrefix) {
        return false;
    }
    return path.substr(kPrefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

Probe ProbeDevice(const std::string& device) {
    Probe p;
    const std::string path = serial::SerialPort::DevicePath(device);
    if (path.empty()) {
        p.access = Access::Unavailable;
        p.os_error = ERROR_INVALID_NAME;
        return p;
    }
    // No sharing: a port that another program holds refuses the open, and one that nobody
    // holds is let go at once. SQOS: the device may identify this user, never act as it.
    HANDLE h = CreateFileW(
        serial::win32::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        p.os_error = static_cast<int>(code);
        switch (code) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
                p.access = Access::Missing;
                break;
            case ERROR_SHARING_VIOLATION:
                p.access = Access::Busy;
                break;
            case ERROR_ACCESS_DENIED:
                // Serial drivers refuse a second open of a port with this code.
                p.access = IsComPath(path) ? Access::Busy : Access::NoPermission;
                break;
            default:
                p.access = Access::Unavailable;
                break;
        }
        return p;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    p.is_tty = GetFileType(h) == FILE_TYPE_CHAR && GetCommState(h, &dcb) != FALSE;
    p.access = Access::Ok;
    CloseHandle(h);
    return p;
}

}  // namespace detail

}  // namespace orvel::ports
