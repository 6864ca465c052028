// frame.cpp: link frames on the line: escaping, control frames, the byte receiver that
// rebuilds frames, and the dispatcher that checks each one and decides what it means.
#include <cstring>

#include "link/link_state.h"

namespace vexcom {

namespace {

std::uint8_t minus_one(std::uint8_t n) {
    return static_cast<std::uint8_t>((n - 1) & kNumberMask);
}

}  // namespace

void frame_start() {
    LinkState& s = g_link;
    s.line_buf[0] = kStartByte;
    s.line_len = 1;
}

void put_escaped(std::uint8_t b) {
    LinkState& s = g_link;
    if (b == kStartByte) {
        s.line_buf[s.line_len++] = kEscapeByte;
        s.line_buf[s.line_len++] = kEscapedStart;
    } else if (b == kEscapeByte) {
        s.line_buf[s.line_len++] = kEscapeByte;
        s.line_buf[s.line_len++] = kEscapedEscape;
    } else {
        s.line_buf[s.line_len++] = b;
    }
}

void frame_end() {
    LinkState& s = g_link;
    // One write a frame: a system call per byte was most of the link's CPU.
    write_line(s.line_buf, static_cast<std::size_t>(s.line_len));
    s.line_len = 0;
}

void write_control_frame(std::uint8_t c) {
    LinkState& s = g_link;
    ++s.link_statistics.frames_sent;
    ++s.tx_busy;
    frame_start();
    put_escaped(kMinLength);
    put_escaped(c);
    put_escaped(static_cast<std::uint8_t>(-c));
    frame_end();
    --s.tx_busy;
}

void send_control(std::uint8_t c) {
    LinkState& s = g_link;
    if (s.tx_busy != 0) {
        // A frame is half on the line; link_timer sends this one after it.
        s.pending_control = c;
        return;
    }
    write_control_frame(c);
}

void receive_byte(std::uint8_t b) {
    LinkState& s = g_link;
    if (b == kStartByte) {
        s.frame_index = 0;  // a raw start byte always begins a frame
    }
    if (s.escape_pending) {
        s.escape_pending = false;
        if (b == kEscapedStart) {
            b = kStartByte;
        } else if (b == kEscapedEscape) {
            b = kEscapeByte;
        }
    } else if (b == kEscapeByte) {
        s.escape_pending = true;
        return;
    }

    if (s.frame_index == 0) {
        if (b == kStartByte) {
            s.frame_buf[0] = b;
            s.frame_index = 1;
        }
        return;
    }
    if (s.frame_index == 1) {
        s.frame_buf[1] = b;
        s.frame_index = 2;
        s.frame_end = static_cast<std::uint16_t>(b + 2);
        if (b < kMinLength || b > kMaxLength) {
            s.frame_index = 0;
        }
        return;
    }
    s.frame_buf[s.frame_index] = b;
    ++s.frame_index;
    if (s.frame_index != s.frame_end) {
        return;
    }
    s.frame_index = 0;
    if (s.dispatch_busy) {
        return;  // only a nested read_buffer gets here
    }
    // The dispatcher works on a copy so the receiver can start on the next frame at once.
    std::memcpy(s.dispatch_buf, s.frame_buf, kFrameSize);
    s.dispatch_busy = true;
    dispatch_frame(s.dispatch_buf);
    s.dispatch_busy = false;
}

void dispatch_frame(const std::uint8_t* f) {
    LinkState& s = g_link;
    const std::uint8_t length = f[1];
    const std::uint8_t c = f[2];
    const std::uint8_t cls = c & ~kNumberMask;
    const std::uint8_t n = c & kNumberMask;

    std::uint8_t sum = 0;
    for (int i = 2; i <= length + 1; ++i) {
        sum = static_cast<std::uint8_t>(sum + f[i]);
    }
    if (sum != 0) {
        send_control(NAK_CHECKSUM | minus_one(s.rx_expected));
        ++s.link_statistics.receive_errors;
        return;
    }
    ++s.link_statistics.frames_received;

    switch (cls) {
        case RESET:
            // A resent copy of the RESET taken last, with nothing passed since, finds this
            // side already reset: a second reset would only drop what was queued meanwhile.
            if (s.peer_reset_number != n) {
                // Unacknowledged messages go with the reset, without notice: a peer that
                // resets may answer what it took before, and so relies on that.
                if (data_outstanding()) {
                    ++s.resets_dropping_data;
                }
                reset_link_state(static_cast<std::uint8_t>(n + 1));
                s.peer_reset_number = n;
            }
            send_control(ACK | n);
            return;
        case RESET_REQUEST:
            // With this side's RESET still unanswered the request is met already.
            if (!own_reset_outstanding()) {
                comm_reset();
            }
            return;
        case ACK:
            // Until the peer answers this side's RESET, other acknowledgements belong to
            // the numbering before it and would take new frames with the same numbers.
            if (!own_reset_outstanding() || n == kOwnResetNumber) {
                s.link_clock = link_now();
                ack_through(n);
                s.retry_count = 0;
                s.forgiven_passes = 0;
            }
            if (length != kMinLength) {
                // A piece riding on an acknowledgement: no sequence test, no answer.
                (void)store_payload(f, ACK);
            }
            send_waiting();
            return;
        case NAK_SEQUENCE:
        case NAK_CHECKSUM:
            // The number is the last frame the peer took in order; that frame is resent too.
            // NAKs that arrive while this side's RESET is unanswered are from before it.
            if (!own_reset_outstanding()) {
                nak_received(n, cls == NAK_CHECKSUM);
                send_waiting();
            }
            return;
        default:
            break;
    }

    // DATA_MORE, DATA_LAST, HEARTBEAT: sequenced. Until the peer answers this side's
    // RESET they carry the numbering before it: the peer sends them again after resetting.
    if (own_reset_outstanding()) {
        return;
    }
    if (n == s.rx_expected) {
        if (cls == HEARTBEAT || store_payload(f, cls)) {
            s.peer_reset_number = -1;
            send_control(ACK | n);
            s.rx_expected = static_cast<std::uint8_t>((s.rx_expected + 1) & kNumberMask);
        }
        // Refused for lack of room: no acknowledgement, so the peer sends it again later.
        return;
    }
    const int ahead = (n - s.rx_expected) & kNumberMask;
    if (ahead <= 15) {
        send_control(NAK_SEQUENCE | minus_one(s.rx_expected));
        ++s.link_statistics.receive_errors;
    } else {
        // A repeat of a frame already taken: acknowledge what was taken in order. The
        // number expected next may be on the line already, and acknowledging it would take
        // it off the peer's ring even if it is then lost.
        send_control(ACK | minus_one(s.rx_expected));
    }
}

}  // namespace vexcom
