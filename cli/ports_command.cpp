/*
 * Lists the machine's serial devices, one tab-separated line each or, with --json, as the "ports"
 * array of the document. The shorter RunPorts passes the system's source and default options to
 * the other, which runs the discovery, formats each device with Line or Json and ends through a
 * Report. No device is printed before the discovery is over, so a failure or a stop during it
 * leaves no partial list.
 */
#include "cli/ports_command.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/report.h"

namespace orvel::cli {
namespace {

constexpr const char* kNoDevices = "No serial devices found.";
constexpr const char* kNotKnown = "-";

// A field of a tab-separated line: "-" when unknown, and no tab or line end from a USB
// string descriptor may split the line.
std::string Field(const std::string& text) {
    if (text.empty()) {
        return kNotKnown;
    }
    std::string out = text;
    for (char& c : out) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
        // and be blanked as a control character.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = ' ';
        }
    }
    return out;
}

// The order of the fields is the column order scripts rely on. The description is given only by
// Json.
std::string Line(const ports::PortInfo& p) {
    const std::string latency =
        p.latency_timer_ms ? std::to_string(*p.latency_timer_ms) : std::string(kNotKnown);
    const std::vector<std::string> fields = {Field(p.device),
                                             Field(p.by_id),
                                             ports::TransportName(p.transport),
                                             Field(p.usb_id),
                                             Field(p.manufacturer),
                                             Field(p.product),
                                             Field(p.serial_number),
                                             latency,
                                             ports::AccessName(p.access)};
    std::string line;
    for (const std::string& f : fields) {
        // Empty only before the first field, since Field turns an empty device name into "-".
        if (!line.empty()) {
            line += '\t';
        }
        line += f;
    }
    return line;
}

// Unknown is null, not an empty string, so a script can tell "none" from "blank".
nlohmann::ordered_json TextOrNull(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

// The texts go in unfiltered, unlike in Line: JSON escapes tabs and line ends itself.
nlohmann::ordered_json Json(const ports::PortInfo& p) {
    return {
        {"device", p.device},
        {"by_id", TextOrNull(p.by_id)},
        {"description", TextOrNull(p.description)},
        {"transport", ports::TransportName(p.transport)},
        {"usb_id", TextOrNull(p.usb_id)},
        {"manufacturer", TextOrNull(p.manufacturer)},
        {"product", TextOrNull(p.product)},
        {"serial_number", TextOrNull(p.serial_number)},
        {"latency_timer_ms", p.latency_timer_ms ? nlohmann::ordered_json(*p.latency_timer_ms)
                                                : nlohmann::ordered_json(nullptr)},
        {"access", ports::AccessName(p.access)},
    };
}

}  // namespace

int RunPorts(const Args& args, const Io& io) {
    return RunPorts(args, io, *ports::SystemPortSource(), ports::DiscoveryOptions{});
}

int RunPorts(const Args&, const Io& io, ports::IPortSource& source,
             const ports::DiscoveryOptions& options) {
    Report report(io, Command::Ports);
    std::vector<ports::PortInfo> found;
    std::string error;
    if (!ports::Discover(source, options, &found, &error)) {
        report.Failure("orvel-cli: the serial devices cannot be listed: " + error);
        // No cause is given, so the status is kExitFailed unless a signal was recorded.
        return report.End(false);
    }
    // Devices already found are dropped on a stop; the document still gets "ports", as an empty
    // array.
    if (report.StopRequested()) {
        report.doc()["ports"] = nlohmann::ordered_json::array();
        return report.Stopped("orvel-cli: stopped while the serial devices were being looked at.");
    }
    auto list = nlohmann::ordered_json::array();
    for (const ports::PortInfo& p : found) {
        if (report.json()) {
            list.push_back(Json(p));
        } else {
            Print(io.out, Line(p));
        }
    }
    report.doc()["ports"] = std::move(list);
    // Finding nothing is a success: the text goes to stdout, or into "messages" beside an empty
    // "ports".
    if (found.empty()) {
        report.Success(kNoDevices);
    }
    return report.End(true);
}

}  // namespace orvel::cli
