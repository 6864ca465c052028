// delivery.cpp: reliable message delivery: the transmit ring with acknowledgement and
// go-back-N retransmission, heartbeats, link failure, resets, and the receive ring that
// reassembles messages for get_message.
#include <algorithm>

#include "link/link_state.h"

namespace vexcom {

namespace {

int ring(int i) {
    return i & kRingMask;
}

int rx_used() {
    return ring(g_link.rx_write - g_link.rx_read);
}

int rx_free() {
    return ring(g_link.rx_read - g_link.rx_write - 1);
}

std::uint16_t read_header(int at) {
    const std::uint8_t* r = g_link.rx_ring;
    return static_cast<std::uint16_t>(r[ring(at)] << 8 | r[ring(at + 1)]);
}

void write_header(int at, std::uint16_t header) {
    g_link.rx_ring[ring(at)] = static_cast<std::uint8_t>(header >> 8);
    g_link.rx_ring[ring(at + 1)] = static_cast<std::uint8_t>(header);
}

// Writes the stored frame at ring index `at` to the line, start byte first.
void write_stored_frame(int at) {
    LinkState& s = g_link;
    ++s.link_statistics.frames_sent;
    put_byte(kStartByte);
    const int size = s.tx_ring[ring(at)] + 1;  // L, control, payload, checksum
    for (int i = 0; i < size; ++i) {
        put_escaped(s.tx_ring[ring(at + i)]);
    }
}

int stored_size(int at) {
    return g_link.tx_ring[ring(at)] + 1;
}

// Stores a frame in the transmit ring and sends it when the send window has room. The
// caller has checked the room.
void queue_frame(std::uint8_t control, const std::uint8_t* payload, int size) {
    LinkState& s = g_link;
    const int at = s.tx_head;
    std::uint8_t sum = control;
    s.tx_ring[ring(at)] = static_cast<std::uint8_t>(size + 2);
    s.tx_ring[ring(at + 1)] = control;
    for (int i = 0; i < size; ++i) {
        s.tx_ring[ring(at + 2 + i)] = payload[i];
        sum = static_cast<std::uint8_t>(sum + payload[i]);
    }
    s.tx_ring[ring(at + 2 + size)] = static_cast<std::uint8_t>(-sum);
    s.tx_head = static_cast<std::uint16_t>(ring(at + size + 3));
    send_waiting();
}

}  // namespace

int tx_free() {
    return ring(g_link.tx_tail - g_link.tx_head - 1);
}

bool data_outstanding() {
    const LinkState& s = g_link;
    for (int at = s.tx_tail; at != s.tx_head; at = ring(at + stored_size(at))) {
        const std::uint8_t cls = s.tx_ring[ring(at + 1)] & ~kNumberMask;
        if (cls == DATA_MORE || cls == DATA_LAST) {
            return true;
        }
    }
    return false;
}

bool own_reset_outstanding() {
    const LinkState& s = g_link;
    return s.tx_tail != s.tx_head && (s.tx_ring[ring(s.tx_tail + 1)] & ~kNumberMask) == RESET;
}

void send_waiting() {
    LinkState& s = g_link;
    // Nothing goes out behind an unacknowledged RESET: should the peer take a resent copy
    // of it after data that followed the first, it would reset again and lose that data.
    const int window = own_reset_outstanding() ? 1 : kSendWindow;
    if (s.tx_unsent == s.tx_head || s.tx_in_flight >= window) {
        return;
    }
    ++s.tx_busy;
    while (s.tx_unsent != s.tx_head && s.tx_in_flight < window) {
        write_stored_frame(s.tx_unsent);
        s.tx_unsent = static_cast<std::uint16_t>(ring(s.tx_unsent + stored_size(s.tx_unsent)));
        ++s.tx_in_flight;
    }
    --s.tx_busy;
    s.link_clock = link_now();
}

void ack_through(std::uint8_t n) {
    LinkState& s = g_link;
    const std::uint16_t tail = s.tx_tail;
    // Only frames that went on the line can be acknowledged; a peer answering a repeat
    // with the number it expects next must not take a frame it never saw off the ring.
    while (s.tx_tail != s.tx_unsent) {
        const std::uint8_t c = s.tx_ring[ring(s.tx_tail + 1)];
        if (((c - n + 15) & kNumberMask) >= 16) {
            break;
        }
        s.tx_tail = static_cast<std::uint16_t>(ring(s.tx_tail + stored_size(s.tx_tail)));
        --s.tx_in_flight;
    }
    if (s.tx_tail != tail) {
        // The window moved: NAKs of an earlier pass are no longer expected.
        s.nak_burst_left = 0;
        s.peer_reset_number = -1;
    }
}

void nak_received(std::uint8_t n) {
    LinkState& s = g_link;
    if (s.nak_burst_left > 0 && n == s.nak_burst_number) {
        --s.nak_burst_left;
        return;
    }
    ack_through(static_cast<std::uint8_t>((n - 1) & kNumberMask));
    const std::uint8_t resent = s.tx_in_flight;
    retransmit_all();
    if (resent >= 2) {
        s.nak_burst_number = n;
        s.nak_burst_left = static_cast<std::uint8_t>(resent - 1);
    }
}

void retransmit_all() {
    LinkState& s = g_link;
    s.nak_burst_left = 0;
    if (s.retry_count == kFailingPass) {
        s.link_failed = true;
    }
    ++s.retry_count;
    ++s.link_statistics.retransmissions;
    ++s.tx_busy;
    for (int at = s.tx_tail; at != s.tx_unsent; at = ring(at + stored_size(at))) {
        write_stored_frame(at);
    }
    --s.tx_busy;
    s.link_clock = link_now();
}

bool store_payload(const std::uint8_t* f, std::uint8_t cls) {
    LinkState& s = g_link;
    const int payload = f[1] - 2;
    const bool assembling = s.rx_open_header != -1;
    if (rx_free() < (assembling ? payload : payload + 2)) {
        if (!assembling) {
            // No piece to hold back: ask the peer for a reset, which it answers with its own.
            send_control(RESET_REQUEST | ((s.rx_expected - 1) & kNumberMask));
            ++s.link_statistics.receive_errors;
            s.rx_read = 0;
            s.rx_write = 0;
        }
        return false;
    }
    int length = payload;
    if (assembling) {
        length += read_header(s.rx_open_header) & kHeaderLength;
    }
    if (cls == DATA_MORE) {
        if (!assembling) {
            s.rx_open_header = static_cast<std::int16_t>(s.rx_write);
            s.rx_write = static_cast<std::uint16_t>(ring(s.rx_write + 2));
        }
        write_header(s.rx_open_header, static_cast<std::uint16_t>(length | kHeaderMore));
    } else if (!assembling) {
        write_header(s.rx_write, static_cast<std::uint16_t>(length));
        s.rx_write = static_cast<std::uint16_t>(ring(s.rx_write + 2));
    } else {
        write_header(s.rx_open_header, static_cast<std::uint16_t>(length));
        s.rx_open_header = -1;
    }
    for (int i = 0; i < payload; ++i) {
        s.rx_ring[s.rx_write] = f[3 + i];
        s.rx_write = static_cast<std::uint16_t>(ring(s.rx_write + 1));
    }
    return true;
}

void reset_link_state(std::uint8_t n) {
    LinkState& s = g_link;
    s.tx_seq = n & kNumberMask;
    s.rx_expected = n & kNumberMask;
    s.tx_tail = 0;
    s.tx_head = 0;
    s.tx_unsent = 0;
    s.tx_in_flight = 0;
    s.rx_read = 0;
    s.rx_write = 0;
    s.rx_open_header = -1;
    s.retry_count = 0;
    s.nak_burst_left = 0;
    s.peer_reset_number = -1;
    s.heartbeat_outstanding = false;
    s.link_failed = false;
    s.link_clock = link_now();
}

void send_reset_frame(std::uint8_t n) {
    queue_frame(static_cast<std::uint8_t>(RESET | (n & kNumberMask)), nullptr, 0);
}

void send_heartbeat() {
    LinkState& s = g_link;
    queue_frame(static_cast<std::uint8_t>(HEARTBEAT | s.tx_seq), nullptr, 0);
    s.tx_seq = static_cast<std::uint8_t>((s.tx_seq + 1) & kNumberMask);
    s.heartbeat_outstanding = true;
}

}  // namespace vexcom

