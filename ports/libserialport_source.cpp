// The system's list of serial devices, through libserialport.
#include <libserialport.h>

#include "ports/ports.h"

namespace orvel::ports {
namespace {

// libserialport returns null for a text it does not have, and building a std::string from null is
// undefined. The copy also lets the text outlive the port list it came from.
std::string Text(const char* s) {
    return s != nullptr ? std::string(s) : std::string();
}

Transport FromLibrary(enum sp_transport t) {
    switch (t) {
        case SP_TRANSPORT_NATIVE:
            return Transport::Native;
        case SP_TRANSPORT_USB:
            return Transport::Usb;
        case SP_TRANSPORT_BLUETOOTH:
            return Transport::Bluetooth;
    }
    // Reached for a value outside the three known ones, so an unexpected transport does not stop
    // the listing.
    return Transport::Unknown;
}

std::string LastLibraryError(enum sp_return rc) {
    // Only SP_ERR_FAIL means that the operating system reported an error, so only then is its
    // message fetched. This has to run right after the failed call, before another one replaces
    // the system's last error.
    if (rc == SP_ERR_FAIL) {
        char* message = sp_last_error_message();
        std::string text = Text(message);
        // The library allocated the message; text already holds a copy, so it can be released
        // before the return.
        sp_free_error_message(message);
        return text.empty() ? "the system could not be asked" : text;
    }
    return rc == SP_ERR_MEM ? "out of memory" : "libserialport error " + std::to_string(rc);
}

class LibSerialPortSource final : public IPortSource {
  public:
    bool List(std::vector<RawPort>* ports, std::string* error) override {
        ports->clear();
        struct sp_port** list = nullptr;
        const enum sp_return rc = sp_list_ports(&list);
        if (rc != SP_OK) {
            *error = LastLibraryError(rc);
            return false;
        }
        // The array has no count; a null pointer marks its end, so a machine without ports gives
        // an empty list and success.
        for (struct sp_port** p = list; *p != nullptr; ++p) {
            RawPort r;
            r.device = Text(sp_get_port_name(*p));
            // The library lists only devices with a driver behind them; a pseudo-terminal
            // would be no equipment's port even if a later version listed it.
            if (r.device.empty() || r.device.rfind("/dev/pts/", 0) == 0 ||
                r.device == "/dev/ptmx") {
                continue;
            }
            r.description = Text(sp_get_port_description(*p));
            r.transport = FromLibrary(sp_get_port_transport(*p));
            if (r.transport == Transport::Usb) {
                // The ids are passed on only when the call succeeds; otherwise r keeps its -1
                // defaults, which Discover turns into an empty usb_id.
                int vid = -1;
                int pid = -1;
                if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
                    r.usb_vid = vid;
                    r.usb_pid = pid;
                }
                r.manufacturer = Text(sp_get_port_usb_manufacturer(*p));
                r.product = Text(sp_get_port_usb_product(*p));
                r.serial_number = Text(sp_get_port_usb_serial(*p));
            }
            ports->push_back(std::move(r));
        }
        // Frees the array and every port in it, so it must follow the loop. The loop leaves
        // entries out with continue, never with return, so this line is still reached.
        sp_free_port_list(list);
        return true;
    }
};

}  // namespace

std::unique_ptr<IPortSource> SystemPortSource() {
    return std::make_unique<LibSerialPortSource>();
}

}  // namespace orvel::ports
