// The system's list of serial devices on Windows: the COM ports of the device map, with what
// the Ports device class says of each (description, USB identity, bus).
#include <windows.h>
// windows.h first: the SetupAPI header builds on its types.
#include <setupapi.h>

#include <cstdlib>
#include <cwctype>
#include <iterator>
#include <map>
#include <string_view>

#include "platform/win32_text.h"
#include "ports/ports.h"
#include "serial/serial_port.h"

namespace orvel::ports {
namespace {

using serial::win32::Narrow;

// The Ports (COM & LPT) device class, {4d36e978-e325-11ce-bfc1-08002be10318}; kept here so no
// GUID library has to be linked for it.
constexpr GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

constexpr wchar_t kDeviceMapKey[] = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";

// "COMn" as the operator types it, for a name the serial binding maps to \\.\COMn; empty for
// anything else (LPT1, a driver's private name).
std::string ComName(const std::wstring& port_name) {
    const std::string device = serial::SerialPort::DevicePath(Narrow(port_name));
    constexpr std::string_view kPrefix = "\\\\.\\COM";
    if (device.size() <= kPrefix.size() || device.compare(0, kPrefix.size(), kPrefix) != 0 ||
        device.find_first_not_of("0123456789", kPrefix.size()) != std::string::npos) {
        return {};
    }
    return device.substr(4);  // the name after the device prefix
}

// A REG_SZ value's text without the terminators the data may or may not carry.
std::wstring RegistryText(const wchar_t* data, DWORD bytes) {
    std::wstring text(data, bytes / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') {
        text.pop_back();
    }
    return text;
}

// The COM ports the serial drivers have registered: value data "COMn" under SERIALCOMM. The
// key is absent while no serial driver has started.
bool DeviceMapPorts(std::map<std::string, RawPort>* ports, std::string* error) {
    HKEY key = nullptr;
    const LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDeviceMapKey, 0, KEY_QUERY_VALUE, &key);
    if (rc == ERROR_FILE_NOT_FOUND) {
        return true;
    }
    if (rc != ERROR_SUCCESS) {
        *error = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM: " +
                 serial::win32::SystemMessage(static_cast<unsigned long>(rc));
        return false;
    }
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        DWORD name_size = static_cast<DWORD>(std::size(name));
        wchar_t data[256];
        DWORD data_size = sizeof data;
        DWORD type = 0;
        const LONG e = RegEnumValueW(key, index, name, &name_size, nullptr, &type,
                                     reinterpret_cast<BYTE*>(data), &data_size);
        if (e == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (e != ERROR_SUCCESS || type != REG_SZ) {
            continue;  // a value too long for any COM name, or not text
        }
        const std::string device = ComName(RegistryText(data, data_size));
        if (device.empty()) {
            continue;
        }
        RawPort& port = (*ports)[device];
        port.device = device;
        if (port.description.empty()) {
            port.description = device;
        }
    }
    RegCloseKey(key);
    return true;
}

// One text property of a device; empty when it has none.
std::wstring DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD property) {
    DWORD type = 0;
    DWORD size = 0;
    SetupDiGetDeviceRegistryPropertyW(set, info, property, &type, nullptr, 0, &size);
    if (size == 0 || (type != REG_SZ && type != REG_MULTI_SZ)) {
        return {};
    }
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (!SetupDiGetDeviceRegistryPropertyW(set, info, property, &type,
                                           reinterpret_cast<BYTE*>(buffer.data()), size, &size)) {
        return {};
    }
    // A multi-string keeps its inner terminators; its end is the double one.
    buffer.resize(size / sizeof(wchar_t));
    while (!buffer.empty() && buffer.back() == L'\0') {
        buffer.pop_back();
    }
    return buffer;
}

// The "PortName" the port's driver keeps in the device's own key.
std::wstring PortName(HDEVINFO set, SP_DEVINFO_DATA* info) {
    HKEY key = SetupDiOpenDevRegKey(set, info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == static_cast<HKEY>(INVALID_HANDLE_VALUE)) {
        return {};
    }
    wchar_t data[256];
    DWORD size = sizeof data;
    DWORD type = 0;
    std::wstring name;
    if (RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(data), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
        name = RegistryText(data, size);
    }
    RegCloseKey(key);
    return name;
}

std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towupper(c));
    }
    return text;
}