using namespace vexcom;

extern "C" {

uint16_t put_message(const uint8_t* data, uint16_t length) {
    LinkState& s = g_link;
    const int full = length / kMaxPayload;
    const int rest = length % kMaxPayload;
    const int room = full * kReckonedFullPiece + (rest != 0 ? rest + kReckonedPartialExtra : 0);
    if (room > tx_free() || (data == nullptr && length != 0)) {
        return 0xFFFF;
    }
    int left = length;
    const std::uint8_t* piece = data;
    while (left > 0) {
        const int size = std::min(left, kMaxPayload);
        const std::uint8_t cls = left > kMaxPayload ? DATA_MORE : DATA_LAST;
        queue_frame(static_cast<std::uint8_t>(cls | s.tx_seq), piece, size);
        s.tx_seq = static_cast<std::uint8_t>((s.tx_seq + 1) & kNumberMask);
        s.heartbeat_outstanding = false;
        piece += size;
        left -= size;
    }
    return 0;
}

uint16_t get_message(uint8_t* buffer, uint16_t size) {
    LinkState& s = g_link;
    if (rx_used() < 2) {
        return 0;
    }
    const std::uint16_t header = read_header(s.rx_read);
    if ((header & kHeaderMore) != 0) {
        return 0;
    }
    const std::uint16_t length = header & kHeaderLength;
    if (length > size || (buffer == nullptr && length != 0)) {
        return 0xFFFF;
    }
    s.rx_read = static_cast<std::uint16_t>(ring(s.rx_read + 2));
    for (int i = 0; i < length; ++i) {
        buffer[i] = s.rx_ring[s.rx_read];
        s.rx_read = static_cast<std::uint16_t>(ring(s.rx_read + 1));
    }
    return length;
}

uint16_t get_message_size(void) {
    if (rx_used() < 2) {
        return 0xFFFF;
    }
    return read_header(g_link.rx_read);
}

void comm_reset(void) {
    reset_link_state(0);
    send_reset_frame(kOwnResetNumber);
}

void link_timer(void) {
    LinkState& s = g_link;
    if (s.tx_busy != 0) {
        return;
    }
    const std::int64_t now = link_now();
    if (s.pending_control != kNoControl) {
        write_control_frame(static_cast<std::uint8_t>(s.pending_control));
        s.pending_control = kNoControl;
        s.link_clock = now;
    }
    const bool empty = s.tx_tail == s.tx_head;
    if (empty && now - s.link_clock >= kHeartbeatIdleSeconds) {
        send_heartbeat();
    } else if (!empty && now - s.link_clock >= kRetransmitSeconds) {
        retransmit_all();
    }
}

}  // extern "C"
