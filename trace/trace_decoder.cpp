/*
 * Decodes a text trace: lines become events, events are put back in order, and each device's
 * traffic is read by its Base Station or link dialogue. Line and OverlongLine hand events to Hold,
 * which keeps a limited number in a heap; Release passes those that overflow it to Process, and
 * Decode picks the dialogue. Results gather in items_, shared by all devices, and leave through
 * Print. Finish has to be called after the last line, since events are still held until then.
 * DecodeStream does all this for a file.
 */
#include "trace/trace_decoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/file_io.h"
#include "wire/basestation.h"
#include "wire/outstation.h"

namespace orvel::trace {
namespace {

// A chunk line holds four characters per byte; the binding never reads or writes more than
// a device buffer at once, so this is far beyond any real line.
constexpr std::size_t kMaxLineBytes = 8u << 20;
constexpr std::size_t kShownBadChars = 60;

// Enough of a refused line to recognise it, with anything unprintable shown as '?'.
std::string Excerpt(std::string_view line) {
    std::string s;
    for (std::size_t i = 0; i < line.size() && i < kShownBadChars; ++i) {
        const char c = line[i];
        s += c >= 0x20 && c < 0x7f ? c : '?';
    }
    if (line.size() > kShownBadChars) {
        s += "...";
    }
    return s;
}

const char* KindName(EventKind kind) {
    switch (kind) {
        case EventKind::Open:
            return "open";
        case EventKind::Close:
            return "close";
        case EventKind::Settings:
            return "settings";
        case EventKind::Purge:
            return "purge";
        case EventKind::Tx:
            return "tx";
        case EventKind::Rx:
            return "rx";
        case EventKind::Lost:
            break;
    }
    return "lost";
}

// Strips leading spaces only, since Print puts its own space before the text; a text of nothing
// but spaces becomes empty.
std::string Trimmed(const std::string& text) {
    const std::size_t start = text.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : text.substr(start);
}

}  // namespace

// The constructor used decides the form of the output: Print and Process use parts_ when it is
// set, otherwise they build a text line for out_.
TraceDecoder::TraceDecoder(Output out) : out_(std::move(out)) {}

TraceDecoder::TraceDecoder(PartsOutput parts) : parts_(std::move(parts)) {}

// Doesn't flush: events still held are dropped unless Finish ran before.
TraceDecoder::~TraceDecoder() = default;

void TraceDecoder::Line(std::string_view line) {
    // Comments and refused lines count too, so the number reported matches the line's place in the
    // input.
    ++line_number_;
    auto p = std::make_unique<Pending>();
    p->line_number = line_number_;
    const LineKind kind = ParseLine(line, &p->event, &p->why);
    if (kind == LineKind::Comment) {
        return;
    }
    p->malformed = kind == LineKind::Malformed;
    if (p->malformed) {
        p->why += ": " + Excerpt(line);
        // A refused line has no time of its own; it borrows that of the last good line, which
        // keeps it near its neighbours when events are ordered.
        p->time_us = last_time_;
    } else {
        p->time_us = p->event.time_us;
        last_time_ = p->event.time_us;
    }
    Hold(std::move(p));
}

void TraceDecoder::OverlongLine() {
    ++line_number_;
    auto p = std::make_unique<Pending>();
    p->line_number = line_number_;
    p->malformed = true;
    p->why = "longer than " + std::to_string(kMaxLineBytes) + " characters";
    p->time_us = last_time_;
    Hold(std::move(p));
}

// Approximate memory cost of a held event. It is added in Hold and subtracted in Release, so the
// event must not change in between, or held_bytes_ would drift.
std::size_t TraceDecoder::Weight(const Pending& p) {
    return sizeof(Pending) + p.event.bytes.size() + p.event.device.size() + p.event.details.size() +
           p.why.size();
}

void TraceDecoder::Hold(std::unique_ptr<Pending> p) {
    p->seq = seq_++;
    held_bytes_ += Weight(*p);
    held_.push_back(std::move(p));
    // push_heap expects the new element at the back and the others already in heap order under the
    // same Later.
    std::push_heap(held_.begin(), held_.end(), Later{});
    Release(kReorderEvents, kReorderBytes);
}

// Lets events go from the top of the heap until both limits are met. With 0 and 0 it empties the
// heap; a single event heavier than keep_bytes goes out at once.
void TraceDecoder::Release(std::size_t keep_events, std::size_t keep_bytes) {
    while (!held_.empty() && (held_.size() > keep_events || held_bytes_ > keep_bytes)) {
        std::pop_heap(held_.begin(), held_.end(), Later{});
        // pop_heap has moved the top to the back. Ownership is taken before pop_back, so the event
        // outlives its slot while it is processed.
        const std::unique_ptr<Pending> p = std::move(held_.back());
        held_.pop_back();
        held_bytes_ -= Weight(*p);
        Process(*p);
    }
}

void TraceDecoder::Finish() {
    // The held events go first, as they may complete dialogues; what is still unfinished after
    // them is then reported by the resets.
    Release(0, 0);
    for (auto& [name, d] : devices_) {
        ResetDevice(name, d, last_time_);
    }
}

// Seconds since the first time shown, padded to 12 characters: with an origin of 5000000, 6250000
// gives "1.250000" behind four spaces and 4500000 gives "-0.500000" behind three.
std::string TraceDecoder::Time(std::uint64_t t) {
    if (!have_origin_) {
        have_origin_ = true;
        origin_ = t;
    }
    // An event can still come out before the origin. The smaller time is taken from the larger,
    // because an unsigned difference would wrap.
    const bool before = t < origin_;
    const std::uint64_t d = before ? origin_ - t : t - origin_;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%llu.%06llu", before ? "-" : "",
                  static_cast<unsigned long long>(d / 1000000),
                  static_cast<unsigned long long>(d % 1000000));
    std::string s(buf);
    if (s.size() < 12) {
        s.insert(0, 12 - s.size(), ' ');
    }
    return s;
}

