// The listing: the source's devices, their by-id names, latency timers and access.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "ports/ports.h"
#include "ports/probe.h"

namespace orvel::ports {
namespace fs = std::filesystem;
namespace {

// Resolved target -> by-id link. Dangling links (an adapter being pulled) and anything that
// is not a link are passed over. When two links name one device, the first by name wins, so
// the choice does not depend on directory order.
std::map<fs::path, std::string> ByIdLinks(const std::string& dir) {
    std::map<fs::path, std::string> links;
    if (dir.empty()) {
        return links;
    }
    // The error_code overloads report trouble through ec instead of throwing, so a link that
    // vanishes during the walk costs only its own entry.
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return links;  // no folder: no adapter with a serial number is plugged in
    }
    for (const fs::directory_entry& entry : it) {
        if (!entry.is_symlink(ec)) {
            continue;
        }
        // The key is the real node behind the link, so Discover can match it against a device path
        // resolved the same way. A link whose target is gone fails here and is skipped.
        const fs::path target = fs::canonical(entry.path(), ec);
        if (ec) {
            continue;
        }
        const std::string name = entry.path().string();
        auto [slot, added] = links.emplace(target, name);
        // emplace leaves an existing entry alone and returns it in slot, so the smaller name has
        // to be written over it by hand.
        if (!added && name < slot->second) {
            slot->second = name;
        }
    }
    return links;
}

// Builds the sysfs path from the last part of the device path: /dev/ttyUSB0 reads
// class/tty/ttyUSB0/device/latency_timer under the root. A device without that file gives nullopt,
// which is not an error.
std::optional<int> LatencyTimer(const std::string& sysfs_root, const std::string& device) {
    const std::string tty = fs::path(device).filename().string();
    if (tty.empty() || sysfs_root.empty()) {
        return std::nullopt;
    }
    std::ifstream in(sysfs_root + "/class/tty/" + tty + "/device/latency_timer");
    std::string text;
    if (!in || !std::getline(in, text)) {
        return std::nullopt;
    }
    // from_chars below must consume the whole text, so trailing blanks or a carriage return would
    // otherwise make a good number fail.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    int ms = 0;
    const char* end = text.data() + text.size();
    auto [ptr, err] = std::from_chars(text.data(), end, ms);
    // Accepts only a complete, non-negative number that fits an int: "16" gives 16, while "16ms"
    // stops short of end and gives nullopt.
    if (err != std::errc() || ptr != end || text.empty() || ms < 0) {
        return std::nullopt;
    }
    return ms;
}

// The range check turns the -1 of an unknown id into an empty string and keeps each half to four
// digits, which the buffer size relies on. 1027 and 24577 give "0403:6001".
std::string UsbId(int vid, int pid) {
    if (vid < 0 || pid < 0 || vid > 0xFFFF || pid > 0xFFFF) {
        return {};
    }
    char text[10];  // "vvvv:pppp" and the terminator
    std::snprintf(text, sizeof text, "%04x:%04x", static_cast<unsigned>(vid),
                  static_cast<unsigned>(pid));
    return text;
}

// Orders "ttyS2" before "ttyS10": runs of digits compare by value.
bool NaturalLess(const std::string& a, const std::string& b) {
    // i and j move separately, because equal numbers can have runs of different length, as in "07"
    // and "7".
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (da && db) {
            std::size_t ei = i;
            std::size_t ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) {
                ++ei;
            }
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) {
                ++ej;
            }
            // Leading zeros aside, the longer run is the larger number.
            std::string_view na(a.data() + i, ei - i);
            std::string_view nb(b.data() + j, ej - j);
            // A run of zeros only makes find_first_not_of return npos; min cuts that to the run's
            // length, so zero becomes an empty view and sorts below every other number.
            na.remove_prefix(std::min(na.find_first_not_of('0'), na.size()));
            nb.remove_prefix(std::min(nb.find_first_not_of('0'), nb.size()));
            // Comparing lengths and then digits, without converting, means a run of any length
            // cannot overflow. For "ttyS2" and "ttyS10" the runs are "2" and "10", and 1 < 2 puts
            // ttyS2 first.
            if (na.size() != nb.size()) {
                return na.size() < nb.size();
            }
            if (na != nb) {
                return na < nb;
            }
            // Equal values: both positions jump past their runs and the text after them decides.
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) {
            return a[i] < b[j];
        }
        ++i;
        ++j;
    }
    // At least one name is used up here, so the one with nothing left comes first: "ttyS" before
    // "ttyS1". Names that differ only in leading zeros compare as equivalent.
    return a.size() - i < b.size() - j;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when one is added. The returned literals live as long as the program and must not be freed.
