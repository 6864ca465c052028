// trace_decoder.h: turns a wire trace (serial/wire_trace.h) into a listing an engineer can
// read: each device's events in time order, its tx and rx streams put back together across
// chunks and decoded as the Base Station dialogue or as link frames (the Out Station road),
// whichever the device's line settings say it carried. Any input is taken as hostile: bad
// lines are reported and skipped, memory stays bounded, and it always comes to an end.
// It only reads and prints; it opens no device.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "trace/base_dialogue.h"
#include "trace/link_dialogue.h"
#include "trace/trace_line.h"

namespace orvel::trace {

// One line of the listing in its parts, for a reader that wants them apart (orvel-cli
// decode-trace --json).
struct DecodedLine {
    std::int64_t time_us = 0;  // from the first line listed; negative for an earlier one
    std::string device;        // as written in the trace; empty for "lost" and "malformed"
    // open, close, settings, purge, tx, rx (raw or decoded), lost (events the recorder
    // dropped), malformed (a line that is no trace line)
    std::string event;
    std::string text;             // what the listing shows after the event's name
    std::size_t line_number = 0;  // of a malformed line, counting from 1; 0 for the others
};

class TraceDecoder {
  public:
    using Output = std::function<void(const std::string& line)>;
    using PartsOutput = std::function<void(const DecodedLine& line)>;
    explicit TraceDecoder(Output out);
    // The same listing, each line in its parts.
    explicit TraceDecoder(PartsOutput parts);
    ~TraceDecoder();

    // One line of the trace without its line end, in file order.
    void Line(std::string_view line);
    // A line too long to keep: reported, not decoded.
    void OverlongLine();
    // The end of the trace: everything held back is decoded, and whatever is left
    // incomplete in a stream is reported.
    void Finish();

    std::size_t malformed_lines() const { return malformed_; }

    // Lines of two recorders (the program's and the link library's) are appended to one
    // file in batches, so neighbouring lines may be out of time order. Up to this many
    // events are held back and put in order before they are decoded.
    static constexpr std::size_t kReorderEvents = 200000;
    static constexpr std::size_t kReorderBytes = 64u << 20;
    // Devices decoded at once; the events of any more are shown undecoded.
    static constexpr std::size_t kMaxDevices = 64;

  private:
    enum class Road { Unknown, Base, Link };
    struct Device {
        Road road = Road::Unknown;
        Road last_road = Road::Unknown;  // what the device carried in its last session
        BaseDialogue base;
        LinkDialogue link;
    };
    struct Pending {
        std::uint64_t time_us;
        std::uint64_t seq;
        std::size_t line_number;
        bool malformed;
        std::string why;
        Event event;
    };
    // Orders the held events as a min-heap: earliest time first, file order among equals.
    struct Later {
        bool operator()(const std::unique_ptr<Pending>& a,
                        const std::unique_ptr<Pending>& b) const {
            return a->time_us != b->time_us ? a->time_us > b->time_us : a->seq > b->seq;
        }
    };
    static std::size_t Weight(const Pending& p);

    void Hold(std::unique_ptr<Pending> p);
    void Release(std::size_t keep_events, std::size_t keep_bytes);
    void Process(const Pending& p);
    void Decode(Device& d, const Event& e);
    void ResetDevice(const std::string& name, Device& d, std::uint64_t t);
    void Print(std::uint64_t t, const std::string& device, const char* event,
               const std::string& text);
    void PrintItems(const std::string& device);
    std::string Time(std::uint64_t t);

    Output out_;
    PartsOutput parts_;
    std::vector<std::unique_ptr<Pending>> held_;  // a heap by Later
    std::size_t held_bytes_ = 0;
    std::uint64_t seq_ = 0;
    std::size_t line_number_ = 0;
    std::uint64_t last_time_ = 0;  // of the last good line, for placing a bad one
    bool have_origin_ = false;
    std::uint64_t origin_ = 0;
    std::size_t malformed_ = 0;
    std::map<std::string, Device> devices_;
    Items items_;
};

// Reads the trace from `in` line by line (a line is kept up to a few MiB; longer ones are
// reported) into the decoder, then finishes it. False with *error when reading fails. Once
// *stop is set (when given), the reading ends, also while it waits for more: what arrived is
// decoded as a trace that ends there, a line still coming left out; false, *error empty.
bool DecodeStream(std::FILE* in, TraceDecoder& decoder, std::string* error,
                  const std::atomic<bool>* stop = nullptr);

}  // namespace orvel::trace
