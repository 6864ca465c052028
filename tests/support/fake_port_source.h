// fake_port_source.h: a system port list of the test's own making, and a listed port in one
// call. Header only, free of any one system's calls.
#pragma once

#include <string>
#include <vector>

#include "ports/ports.h"

namespace portstest {

class FakeSource final : public orvel::ports::IPortSource {
  public:
    bool List(std::vector<orvel::ports::RawPort>* ports, std::string* error) override {
        if (!failure.empty()) {
            *error = failure;
            return false;
        }
        *ports = list;
        return true;
    }
    std::vector<orvel::ports::RawPort> list;
    std::string failure;  // non-empty: List fails with it
};

// A port as the system lists it; its description is the product, or the device without one.
inline orvel::ports::RawPort Raw(const std::string& device,
                                 orvel::ports::Transport t = orvel::ports::Transport::Unknown,
                                 int vid = -1, int pid = -1, const std::string& manufacturer = "",
                                 const std::string& product = "", const std::string& serial = "") {
    orvel::ports::RawPort r;
    r.device = device;
    r.description = product.empty() ? device : product;
    r.transport = t;
    r.usb_vid = vid;
    r.usb_pid = pid;
    r.manufacturer = manufacturer;
    r.product = product;
    r.serial_number = serial;
    return r;
}

}  // namespace portstest