const char* TransportName(Transport t) {
    switch (t) {
        case Transport::Native:
            return "native";
        case Transport::Usb:
            return "usb";
        case Transport::Bluetooth:
            return "bluetooth";
        case Transport::Unknown:
            break;
    }
    return "unknown";
}

const char* AccessName(Access a) {
    switch (a) {
        case Access::Ok:
            return "ok";
        case Access::NoPermission:
            return "no permission";
        case Access::Busy:
            return "busy";
        case Access::Missing:
            return "missing";
        case Access::Unavailable:
            return "unavailable";
        case Access::Unchecked:
            break;
    }
    return "unchecked";
}

bool Discover(IPortSource& source, const DiscoveryOptions& options, std::vector<PortInfo>* ports,
              std::string* error) {
    // Cleared before the source is asked, so a failed call leaves an empty list and not the
    // previous one.
    ports->clear();
    std::vector<RawPort> raw;
    if (!source.List(&raw, error)) {
        return false;
    }
    // The folder is read once for the whole listing, not once per device.
    const std::map<fs::path, std::string> by_id = ByIdLinks(options.by_id_dir);
    for (RawPort& r : raw) {
        PortInfo p;
        // Without links there is nothing to resolve (always so on Windows, where a "COMn"
        // would resolve against the working folder).
        if (!by_id.empty()) {
            std::error_code ec;
            // A device that cannot be resolved is still listed, only without a by-id name.
            const fs::path resolved = fs::canonical(r.device, ec);
            if (!ec) {
                if (auto found = by_id.find(resolved); found != by_id.end()) {
                    p.by_id = found->second;
                }
            }
        }
        // The moves empty r, so the lookup above has to read r.device first, and the calls below
        // use p.device.
        p.device = std::move(r.device);
        p.description = std::move(r.description);
        p.transport = r.transport;
        p.usb_id = UsbId(r.usb_vid, r.usb_pid);
        p.manufacturer = std::move(r.manufacturer);
        p.product = std::move(r.product);
        p.serial_number = std::move(r.serial_number);
        p.latency_timer_ms = LatencyTimer(options.sysfs_root, p.device);
        // When this is off no device is opened and access keeps its default, Unchecked.
        if (options.check_access) {
            p.access = CheckAccess(p.device);
        }
        ports->push_back(std::move(p));
    }
    std::sort(ports->begin(), ports->end(),
              [](const PortInfo& a, const PortInfo& b) { return NaturalLess(a.device, b.device); });
    return true;
}

// Two passes put the by-id names ahead of the paths. A device with a link appears twice, once
// under each name; the order within each group is that of ports.
std::vector<std::string> CompletionNames(const std::vector<PortInfo>& ports) {
    std::vector<std::string> names;
    for (const PortInfo& p : ports) {
        if (!p.by_id.empty()) {
            names.push_back(p.by_id);
        }
    }
    for (const PortInfo& p : ports) {
        names.push_back(p.device);
    }
    return names;
}

Access CheckAccess(const std::string& device, int* os_error) {
    // The probe also finds whether the device is a terminal; that part is dropped here.
    const detail::Probe p = detail::ProbeDevice(device);
    if (os_error != nullptr) {
        *os_error = p.os_error;
    }
    return p.access;
}

}  // namespace orvel::ports
