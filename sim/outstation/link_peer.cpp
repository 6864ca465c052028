/*
 * Turns line bytes into messages for the listener, and messages into numbered frames that can be
 * sent again. Receive feeds FrameReceiver one byte at a time; a complete frame goes to Dispatch,
 * which checks its sum, acts on class and number, and passes payload on to TakePiece. On the way
 * out, Send cuts a message up and Queue puts each frame both in out_ and in waiting_. Received
 * ACKs, NAKs and resets shrink waiting_, while Tick resends or drops what stays there too long.
 */
#include "sim/outstation/link_peer.h"

#include <algorithm>
#include <cstdio>

namespace outsim {
namespace {

// The utility never sends messages anywhere near this long; a runaway DATA_MORE chain must
// not grow without bound.
constexpr std::size_t kMaxMessage = 8192;

// An ACK numbered n covers the frames numbered n and the 15 before it.
constexpr unsigned kAckReach = 15;

std::string Hex2(unsigned v) {
    char s[4];
    std::snprintf(s, sizeof s, "%02x", v & 0xFF);
    return s;
}

// 0x24 becomes AA FE and 0xAA becomes AA 22, so a raw 0x24 appears on the line only where a frame
// starts.
void PutEscaped(Bytes& out, std::uint8_t b) {
    if (b == kFrameStart) {
        out.push_back(kEscape);
        out.push_back(0xFE);
    } else if (b == kEscape) {
        out.push_back(kEscape);
        out.push_back(0x22);
    } else {
        out.push_back(b);
    }
}

}  // namespace

// Length and checksum are taken over the unescaped bytes, and escaping comes last. ACK 2 without
// payload has control 02, L = 2 and checksum FE: 24 02 02 fe. The size must not exceed
// kMaxPayload, as L is a single byte.
Bytes EncodeFrame(std::uint8_t control, const std::uint8_t* payload, std::size_t size) {
    Bytes out{kFrameStart};
    PutEscaped(out, static_cast<std::uint8_t>(size + 2));
    PutEscaped(out, control);
    std::uint8_t sum = control;
    for (std::size_t i = 0; i < size; ++i) {
        PutEscaped(out, payload[i]);
        sum = static_cast<std::uint8_t>(sum + payload[i]);
    }
    PutEscaped(out, static_cast<std::uint8_t>(-sum));
    return out;
}

// counters is dereferenced here and kept as a reference, so it must not be null and, like the
// listener, must outlive the link.
LinkPeer::LinkPeer(Listener& listener, int retransmit_limit, Counters* counters)
    : listener_(listener), retransmit_limit_(retransmit_limit), counters_(*counters) {}

// Draining does not affect retransmission, because waiting_ holds its own copy of each numbered
// frame.
Bytes LinkPeer::TakeOutput() {
    Bytes out;
    out.swap(out_);
    return out;
}

FrameReceiver::Step FrameReceiver::Feed(std::uint8_t b) {
    Step cut = Step::Pending;
    // Tested before the escape is undone: an escaped 0x24 inside a frame is data and must not
    // restart it.
    if (b == kFrameStart) {
        cut = index_ != 0 ? Step::Restarted : Step::Pending;
        index_ = 0;
    }
    if (escape_pending_) {
        escape_pending_ = false;
        b = b == 0xFE ? kFrameStart : b == 0x22 ? kEscape : b;
    } else if (b == kEscape) {
        // Even while hunting: an escaped 0xFE is a start byte too.
        escape_pending_ = true;
        return Step::Pending;
    }
    if (index_ == 0) {
        if (b != kFrameStart) {
            return Step::Outside;
        }
        frame_[0] = b;
        index_ = 1;
        return cut;
    }
    if (index_ == 1) {
        frame_[1] = b;
        // L counts control, payload and checksum; the start byte and L itself add 2. L = 2 makes a
        // frame of 4 bytes, L = 254 fills all 256 of frame_.
        end_ = std::size_t{b} + 2;
        index_ = 2;
        if (b < 2 || b > 254) {
            // L = 255 would not fit 256 bytes.
            index_ = 0;
            return Step::Dropped;
        }
        return Step::Pending;
    }
    frame_[index_++] = b;
    if (index_ < end_) {
        return Step::Pending;
    }
    // Only the index goes back; frame_ keeps its bytes, so frame() and ChecksumOk() stay valid
    // until the next frame starts to overwrite them.
    index_ = 0;
    return Step::Complete;
}

bool FrameReceiver::ChecksumOk() const {
    std::uint8_t sum = 0;
    for (std::size_t i = 2; i < std::size_t{frame_[1]} + 2; ++i) {
        sum = static_cast<std::uint8_t>(sum + frame_[i]);
    }
    return sum == 0;
}

void LinkPeer::Receive(std::uint8_t b, std::uint64_t now_ms) {
    switch (receiver_.Feed(b)) {
        case FrameReceiver::Step::Outside:
            ++counters_.garbage_bytes;
            return;
        case FrameReceiver::Step::Dropped:
        case FrameReceiver::Step::Restarted:
            ++counters_.frames_dropped;
            return;
        case FrameReceiver::Step::Pending:
            return;
        case FrameReceiver::Step::Complete:
            Dispatch(receiver_.frame(), now_ms);
            return;
    }
}

// ACKs and NAKs are not kept in waiting_ and so never resent. If an ACK is lost, the utility's
// repeat of the frame brings out another one.
void LinkPeer::SendControl(std::uint8_t control) {
    const Bytes f = EncodeFrame(control, nullptr, 0);
    out_.insert(out_.end(), f.begin(), f.end());
}

void LinkPeer::Queue(std::uint8_t control, const std::uint8_t* payload, std::size_t size,
                     std::uint64_t now_ms) {
    Stored s{control, EncodeFrame(control, payload, size)};
    out_.insert(out_.end(), s.line.begin(), s.line.end());
    waiting_.push_back(std::move(s));
    ++counters_.frames_sent;
    // Restarts the wait for the older frames in waiting_ too, as they share one timer.
    last_progress_ms_ = now_ms;
}

void LinkPeer::Send(const Bytes& message, std::uint64_t now_ms) {
    std::size_t off = 0;
    // The loop runs at least once, so an empty message still yields a frame. 300 bytes go as 252
    // in a DATA_MORE and 48 in a DATA_LAST; exactly 252 go as one DATA_LAST.
    do {
        const std::size_t piece = std::min(kMaxPayload, message.size() - off);
        const bool last = message.size() - off <= kMaxPayload;
        Queue(Control(last ? kDataLast : kDataMore, tx_seq_), message.data() + off, piece, now_ms);
        tx_seq_ = (tx_seq_ + 1) & 0x1F;
        off += piece;
    } while (off < message.size());
}

void LinkPeer::AckThrough(unsigned n) {
    // Numbers wrap at 32, and the mask also strips the class bits from control. For ACK 2, a
    // waiting frame 30 gives 30 - 2 + 15 = 43, masked 11, and is dropped; frame 3 gives 16 and
    // stays.
    while (!waiting_.empty() && ((waiting_.front().control - n + kAckReach) & 0x1F) <= kAckReach) {
        waiting_.pop_front();
    }
}

void LinkPeer::RetransmitAll(std::uint64_t now_ms) {
    // Counts resends caused by a NAK as well as those from Tick; an ACK, a reset or a drop sets it
    // back to 0.
    ++passes_without_ack_;
    for (const Stored& s : waiting_) {
        out_.insert(out_.end(), s.line.begin(), s.line.end());
        ++counters_.retransmissions;
    }
    last_progress_ms_ = now_ms;
}

void LinkPeer::Tick(std::uint64_t now_ms) {
    if (waiting_.empty() || now_ms < last_progress_ms_ + kRetransmitMs) {
        return;
    }
    // With a limit of 3 and no answer, frames go out again after 2, 4 and 6 seconds and are
    // dropped at 8.
    if (retransmit_limit_ > 0 && passes_without_ack_ >= retransmit_limit_) {
        // A utility that went away must not have the line filled for ever.
        // DropUnacknowledged restarts the count: read it first.
        const int passes = passes_without_ack_;
        const std::size_t dropped = DropUnacknowledged();
        listener_.OnNote("gave up " + std::to_string(dropped) + " frames after " +
                         std::to_string(passes) + " resends");
        return;
    }
    listener_.OnNote("retransmit " + std::to_string(waiting_.size()) + " frames");
    RetransmitAll(now_ms);
}

std::uint64_t LinkPeer::NextDueMs() const {
    return waiting_.empty() ? kNever : last_progress_ms_ + kRetransmitMs;
}

// tx_seq_ stays as it is: if frames 5 and 6 are dropped, the next one sent is still 7.
std::size_t LinkPeer::DropUnacknowledged() {
    const std::size_t n = waiting_.size();
    counters_.given_up += n;
    waiting_.clear();
    passes_without_ack_ = 0;
    return n;
}

// Frames cleared here are not added to given_up. receiver_ is left alone, and so is out_, whose
// bytes still go to the line.
void LinkPeer::ResetState(unsigned n, std::uint64_t now_ms) {
    tx_seq_ = rx_expected_ = n & 0x1F;
    waiting_.clear();
    assembling_.clear();
    assembling_open_ = false;
    passes_without_ack_ = 0;
    last_progress_ms_ = now_ms;
}

void LinkPeer::RestartAsIfReset(std::uint8_t n, std::uint64_t now_ms) {
    ResetState(n + 1u, now_ms);
    SendControl(Control(kAck, n));
    ++counters_.acks_sent;
}

void LinkPeer::RestartWithOwnReset(std::uint64_t now_ms) {
    ResetState(0, now_ms);
    // Must follow ResetState, which empties waiting_. Number 31 comes just before 0, the first
    // number sent afterwards, and Queue does not advance tx_seq_.
    Queue(Control(kReset, 31), nullptr, 0, now_ms);
}

void LinkPeer::TakePiece(const std::uint8_t* payload, std::size_t size, bool last) {
    // 32 full pieces make 8064 bytes and fit; a full 33rd would make 8316, and everything
    // collected so far is discarded with it.
    if (assembling_.size() + size > kMaxMessage) {
        listener_.OnNote("message longer than " + std::to_string(kMaxMessage) + " bytes dropped");
        assembling_.clear();
        assembling_open_ = false;
        return;
    }
    assembling_.insert(assembling_.end(), payload, payload + size);
    assembling_open_ = !last;
    if (last) {
        Bytes message;
        // Emptied before the listener runs, so that a call back into the link from OnMessage finds
        // no old message in assembling_.
        message.swap(assembling_);
        ++counters_.messages_received;
        listener_.OnMessage(message);
    }
}

void LinkPeer::Dispatch(const std::uint8_t* frame, std::uint64_t now_ms) {
    const std::size_t L = frame[1];
    const unsigned last_in_order = (rx_expected_ - 1) & 0x1F;
    if (!receiver_.ChecksumOk()) {
        ++counters_.checksum_errors;
        ++counters_.naks_sent;
        // With a bad sum the frame's own number may be wrong too, so the NAK names the last frame
        // taken in order: 31 when 0 is expected.
        SendControl(Control(kNakChecksum, last_in_order));
        listener_.OnNote("checksum error: nak " + Hex2(last_in_order));
        return;
    }
    ++counters_.frames_received;
    const std::uint8_t control = frame[2];
    const auto cls = static_cast<FrameClass>(control >> 5);
    const unsigned n = control & 0x1F;
    const std::uint8_t* payload = frame + 3;
    // Cannot underflow, since Feed drops any frame with L below 2.
    const std::size_t size = L - 2;

    switch (cls) {
        case kReset:
            ++counters_.resets_received;
            RestartAsIfReset(static_cast<std::uint8_t>(n), now_ms);
            listener_.OnNote("reset " + std::to_string(n));
            listener_.OnLinkReset();
            return;
        case kResetRequest:
            // The utility lost messages: start over with a RESET of our own, which waits
            // for its ACK like any numbered frame.
            ++counters_.resets_received;
            RestartWithOwnReset(now_ms);
            listener_.OnNote("reset request: sent reset 31");
            listener_.OnLinkReset();
            return;
        case kAck:
            ++counters_.acks_received;
            AckThrough(n);
            // Any ACK counts as a sign of life, even one that covers no waiting frame.
            passes_without_ack_ = 0;
            last_progress_ms_ = now_ms;
            if (size > 0) {
                // Payload on an ACK counts as the last piece of a message, unacknowledged.
                TakePiece(payload, size, true);
            }
            return;
        case kNakSequence:
        case kNakChecksum:
            ++counters_.naks_received;
            // NAK n takes the frames before n as received, so the resend starts with n itself.
            AckThrough((n - 1) & 0x1F);
            listener_.OnNote("nak " + Hex2(n) + " received: resend " +
                             std::to_string(waiting_.size()) + " frames");
            RetransmitAll(now_ms);
            return;
        case kDataMore:
        case kDataLast:
        case kHeartbeat:
            break;
    }

    if (n != rx_expected_) {
        // Distance modulo 32: with 3 expected, frame 5 is 2 ahead and gets a NAK, while frame 2
        // gives 31 and counts as a repeat. A frame that is ahead is not stored, so it has to be
        // sent again.
        const unsigned ahead = (n - rx_expected_) & 0x1F;
        if (ahead <= kAckReach) {
            ++counters_.sequence_errors;
            ++counters_.naks_sent;
            SendControl(Control(kNakSequence, last_in_order));
            listener_.OnNote("frame " + Hex2(n) + " ahead of " + Hex2(rx_expected_) + ": nak " +
                             Hex2(last_in_order));
        } else {
            // A repeat of a frame already taken: our ACK was lost. The ACK carries the number
            // expected next, not the repeated one.
            ++counters_.repeats;
            ++counters_.acks_sent;
            SendControl(Control(kAck, rx_expected_));
            listener_.OnNote("frame " + Hex2(n) + " repeated: ack " + Hex2(rx_expected_));
        }
        return;
    }
    SendControl(Control(kAck, n));
    ++counters_.acks_sent;
    rx_expected_ = (rx_expected_ + 1) & 0x1F;
    // A heartbeat uses up a number and is acknowledged like data, but its payload is ignored.
    if (cls != kHeartbeat) {
        // Acknowledged first, so that whatever the message starts goes out after the ACK.
        TakePiece(payload, size, cls == kDataLast);
    }
}

}  // namespace outsim
