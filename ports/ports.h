// ports.h: the serial devices of this machine, as the operator needs to know them to pick
// one: device path, stable by-id name, transport, USB identity, latency timer, and whether
// this account can open the device now. It only looks; opening a port for use is the
// serial binding's work, and the advice for a failed open is in advice.h.
//
// The system's list comes through IPortSource (SystemPortSource(): libserialport on POSIX, the
// device map and the Ports device class on Windows); the by-id folder and the sysfs root are
// options, so a test can hand in a tree of its own. Windows has neither: there, a device is
// named "COMn" as the operator types it and has no by-id name or latency timer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvel::ports {

enum class Transport {
    Unknown,    // the system did not say
    Native,     // an on-board UART, or any device that is neither of the two below
    Usb,        // a USB serial adapter or a USB CDC device
    Bluetooth,  // an RFCOMM channel
};

enum class Access {
    Ok,            // opens for reading and writing, and nobody holds it
    NoPermission,  // the device refuses this account (EACCES or EPERM)
    Busy,          // another program holds it: its exclusive mode, its lock, or EBUSY
    Missing,       // no such device (an adapter pulled after the system listed it)
    Unavailable,   // any other failure to open, such as a UART without hardware behind it
    Unchecked,     // not looked at: DiscoveryOptions::check_access was off
};

// The words for the codes above, as orvel-cli prints them: "unknown", "native", "usb",
// "bluetooth"; "ok", "no permission", "busy", "missing", "unavailable", "unchecked".
const char* TransportName(Transport t);
const char* AccessName(Access a);

// One device as the system lists it, before this module adds what it finds itself.
struct RawPort {
    std::string device;  // /dev/ttyUSB0
    std::string description;
    Transport transport = Transport::Unknown;
    int usb_vid = -1;  // -1: not known
    int usb_pid = -1;
    std::string manufacturer;  // USB string descriptors; empty when the device has none
    std::string product;
    std::string serial_number;
};

class IPortSource {
  public:
    virtual ~IPortSource() = default;
    // Every serial device the system knows of. False, with *error saying why, when the system
    // could not be asked at all; an empty list is not a failure.
    virtual bool List(std::vector<RawPort>* ports, std::string* error) = 0;
};

// libserialport's list. It leaves out pseudo-terminals, which are no equipment's port. On
// Windows: the COM ports of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM and of the Ports device class,
// with the class's description and USB identity.
std::unique_ptr<IPortSource> SystemPortSource();

struct PortInfo {
    std::string device;
    std::string by_id;  // the /dev/serial/by-id link to the device; empty when none
    std::string description;
    Transport transport = Transport::Unknown;
    std::string usb_id;  // vendor:product as four hex digits each, "0403:6001"; empty: unknown
    std::string manufacturer;
    std::string product;
    std::string serial_number;
    std::optional<int> latency_timer_ms;  // a USB adapter's, where sysfs has it
    Access access = Access::Unchecked;
};

struct DiscoveryOptions {
#ifndef _WIN32
    std::string by_id_dir = "/dev/serial/by-id";
    // latency_timer is read from <sysfs_root>/class/tty/<tty name>/device/latency_timer.
    std::string sysfs_root = "/sys";
#else
    std::string by_id_dir;   // empty: not looked for
    std::string sysfs_root;  // empty: not looked for
#endif
    // Opens each device briefly to fill PortInfo::access (see CheckAccess). Completions do
    // without it.
    bool check_access = true;
};

// The devices of the source with what the by-id folder and sysfs add, ordered by device
// path with numbers in numeric order (ttyS2 before ttyS10). False when the source fails.
bool Discover(IPortSource& source, const DiscoveryOptions& options, std::vector<PortInfo>* ports,
              std::string* error);

// Whether this account can open the device now. It opens without becoming the controlling
// terminal and without waiting for carrier, asks for the lock the serial binding takes and
// lets go at once, so a program that holds the device is not disturbed. os_error, when not
// null, receives the errno of a failed open (0 otherwise). On Windows, device is a COM port
// name or \\.\NAME (mapped as SerialPort::DevicePath maps it), opened exclusively for a
// moment; os_error receives GetLastError(). A sharing violation is Busy, and so is "access
// denied" on a COM port: serial drivers refuse a second open that way, so a port held by
// another program cannot be told from one closed to this account, and the held port is by
// far the likelier; on any other device it is NoPermission.
Access CheckAccess(const std::string& device, int* os_error = nullptr);

// What the COM port settings dialog offers as the operator types: every by-id name first,
// then every device path.
std::vector<std::string> CompletionNames(const std::vector<PortInfo>& ports);

}  // namespace orvel::ports
