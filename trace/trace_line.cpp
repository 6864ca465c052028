/*
 * Takes one line of text apart into an Event, or says why it is refused. ParseLine drops a
 * trailing '\r', sets comments aside and refuses unprintable characters, then cuts fields off the
 * front of a shrinking view and checks what is left according to the event's name. Chunks of bytes
 * go through ParseBytes, which holds the count, the hex and the text column to one exact length.
 * ParseSettings is a separate second step over the details text. Nothing is kept between calls.
 */
#include "trace/trace_line.h"

#include <charconv>

namespace orvel::trace {
namespace {

// Splits off the next field up to a single space; false when there is none.
bool NextField(std::string_view* rest, std::string_view* field) {
    if (rest->empty()) {
        return false;
    }
    // With no space left the field is the whole rest. Two spaces in a row give an empty field,
    // which counts as none, though the rest has already moved on.
    const std::size_t space = rest->find(' ');
    *field = rest->substr(0, space);
    *rest = space == std::string_view::npos ? std::string_view() : rest->substr(space + 1);
    return !field->empty();
}

bool Decimal(std::string_view text, std::uint64_t* value) {
    // 20 digits is the length of the largest 64-bit value; a 20-digit number above it is caught by
    // from_chars as out of range.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && ptr == text.data() + text.size();
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "COUNT HEX... |TEXT|": exactly COUNT bytes, and a text column of COUNT characters.
bool ParseBytes(std::string_view rest, std::vector<std::uint8_t>* bytes, std::string* why) {
    std::string_view count_text;
    std::uint64_t count = 0;
    if (!NextField(&rest, &count_text) || !Decimal(count_text, &count) || count == 0) {
        *why = "no byte count";
        return false;
    }
    // Each byte takes three characters of hex and one of text, plus the two bars.
    if (count > rest.size() / 4 + 1 || rest.size() != 4 * count + 2) {
        *why = "the line does not hold " + std::string(count_text) + " bytes";
        return false;
    }
    // The count is bounded by the line's own length here, so it can't force a huge allocation. "2
    // 41 0a |A.|" leaves 10 characters after the count, 4 * 2 + 2. The division is tested first
    // because 4 * count can wrap: a count of 2^62 would otherwise match a bare "||".
    bytes->resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const int hi = HexDigit(rest[3 * i]);
        const int lo = HexDigit(rest[3 * i + 1]);
        if (hi < 0 || lo < 0 || rest[3 * i + 2] != ' ') {
            *why = "bad hex at byte " + std::to_string(i);
            return false;
        }
        (*bytes)[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    // Exactly count + 2 characters remain, so front and back exist and differ. What stands between
    // the bars is not compared with the hex.
    const std::string_view text = rest.substr(3 * count);
    if (text.front() != '|' || text.back() != '|') {
        *why = "no text column";
        return false;
    }
    return true;
}

}  // namespace

// The event is meaningful only when the result is Event: a comment leaves it untouched, and a
// malformed line may leave it partly filled.
LineKind ParseLine(std::string_view line, Event* event, std::string* why) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') {
        return LineKind::Comment;
    }
    // The recorder writes nothing else; whatever else a line holds never reaches the
    // listing (a terminal would act on escape sequences).
    for (char c : line) {
        // Bytes from 0x80 up fail either way: as negative values where char is signed, as large
        // ones where it is not. Tabs are refused too.
        if (c < 0x20 || c >= 0x7f) {
            *why = "not printable ASCII";
            return LineKind::Malformed;
        }
    }
    *event = Event{};
    std::string_view rest = line;
    std::string_view time_text;
    std::string_view name;
    if (!NextField(&rest, &time_text) || !Decimal(time_text, &event->time_us)) {
        *why = "no time";
        return LineKind::Malformed;
    }
    if (!NextField(&rest, &name)) {
        *why = "no event";
        return LineKind::Malformed;
    }
    // A lost line names no device, so it must be handled before the device field is read.
    if (name == "lost") {
        std::string_view count;
        if (!NextField(&rest, &count) || !Decimal(count, &event->lost)) {
            *why = "no lost count";
            return LineKind::Malformed;
        }
        event->kind = EventKind::Lost;
        event->details = std::string(rest);
        return LineKind::Event;
    }
    struct Name {
        std::string_view text;
        EventKind kind;
    };
    static constexpr Name kNames[] = {
        {"open", EventKind::Open},   {"close", EventKind::Close}, {"settings", EventKind::Settings},
        {"purge", EventKind::Purge}, {"tx", EventKind::Tx},       {"rx", EventKind::Rx},
    };
    const Name* found = nullptr;
    for (const Name& n : kNames) {
        if (n.text == name) {
            found = &n;
        }
    }
    if (found == nullptr) {
        *why = "unknown event";
        return LineKind::Malformed;
    }
    event->kind = found->kind;
    std::string_view device;
    if (!NextField(&rest, &device)) {
        *why = "no device";
        return LineKind::Malformed;
    }
    event->device = std::string(device);
    switch (event->kind) {
        case EventKind::Tx:
        case EventKind::Rx:
            if (!ParseBytes(rest, &event->bytes, why)) {
                return LineKind::Malformed;
            }
            return LineKind::Event;
        case EventKind::Close:
            if (!rest.empty()) {
                *why = "text after close";
                return LineKind::Malformed;
            }
            return LineKind::Event;
        case EventKind::Open:
            if (rest != "ok" && rest.substr(0, 7) != "failed ") {
                *why = "open is neither ok nor failed";
                return LineKind::Malformed;
            }
            break;
        // Settings and purge come here; their details need only be non-empty at this point.
        default:
            if (rest.empty()) {
                *why = "no details";
                return LineKind::Malformed;
            }
            break;
    }
    event->details = std::string(rest);
    return LineKind::Event;
}

// Writes *out only once every check has passed. The frame field must be present but its content is
// not checked, and text after rts is ignored.
bool ParseSettings(std::string_view details, LineSettingsText* out) {
    std::string_view baud;
    std::string_view frame;
    std::string_view dtr;
    std::string_view rts;
    std::uint64_t b = 0;
    if (!NextField(&details, &baud) || !NextField(&details, &frame) || !NextField(&details, &dtr) ||
        !NextField(&details, &rts) || !Decimal(baud, &b) || b > 0xFFFFFFFFu) {
        return false;
    }
    if ((dtr != "dtr=0" && dtr != "dtr=1") || (rts != "rts=0" && rts != "rts=1")) {
        return false;
    }
    out->baud = static_cast<std::uint32_t>(b);
    out->dtr = dtr == "dtr=1";
    out->rts = rts == "rts=1";
    return true;
}

}  // namespace orvel::trace
