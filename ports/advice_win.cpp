// The advice for a failed open on Windows: no node owner, mode or holder to show, so it goes
// by the fresh look at the port alone.
#include <windows.h>

#include "ports/advice.h"
#include "ports/probe.h"
#include "ports/system_advice.h"
#include "serial/serial_port.h"

namespace orvel::ports::detail {

std::string ProbeAdvice(const std::string& path, const Probe& probe) {
    switch (probe.access) {
        case Access::Missing:
            return path + " does not exist: check Device Manager, under Ports (COM & LPT), for " +
                   "the port of the adapter." + kListHint;
        case Access::NoPermission:
            return path + " is not open to your account: ask the administrator for access.";
        case Access::Busy:
            if (probe.os_error == ERROR_ACCESS_DENIED) {
                // What Windows says for a port in use; it cannot be told from a port closed to
                // this account, so both are named, the likelier first.
                return BusyAdvice(path, {}) + " Close that program and try again; if no " +
                       "program uses the port, ask the administrator for access to it.";
            }
            return BusyAdvice(path, {}) + " Close that program and try again.";
        case Access::Ok:
            return probe.is_tty ? std::string() : path + " is not a serial device." + kListHint;
        case Access::Unavailable:
            switch (probe.os_error) {
                case ERROR_DEVICE_NOT_CONNECTED:
                case ERROR_DEVICE_REMOVED:
                case ERROR_DEV_NOT_EXIST:
                case ERROR_NOT_READY:
                case ERROR_GEN_FAILURE:
                case ERROR_BAD_UNIT:
                    return path + " has no device behind it." + kListHint;
                default:
                    return {};
            }
        case Access::Unchecked:
            break;
    }
    return {};
}

// The port as the operator named it, when the serial binding takes the name: the advice
// speaks of "COM3", not of the device path behind it.
std::string AdvicePath(std::string_view name) {
    return serial::SerialPort::DevicePath(name).empty() ? std::string() : std::string(name);
}

std::string RefusedNameAdvice(std::string_view name) {
    // Callers of WithAdvice have only a code from the link library, or no text of the
    // binding's: a name it refuses is said here.
    return serial::SerialPort::DevicePath(name).empty() ? serial::SerialPort::RefusedNameText(name)
                                                        : std::string();
}

}  // namespace orvel::ports::detail
