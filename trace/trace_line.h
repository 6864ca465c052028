// trace_line.h: one line of a wire trace (the format is described in serial/wire_trace.h),
// taken apart and checked. Every input is treated as hostile: a line that does not follow the
// format is refused with a reason, never half read. It does not decode what the bytes mean.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::trace {

enum class EventKind { Open, Close, Settings, Purge, Tx, Rx, Lost };

struct Event {
    std::uint64_t time_us = 0;
    EventKind kind = EventKind::Open;
    std::string device;   // as written in the trace (percent-encoded); empty for lost
    std::string details;  // what follows the device: "ok", "failed ...", "115200 8N1 ...", ...
    std::vector<std::uint8_t> bytes;  // tx, rx
    std::uint64_t lost = 0;           // lost
};

enum class LineKind {
    Event,
    Comment,    // starts with '#', or blank
    Malformed,  // *why says what is wrong
};

// Parses one line without its line end. Only printable ASCII passes.
LineKind ParseLine(std::string_view line, Event* event, std::string* why);

// Settings as written by the recorder: "115200 8N1 dtr=0 rts=0".
struct LineSettingsText {
    std::uint32_t baud = 0;
    bool dtr = false;
    bool rts = false;
};
bool ParseSettings(std::string_view details, LineSettingsText* out);

}  // namespace orvel::trace