void TraceDecoder::Print(std::uint64_t t, const std::string& device, const char* event,
                         const std::string& text) {
    DecodedLine line;
    const std::string shown = Time(t);  // sets the origin at the first line
    line.time_us = t >= origin_ ? static_cast<std::int64_t>(t - origin_)
                                : -static_cast<std::int64_t>(origin_ - t);
    line.device = device;
    line.event = event;
    line.text = text;
    if (parts_) {
        parts_(line);
        return;
    }
    out_(shown + " " + (device.empty() ? "" : device + " ") + event +
         (text.empty() ? "" : " " + text));
}

void TraceDecoder::PrintItems(const std::string& device) {
    for (const Item& item : items_) {
        Print(item.time_us, device, item.dir == Dir::Tx ? "tx" : "rx", item.text);
    }
    // Has to be emptied here, or the next device to print would repeat these items under its own
    // name.
    items_.clear();
}

void TraceDecoder::ResetDevice(const std::string& name, Device& d, std::uint64_t t) {
    // Both dialogues are reset whichever road is in use, and the items are printed at once so that
    // they carry this device's name.
    d.base.Reset(t, &items_);
    d.link.Reset(t, &items_);
    PrintItems(name);
}

void TraceDecoder::Process(const Pending& p) {
    if (p.malformed) {
        ++malformed_;
        // Called even when parts_ is used, because it sets origin_, which the subtraction below
        // relies on.
        const std::string shown = Time(p.time_us);
        if (parts_) {
            DecodedLine line;
            line.time_us = p.time_us >= origin_ ? static_cast<std::int64_t>(p.time_us - origin_)
                                                : -static_cast<std::int64_t>(origin_ - p.time_us);
            line.event = "malformed";
            line.text = p.why;
            line.line_number = p.line_number;
            parts_(line);
            return;
        }
        out_(shown + " line " + std::to_string(p.line_number) + ": not a trace line (" + p.why +
             ")");
        return;
    }
    const Event& e = p.event;
    if (e.kind == EventKind::Lost) {
        // Printed ahead of the resets, so the reports of broken-off dialogues follow their cause.
        Print(e.time_us, "", "lost", std::to_string(e.lost) + " " + e.details);
        // Bytes are missing from every stream: each dialogue starts over.
        for (auto& [name, d] : devices_) {
            ResetDevice(name, d, e.time_us);
        }
        return;
    }
    auto it = devices_.find(e.device);
    if (it == devices_.end()) {
        // Beyond the limit a new device gets no dialogue state and its events are shown raw;
        // devices already known go on being decoded.
        if (devices_.size() >= kMaxDevices) {
            std::string text = e.kind == EventKind::Tx || e.kind == EventKind::Rx
                                   ? "(not decoded: too many devices) "
                                   : "";
            text += e.bytes.empty() ? e.details : Hex(e.bytes.data(), e.bytes.size());
            Print(e.time_us, e.device, KindName(e.kind), text);
            return;
        }
        it = devices_.emplace(e.device, Device{}).first;
    }
    Decode(it->second, e);
}