// Four hex digits after `tag` ("VID_", "PID_") in a hardware id; -1 when there are none.
int HexField(const std::wstring& id, std::wstring_view tag) {
    const std::size_t at = id.find(tag);
    if (at == std::wstring::npos || id.size() < at + tag.size() + 4) {
        return -1;
    }
    int value = 0;
    for (std::size_t i = at + tag.size(); i < at + tag.size() + 4; ++i) {
        const wchar_t c = id[i];
        int digit = -1;
        if (c >= L'0' && c <= L'9') {
            digit = c - L'0';
        } else if (c >= L'A' && c <= L'F') {
            digit = c - L'A' + 10;
        }
        if (digit < 0) {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

// The bus and the USB identity from the hardware ids: USB\VID_0403&PID_6001, and the same
// pair in the ids of USB serial drivers with a bus of their own (FTDIBUS\VID_0403+PID_6001).
void Identity(const std::wstring& hardware_ids, RawPort* port) {
    std::size_t start = 0;
    while (start < hardware_ids.size()) {
        std::size_t end = hardware_ids.find(L'\0', start);
        if (end == std::wstring::npos) {
            end = hardware_ids.size();
        }
        const std::wstring id = Upper(hardware_ids.substr(start, end - start));
        start = end + 1;
        const int vid = HexField(id, L"VID_");
        const int pid = HexField(id, L"PID_");
        if (vid >= 0 && pid >= 0) {
            port->transport = Transport::Usb;
            port->usb_vid = vid;
            port->usb_pid = pid;
            return;
        }
        if (id.rfind(L"BTHENUM\\", 0) == 0) {
            port->transport = Transport::Bluetooth;
            return;
        }
        if (id.rfind(L"ACPI\\", 0) == 0 || id.rfind(L"*PNP05", 0) == 0) {
            port->transport = Transport::Native;  // an on-board UART
        }
    }
}

// The serial number a USB device reports is the last part of its instance id
// (USB\VID_0403&PID_6001\A10K1ABC); the system makes one up, with '&' in it, when it has none.
std::string SerialNumber(HDEVINFO set, SP_DEVINFO_DATA* info) {
    wchar_t id[512];
    if (!SetupDiGetDeviceInstanceIdW(set, info, id, static_cast<DWORD>(std::size(id)), nullptr)) {
        return {};
    }
    const std::wstring_view text(id);
    if (text.rfind(L"USB\\", 0) != 0) {
        return {};
    }
    const std::wstring_view last = text.substr(text.rfind(L'\\') + 1);
    if (last.empty() || last.find(L'&') != std::wstring_view::npos) {
        return {};
    }
    return Narrow(last);
}

// What the Ports device class knows of the present devices with a COM port name. A port that
// the class has and the device map lacks (its driver has not started) is listed as well: its
// access column then tells why it cannot be used.
void ClassPorts(std::map<std::string, RawPort>* ports) {
    HDEVINFO set = SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return;  // the device map's list stands alone
    }
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &info); ++index) {
        const std::string device = ComName(PortName(set, &info));
        if (device.empty()) {
            continue;  // LPT ports, and ports under a driver's private name
        }
        RawPort& port = (*ports)[device];
        port.device = device;
        std::wstring description = DeviceProperty(set, &info, SPDRP_FRIENDLYNAME);
        if (description.empty()) {
            description = DeviceProperty(set, &info, SPDRP_DEVICEDESC);
        }
        if (!description.empty()) {
            port.description = Narrow(description);
        }
        Identity(DeviceProperty(set, &info, SPDRP_HARDWAREID), &port);
        if (port.transport == Transport::Usb) {
            port.manufacturer = Narrow(DeviceProperty(set, &info, SPDRP_MFG));
            port.product = Narrow(DeviceProperty(set, &info, SPDRP_DEVICEDESC));
            port.serial_number = SerialNumber(set, &info);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
}

class WindowsPortSource final : public IPortSource {
  public:
    bool List(std::vector<RawPort>* ports, std::string* error) override {
        ports->clear();
        std::map<std::string, RawPort> found;
        if (!DeviceMapPorts(&found, error)) {
            return false;
        }
        ClassPorts(&found);
        for (auto& [device, port] : found) {
            ports->push_back(std::move(port));
        }
        return true;
    }
};

}  // namespace

std::unique_ptr<IPortSource> SystemPortSource() {
    return std::make_unique<WindowsPortSource>();
}

}  // namespace orvel::ports
