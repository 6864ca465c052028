/*
 * Turns the two byte streams of a device on the link into readable items. Tx and Rx pass each byte
 * either to a frame receiver or to the boot loader reader, as the side's raw flag says. A routing
 * request makes tx raw at once and rx raw only after its acknowledgement; a start byte between
 * boot records, or Reset, brings both back to frames. The two directions share the last request
 * and the routing state, so chunks have to be fed in the order they travelled.
 */
#include "trace/link_dialogue.h"

#include "wire/outstation.h"

namespace orvel::trace {
namespace {

// A run of bytes outside frames is reported in pieces of this many.
constexpr std::size_t kOutsideRun = 64;
// A boot loader version text longer than this is cut in the report.
constexpr std::size_t kBootTextMax = 256;

// The class is the top three bits of the control byte and the number is the low five: 0xC3 is
// class 6, number 3.
constexpr std::uint8_t kClassDataMore = 4;
constexpr std::uint8_t kClassDataLast = 6;

constexpr std::uint8_t kClassAck = 0;
// Indexed by control >> 5, which can't exceed 7, so the lookup needs no range check.
constexpr const char* kClassNames[8] = {
    "ACK",       "RESET_REQUEST", "NAK_SEQUENCE", "NAK_CHECKSUM",
    "DATA_MORE", "RESET",         "DATA_LAST",    "HEARTBEAT",
};

std::string Field(const std::uint8_t* p, std::size_t offset, std::size_t size) {
    return QuotedText(p + offset, size);
}

// What a single-frame message says, when it is one this road knows; empty otherwise.
std::string NameRequest(const std::uint8_t* p, std::size_t n) {
    using namespace orvel::outwire;
    if (n == kVersionRequestSize && p[0] == REQ_VERSION) {
        return "version request";
    }
    if (n == kChargerRequestSize && p[0] == REQ_CHARGER) {
        return "charger request";
    }
    if (n == 1 && p[0] == REQ_START_ROUTING) {
        return "start routing to the DSP";
    }
    return {};
}

// A reply gets a name only when it answers the last single-frame request; size and first byte
// alone are not enough.
std::string NameReply(const std::uint8_t* p, std::size_t n, std::uint8_t request) {
    using namespace orvel::outwire;
    if (n == kVersionReplySize && p[0] == REQ_VERSION && request == REQ_VERSION) {
        const std::uint8_t rev = p[kVersionRevisionOffset];
        // Revisions 0 to 25 become letters and higher ones stay numbers: 2 gives "C", 26 gives
        // "26".
        std::string revision =
            rev < 26 ? std::string(1, static_cast<char>('A' + rev)) : std::to_string(rev);
        return "version reply: " + std::to_string(p[kVersionMajorOffset]) + "." +
               std::to_string(p[kVersionMinorOffset]) + " revision " + revision + ", " +
               Field(p, kVersionText1Offset, kVersionText1Size) + ", " +
               Field(p, kVersionText2Offset, kVersionText2Size);
    }
    if (n == kChargerReplySize && p[0] == REQ_CHARGER && request == REQ_CHARGER) {
        return p[kChargerFlagOffset] != 0 ? "charger reply: charger connected"
                                          : "charger reply: no charger";
    }
    return {};
}

}  // namespace

// index_ is both the count of bytes stored and the state: 0 hunts for a start, 1 awaits the
// length, and from 2 on the frame fills up to end_. Events come back in the Step, and one byte can
// report two of them, such as a dropped frame together with the start of the next.
FrameReceiver::Step FrameReceiver::Feed(std::uint8_t b) {
    Step s;
    // A raw start byte always begins a frame, whatever was under way.
    if (b == kFrameStart && index_ > 0) {
        // Only the old frame is dropped. The same byte goes on below with index_ at 0 and becomes
        // the first byte of the new frame, even when an escape was pending.
        s.abandoned = index_;
        index_ = 0;
    }
    std::uint8_t d = b;
    // The byte after an escape is translated (0xFE to 0x24, 0x22 to 0xAA); another value is kept
    // as it came.
    if (escape_) {
        escape_ = false;
        if (b == kEscapedStart) {
            d = kFrameStart;
        } else if (b == kEscapedEscape) {
            d = kFrameEscape;
        }
    } else if (b == kFrameEscape) {
        escape_ = true;
        // An escape byte yields no data yet. While hunting, it is still reported as outside, so
        // the run of stray bytes shows it.
        s.outside = index_ == 0;
        return s;
    }
    if (index_ == 0) {
        if (d == kFrameStart) {
            buf_[0] = d;
            index_ = 1;
        } else {
            s.outside = true;
        }
    } else if (index_ == 1) {
        buf_[1] = d;
        if (d < kMinLength || d > kMaxLength) {
            index_ = 0;
            s.bad_length = true;
            s.length = d;
        } else {
            index_ = 2;
            // The length leaves out the start byte and itself, hence the 2: length 5 ends at 7
            // bytes. The largest, 254, ends at 256, which is exactly the size of buf_, so the
            // range check above is what keeps the writes within bounds.
            end_ = std::size_t{d} + 2;
        }
    } else {
        buf_[index_++] = d;
        if (index_ == end_) {
            s.complete = true;
            // Only index_ goes back to 0. buf_ and end_ keep the finished frame readable until the
            // next one starts to overwrite it, so the caller has to use it before feeding more
            // bytes.
            index_ = 0;
        }
    }
    return s;
}

std::string DescribeFrame(const std::uint8_t* f, std::size_t size) {
    // At least 4 bytes are needed before f[1] and f[2] are read, and so that size - 4 below can't
    // wrap.
    if (size < 4 || size != std::size_t{f[1]} + 2) {
        return "frame of " + std::to_string(size) + " bytes that does not match its length";
    }
    const std::uint8_t control = f[2];
    std::uint8_t sum = 0;
    // The sum runs from the control byte through the checksum itself and is 0 modulo 256 for a
    // good frame: control c3, payload 05, checksum 38 add up to 0x100.
    for (std::size_t i = 2; i < size; ++i) {
        sum = static_cast<std::uint8_t>(sum + f[i]);
    }
    std::string text = std::string("frame ") + kClassNames[control >> 5] + " #" +
                       std::to_string(control & 0x1F) + ", length " + std::to_string(f[1]) +
                       ", checksum " +
                       (sum == 0 ? std::string("ok") : "bad (sum " + Hex(&sum, 1) + ")");
    const std::size_t payload = size - 4;
    if (payload > 0) {
        text += ", payload " + std::to_string(payload) + ": " + Hex(f + 3, payload);
    }
    return text;
}

void LinkDialogue::Tx(const std::uint8_t* p, std::size_t n, std::uint64_t t, Items* out) {
    // Stray bytes still gathered from the other side came earlier, so they are reported before
    // this chunk.
    FlushOutside(rx_, Dir::Rx, out);
    for (std::size_t i = 0; i < n; ++i) {
        // The flag is tested per byte because it can change inside a chunk: bytes right behind the
        // routing request already belong to the boot loader.
        if (tx_.raw) {
            FeedBootTx(p[i], t, out);
        } else {
            FeedFramed(tx_, Dir::Tx, p[i], t, out);
        }
    }
}

void LinkDialogue::Rx(const std::uint8_t* p, std::size_t n, std::uint64_t t, Items* out) {
    FlushOutside(tx_, Dir::Tx, out);
    for (std::size_t i = 0; i < n; ++i) {
        // Also tested per byte: the acknowledgement that ends framing and the first boot loader
        // character can arrive in one chunk.
        if (rx_.raw) {
            FeedBootRx(p[i], t, out);
        } else {
            FeedFramed(rx_, Dir::Rx, p[i], t, out);
        }
    }
}

void LinkDialogue::Reset(std::uint64_t t, Items* out) {
    for (Side* side : {&tx_, &rx_}) {
        const Dir dir = side == &tx_ ? Dir::Tx : Dir::Rx;
        FlushOutside(*side, dir, out);
        // The count is read before the receiver's Reset below sets it to 0.
        if (side->receiver.pending() > 0) {
            out->push_back({t, dir,
                            "incomplete frame: " + std::to_string(side->receiver.pending()) +
                                " bytes of it went by"});
        }
        side->receiver.Reset();
        side->in_message = false;
    }
    // FlushBoot has to come first: it reports the bytes that EndRouting would clear without a
    // word.
    FlushBoot(out);
    EndRouting();
    // 0xFF stands for no request, as it does after a message with an empty payload.
    last_request_ = 0xFF;
}

void LinkDialogue::FlushOutside(Side& side, Dir dir, Items* out) {
    if (side.outside.empty()) {
        return;
    }
    // The item bears the time of the run's latest byte, not of the moment it is flushed.
    out->push_back({side.outside_time, dir,
                    std::to_string(side.outside.size()) +
                        " bytes outside frames: " + Hex(side.outside.data(), side.outside.size()) +
                        " " + QuotedText(side.outside.data(), side.outside.size())});
    side.outside.clear();
}

void LinkDialogue::FeedFramed(Side& side, Dir dir, std::uint8_t b, std::uint64_t t, Items* out) {
    const FrameReceiver::Step s = side.receiver.Feed(b);
    if (s.abandoned > 0) {
        out->push_back({t, dir,
                        "incomplete frame dropped after " + std::to_string(s.abandoned) +
                            " bytes: a new start byte"});
    }
    if (s.outside) {
        // The line byte is kept as it came, not unescaped. A long run of noise goes out in pieces
        // of kOutsideRun, so the buffer stays small.
        side.outside.push_back(b);
        side.outside_time = t;
        if (side.outside.size() >= kOutsideRun) {
            FlushOutside(side, dir, out);
        }
        return;
    }
    // This byte belongs to a frame, which ends the run; flushing here puts the run ahead of the
    // frame's own items.
    FlushOutside(side, dir, out);
    if (s.bad_length) {
        out->push_back(
            {t, dir, "frame dropped: length " + std::to_string(s.length) + " is outside 2 to 254"});
    }
    if (s.complete) {
        Frame(side, dir, t, out);
    }
}

// Reports one complete frame, names its message if it can, and moves the state on. A frame with a
// bad checksum is still shown, but it changes neither the last request nor the message or routing
// state.
void LinkDialogue::Frame(Side& side, Dir dir, std::uint64_t t, Items* out) {
    const std::uint8_t* f = side.receiver.frame();
    const std::size_t size = side.receiver.frame_size();
    std::string text = DescribeFrame(f, size);
    std::uint8_t sum = 0;
    for (std::size_t i = 2; i < size; ++i) {
        sum = static_cast<std::uint8_t>(sum + f[i]);
    }
    const std::uint8_t cls = f[2] >> 5;
    bool start_routing = false;
    if (sum == 0 && (cls == kClassDataMore || cls == kClassDataLast)) {
        // Only a message carried whole in one frame is named; pieces are shown as they are.
        if (cls == kClassDataLast && !side.in_message) {
            const std::uint8_t* payload = f + 3;
            // Start, length, control and checksum take 4 bytes, so a 7-byte frame carries 3. A
            // frame of the smallest length carries none, which is why n is tested before
            // payload[0] is read.
            const std::size_t n = size - 4;
            std::string name;
            if (dir == Dir::Tx) {
                name = NameRequest(payload, n);
                // Kept even when the request has no name, so that a later reply isn't matched
                // against an older request.
                last_request_ = n > 0 ? payload[0] : 0xFF;
                start_routing = n == 1 && payload[0] == orvel::outwire::REQ_START_ROUTING;
            } else if (n > 0) {
                name = NameReply(payload, n, last_request_);
            }
            if (!name.empty()) {
                text += " (" + name + ")";
            }
        }
        // Set by DATA_MORE and cleared by DATA_LAST. The test above reads the old value, so the
        // last piece of a split message is not mistaken for a whole one.
        side.in_message = cls == kClassDataMore;
    }
    out->push_back({t, dir, text});
    if (start_routing) {
        // Only tx turns raw here; rx stays framed because the acknowledgement still has to arrive
        // as a frame.
        tx_.raw = true;
        rx_raw_after_ack_ = true;
        routing_number_ = f[2] & 0x1F;
        boot_tx_ = BootTx::Idle;
    } else if (dir == Dir::Rx && rx_raw_after_ack_ && sum == 0 && cls == kClassAck &&
               (f[2] & 0x1F) == routing_number_) {
        // Both class and number have to match: a request with control c5 waits for an ACK with
        // control 05. An ACK of another number leaves rx framed.
        rx_raw_after_ack_ = false;
        rx_.raw = true;
        rx_version_text_ = false;
    }
}

// Puts both sides back on frames and drops collected boot loader bytes without reporting them;
// both callers run FlushBoot first.
void LinkDialogue::EndRouting() {
    tx_.raw = false;
    rx_.raw = false;
    rx_raw_after_ack_ = false;
    boot_tx_ = BootTx::Idle;
    boot_tx_bytes_.clear();
    rx_version_text_ = false;
    boot_rx_bytes_.clear();
}

void LinkDialogue::FlushBoot(Items* out) {
    if (!boot_tx_bytes_.empty()) {
        // boot_tx_ chooses the wording, so it is set to Idle only after this item is made.
        out->push_back({boot_tx_time_, Dir::Tx,
                        "boot loader: incomplete " +
                            std::string(boot_tx_ == BootTx::Command ? "command" : "record") + ": " +
                            Hex(boot_tx_bytes_.data(), boot_tx_bytes_.size())});
        boot_tx_bytes_.clear();
    }
    boot_tx_ = BootTx::Idle;
    if (!boot_rx_bytes_.empty()) {
        out->push_back({boot_rx_time_, Dir::Rx,
                        "boot loader: text without its end: " +
                            QuotedText(boot_rx_bytes_.data(), boot_rx_bytes_.size())});
        boot_rx_bytes_.clear();
    }
}

// Collects the PC's unframed bytes into commands and records. In Idle the first byte decides what
// follows; the other states append to boot_tx_bytes_ until the unit is whole. Only a whole record
// leaves the switch by break and reaches the report at the end; the other paths return.
void LinkDialogue::FeedBootTx(std::uint8_t b, std::uint64_t t, Items* out) {
    using namespace orvel::outwire;
    boot_tx_time_ = t;
    switch (boot_tx_) {
        case BootTx::Idle:
            // Tested in Idle only: inside a command or record, 0x24 is plain data.
            if (b == kFrameStart) {
                // Between records a start byte is the link's again.
                out->push_back({t, Dir::Tx, "routing ends: a link frame follows"});
                // Nothing from tx is pending in Idle, so what this can report is a version text
                // that never got its end.
                FlushBoot(out);
                EndRouting();
                // The start byte is handed on to the receiver; otherwise the frame would lose its
                // first byte and be read as stray bytes.
                FeedFramed(tx_, Dir::Tx, b, t, out);
            } else if (b == BL_POKE) {
                out->push_back({t, Dir::Tx, "boot loader: poke (00)"});
            } else if (b == static_cast<std::uint8_t>(BL_LOAD[0])) {
                boot_tx_bytes_.assign(1, b);
                boot_tx_ = BootTx::Command;
            } else if (b >= BL_RECORD_TYPE_BIAS && b < BL_RECORD_TYPE_BIAS + 16) {
                boot_tx_bytes_.assign(1, b);
                boot_tx_ = BootTx::RecordLength;
            } else {
                out->push_back({t, Dir::Tx, "boot loader: byte " + ByteName(b)});
            }
            return;
        case BootTx::Command: {
            boot_tx_bytes_.push_back(b);
            if (boot_tx_bytes_.size() < 3) {
                return;
            }
            const std::string command(boot_tx_bytes_.begin(), boot_tx_bytes_.end());
            std::string what = "command " + QuotedText(boot_tx_bytes_.data(), 3);
            if (command == BL_READ_VERSION) {
                what = "read version (@lv)";
                // From here the answer is gathered as text, so its characters aren't read as
                // status characters.
                rx_version_text_ = true;
                boot_rx_bytes_.clear();
            } else if (command == BL_LOAD) {
                what = "erase and load (@ld)";
            }
            out->push_back({t, Dir::Tx, "boot loader: " + what});
            boot_tx_bytes_.clear();
            boot_tx_ = BootTx::Idle;
            return;
        }
        case BootTx::RecordLength:
            boot_tx_bytes_.push_back(b);
            record_left_ = b;
            boot_tx_ = BootTx::RecordBody;
            // A record of length 0 is complete already. Going on to RecordBody would take a byte
            // that isn't its own and wrap the count below 0.
            if (record_left_ > 0) {
                return;
            }
            break;
        case BootTx::RecordBody:
            boot_tx_bytes_.push_back(b);
            if (--record_left_ > 0) {
                return;
            }
            break;
    }
    // A whole record: type + bias, its length, then that many bytes.
    out->push_back({t, Dir::Tx,
                    "boot loader: record type " +
                        std::to_string(boot_tx_bytes_[0] - BL_RECORD_TYPE_BIAS) + ", length " +
                        std::to_string(boot_tx_bytes_[1]) + ": " +
                        Hex(boot_tx_bytes_.data() + 2, boot_tx_bytes_.size() - 2)});
    boot_tx_bytes_.clear();
    boot_tx_ = BootTx::Idle;
}

void LinkDialogue::FeedBootRx(std::uint8_t b, std::uint64_t t, Items* out) {
    using namespace orvel::outwire;
    boot_rx_time_ = t;
    if (rx_version_text_) {
        if (b == BL_VERSION_END) {
            out->push_back({t, Dir::Rx,
                            "boot loader: version text " +
                                QuotedText(boot_rx_bytes_.data(), boot_rx_bytes_.size()) + " (+)"});
            boot_rx_bytes_.clear();
            rx_version_text_ = false;
        } else if (boot_rx_bytes_.size() < kBootTextMax) {
            // Text beyond kBootTextMax is dropped, but the state holds until the end mark, so the
            // remainder isn't reported as single characters.
            boot_rx_bytes_.push_back(b);
        }
        return;
    }
    switch (b) {
        case BL_HELLO:
            out->push_back({t, Dir::Rx, "boot loader: listening (U)"});
            return;
        case BL_ERASED:
            out->push_back({t, Dir::Rx, "boot loader: erased (!)"});
            return;
        case BL_ERASE_FAILED:
            out->push_back({t, Dir::Rx, "boot loader: erase failed (-)"});
            return;
        case BL_RECORD_OK:
            out->push_back({t, Dir::Rx, "boot loader: record programmed (~)"});
            return;
        default:
            out->push_back({t, Dir::Rx, "boot loader: byte " + ByteName(b)});
            return;
    }
}

}  // namespace orvel::trace