void TraceDecoder::Decode(Device& d, const Event& e) {
    const std::string& name = e.device;
    switch (e.kind) {
        case EventKind::Open:
        case EventKind::Close:
            // Comes before the event's own line, so leftovers of the previous session are printed
            // ahead of "open" or "close".
            ResetDevice(name, d, e.time_us);
            // A reopened port goes on with the road its last settings chose, until new settings
            // arrive. After a close the road is unknown.
            d.road = e.kind == EventKind::Open ? d.last_road : Road::Unknown;
            Print(e.time_us, name, KindName(e.kind), Trimmed(e.details));
            return;
        case EventKind::Settings: {
            Print(e.time_us, name, "settings", e.details);
            LineSettingsText s;
            // Settings that can't be parsed are shown but leave the road as it was.
            if (!ParseSettings(e.details, &s)) {
                return;
            }
            // The Base Station's direct port runs at its own rate with the modem lines down;
            // the link raises both lines, which power and enable the Out Station.
            Road road = s.dtr && s.rts ? Road::Link : Road::Base;
            // A known rate outranks the modem lines: DIRECT_BAUD means Base even with both lines
            // up. The lines decide only at other rates.
            if (s.baud == orvel::wire::DIRECT_BAUD) {
                road = Road::Base;
            } else if (s.baud == static_cast<std::uint32_t>(orvel::outwire::kOutStationBaud)) {
                road = Road::Link;
            }
            // Settings repeated on the same road must not cut off a dialogue under way, so only a
            // real change resets. Coming from Unknown there is nothing to end.
            if (road != d.road && d.road != Road::Unknown) {
                ResetDevice(name, d, e.time_us);
            }
            d.road = road;
            d.last_road = road;
            return;
        }
        case EventKind::Purge:
            Print(e.time_us, name, "purge", e.details);
            // A purge restarts only the base dialogue; the link's state, including a partial
            // frame, is left as it was. An unknown road is treated as Base.
            if (d.road != Road::Link) {
                d.base.Purge(e.time_us, &items_);
                PrintItems(name);
            }
            return;
        case EventKind::Tx:
        case EventKind::Rx: {
            if (d.road == Road::Unknown) {
                d.road = Road::Base;  // a port reopened without settings: the version read
            }
            const std::uint8_t* p = e.bytes.data();
            const std::size_t n = e.bytes.size();
            const bool tx = e.kind == EventKind::Tx;
            if (d.road == Road::Link) {
                tx ? d.link.Tx(p, n, e.time_us, &items_) : d.link.Rx(p, n, e.time_us, &items_);
            } else {
                tx ? d.base.Tx(p, n, e.time_us, &items_) : d.base.Rx(p, n, e.time_us, &items_);
            }
            PrintItems(name);
            return;
        }
        case EventKind::Lost:
            // Process handles this kind itself, before a device is looked up.
            return;
    }
}

// Returns true only at the end of the input. Both a stop and a read failure return false, but only
// the failure writes *error.
bool DecodeStream(std::FILE* in, TraceDecoder& decoder, std::string* error,
                  const std::atomic<bool>* stop) {
    // Holds the start of a line across reads, since a line can span several buffers.
    std::string line;
    bool overlong = false;
    char buf[1 << 16];
    bool stopped = false;
    for (;;) {
        const std::ptrdiff_t read = ReadSome(in, buf, sizeof buf, stop);
        if (read == kReadStopped) {
            stopped = true;
            break;
        }
        if (read < 0) {
            *error = std::strerror(errno);
            return false;
        }
        if (read == 0) {
            break;
        }
        const auto got = static_cast<std::size_t>(read);
        for (std::size_t i = 0; i < got;) {
            const void* nl = std::memchr(buf + i, '\n', got - i);
            const std::size_t end =
                nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf) : got;
            if (!overlong) {
                // Checked before appending, so the line never grows past the limit. The rest of an
                // overlong line is skipped up to its newline.
                if (line.size() + (end - i) > kMaxLineBytes) {
                    overlong = true;
                    line.clear();
                    // Asks for the memory back, since clear alone may keep the capacity of a line
                    // of several megabytes.
                    line.shrink_to_fit();
                } else {
                    line.append(buf + i, end - i);
                }
            }
            if (nl == nullptr) {
                // The tail without a newline is in line already and is continued by the next read.
                break;
            }
            // An overlong line is passed on once, at its newline, so line numbers stay in step.
            overlong ? decoder.OverlongLine() : decoder.Line(line);
            overlong = false;
            line.clear();
            i = end + 1;
        }
    }
    if (stopped) {
        // What arrived is decoded as a trace that ends there; a line still coming is left out.
        decoder.Finish();
        return false;
    }
    // The input ended inside an overlong line, which has not been counted yet. Input that ends
    // with a newline leaves nothing here and adds no empty line.
    if (overlong) {
        decoder.OverlongLine();
    } else if (!line.empty()) {
        decoder.Line(line);  // the last line, cut short when the trace was
    }
    decoder.Finish();
    return true;
}

}  // namespace orvel::trace
