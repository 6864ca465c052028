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

// Writes the stored frame at ring index `at` to the line, start byte first, in one write.
void write_stored_frame(int at) {
    LinkState& s = g_link;
    ++s.link_statistics.frames_sent;
    frame_start();
    const int size = s.tx_ring[ring(at)] + 1;  // L, control, payload, checksum
    for (int i = 0; i < size; ++i) {
        put_escaped(s.tx_ring[ring(at + i)]);
    }
    frame_end();
}

int stored_size(int at) {
    return g_link.tx_ring[ring(at)] + 1;
}

// Ring index of the newest frame that has been on the line; tx_tail when none has.
int newest_sent() {
    const LinkState& s = g_link;
    int newest = s.tx_tail;
    for (int at = s.tx_tail; at != s.tx_sent_end; at = ring(at + stored_size(at))) {
        newest = at;
    }
    return newest;
}

int count_frames(int from, int to) {
    int n = 0;
    for (int at = from; at != to; at = ring(at + stored_size(at))) {
        ++n;
    }
    return n;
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

// Bytes of line time the driver may hold before the next frame is handed over.
int queue_limit() {
    const LinkState& s = g_link;
    const std::uint64_t ahead_ns =
        std::max<std::uint64_t>(kQueueAheadUs, 2 * s.drive_gap_us) * 1000;
    return static_cast<int>(std::clamp<std::uint64_t>(ahead_ns / s.byte_ns, 1, kRingSize));
}

void send_waiting() {
    LinkState& s = g_link;
    // Nothing goes out behind an unacknowledged RESET: should the peer take a resent copy
    // of it after data that followed the first, it would reset again and lose that data.
    const int window = own_reset_outstanding() ? 1 : kSendWindow;
    if (s.tx_unsent == s.tx_head || s.tx_in_flight >= window) {
        return;
    }
    // Frames never sent wait behind a probe until its answer is due (link_timer sends them
    // then); frames of a pass go again at once.
    bool held = false;
    if (s.probe_hold_until_us != 0) {
        held = link_now_us() < s.probe_hold_until_us;
        if (!held) {
            s.probe_hold_until_us = 0;
        }
    }
    const int limit = queue_limit();
    bool wrote = false;
    ++s.tx_busy;
    while (s.tx_unsent != s.tx_head && s.tx_in_flight < window && output_queued() < limit) {
        const bool first_time = s.tx_unsent == s.tx_sent_end;
        if (first_time && held) {
            break;
        }
        write_stored_frame(s.tx_unsent);
        s.tx_unsent = static_cast<std::uint16_t>(ring(s.tx_unsent + stored_size(s.tx_unsent)));
        ++s.tx_in_flight;
        if (first_time) {
            s.tx_sent_end = s.tx_unsent;
        }
        wrote = true;
    }
    --s.tx_busy;
    if (wrote) {
        s.link_clock = link_now();
        s.probe_armed = true;
        s.probe_from_us = s.tx_line_free_us;
    }
}

void ack_through(std::uint8_t n) {
    LinkState& s = g_link;
    const std::uint16_t tail = s.tx_tail;
    // Only frames that went on the line can be acknowledged; a peer answering a repeat
    // with the number it expects next must not take a frame it never saw off the ring.
    while (s.tx_tail != s.tx_sent_end) {
        const std::uint8_t c = s.tx_ring[ring(s.tx_tail + 1)];
        if (((c - n + 15) & kNumberMask) >= 16) {
            break;
        }
        const bool on_its_way = s.tx_tail != s.tx_unsent;
        s.tx_tail = static_cast<std::uint16_t>(ring(s.tx_tail + stored_size(s.tx_tail)));
        if (on_its_way) {
            --s.tx_in_flight;
        } else {
            s.tx_unsent = s.tx_tail;  // it was waiting to go again in a pass: no more
        }
    }
    if (s.tx_tail != tail) {
        // The window moved: NAKs of an earlier pass are no longer expected.
        s.nak_burst_left = 0;
        s.peer_reset_number = -1;
    }
}

bool send_probe_if_due() {
    LinkState& s = g_link;
    // A RESET is never probed: a peer that took it would reset again and drop what it has
    // queued since. Nothing else is on the line while it waits.
    if (!s.probe_armed || s.tx_tail == s.tx_sent_end || s.tx_unsent != s.tx_sent_end ||
        own_reset_outstanding()) {
        return false;
    }
    // From the moment the newest frame has left the line. The peer's ACK may be queued behind
    // the frame it was sending when ours arrived, so the wait runs on while the peer talks;
    // but not for longer than one frame of its: a peer that goes on talking is sending data
    // of its own, and our frame's answer would have come between. This side's own control
    // frames do not count: an ACK takes under a millisecond of the line.
    const std::uint64_t longest_frame_us = kFrameLineMax / 2 * std::uint64_t{s.byte_ns} / 1000;
    const std::uint64_t quiet_since =
        std::min(std::max(s.probe_from_us, s.rx_last_us), s.probe_from_us + longest_frame_us);
    if (link_now_us() < quiet_since + kProbeMarginUs) {
        return false;
    }
    const int at = newest_sent();
    s.probe_armed = false;
    ++s.probes_sent;
    ++s.tx_busy;
    write_stored_frame(at);
    --s.tx_busy;
    s.probe_hold_until_us = s.tx_line_free_us + kProbeMarginUs;
    return true;
}

void nak_received(std::uint8_t n, bool checksum) {
    LinkState& s = g_link;
    if (s.nak_burst_left > 0 && n == s.nak_burst_number) {
        --s.nak_burst_left;
        return;
    }
    ack_through(static_cast<std::uint8_t>((n - 1) & kNumberMask));
    const int resent = count_frames(s.tx_tail, s.tx_sent_end);
    // A NAK_CHECKSUM is the peer's answer to a frame the line damaged: the peer is there. The
    // first few such passes since the last ACK do not count towards link failure, so that a
    // frame damaged three times running on a noisy line does not fail a working link; a line
    // that damages every frame still fails it, three passes later.
    if (checksum && s.forgiven_passes < kForgivenChecksumPasses) {
        ++s.forgiven_passes;
    }
    retransmit_all();
    if (resent >= 2) {
        s.nak_burst_number = n;
        s.nak_burst_left = static_cast<std::uint8_t>(resent - 1);
    }
}

void retransmit_all() {
    LinkState& s = g_link;
    s.nak_burst_left = 0;
    // This pass is number retry_count + 1 since the last ACK; the forgiven ones do not count.
    if (s.retry_count + 1 - s.forgiven_passes > kFailingPass) {
        s.link_failed = true;
    }
    ++s.retry_count;
    ++s.link_statistics.retransmissions;
    // Back to the oldest frame: every frame that has been on the line goes again, as the
    // driver takes them; what it cannot take yet follows from link_timer.
    s.tx_unsent = s.tx_tail;
    s.tx_in_flight = 0;
    const int limit = queue_limit();
    ++s.tx_busy;
    while (s.tx_unsent != s.tx_sent_end && output_queued() < limit) {
        write_stored_frame(s.tx_unsent);
        s.tx_unsent = static_cast<std::uint16_t>(ring(s.tx_unsent + stored_size(s.tx_unsent)));
        ++s.tx_in_flight;
    }
    --s.tx_busy;
    s.link_clock = link_now();
    s.probe_armed = s.tx_tail != s.tx_unsent;
    s.probe_from_us = s.tx_line_free_us;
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
    s.tx_sent_end = 0;
    s.tx_in_flight = 0;
    s.rx_read = 0;
    s.rx_write = 0;
    s.rx_open_header = -1;
    s.retry_count = 0;
    s.forgiven_passes = 0;
    s.nak_burst_left = 0;
    s.peer_reset_number = -1;
    s.heartbeat_outstanding = false;
    s.link_failed = false;
    s.link_clock = link_now();
    s.probe_armed = false;
    s.probe_hold_until_us = 0;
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
    const std::uint64_t now_us = link_now_us();
    const bool driving = s.last_timer_us != 0 && now_us - s.last_timer_us <= kProbeDriveGapUs;
    if (driving) {
        // Smoothed over about eight calls; a single late call does not swell the queue.
        const std::uint64_t gap = now_us - s.last_timer_us;
        s.drive_gap_us = s.drive_gap_us == 0 ? gap : (7 * s.drive_gap_us + gap) / 8;
    }
    s.last_timer_us = now_us;
    if (s.pending_control != kNoControl) {
        write_control_frame(static_cast<std::uint8_t>(s.pending_control));
        s.pending_control = kNoControl;
        s.link_clock = now;
        return;  // nothing else in this call
    }
    if (s.probe_hold_until_us != 0 && now_us >= s.probe_hold_until_us) {
        s.probe_hold_until_us = 0;
    }
    // What waits for room in the driver, or behind a probe.
    send_waiting();
    const bool empty = s.tx_tail == s.tx_head;
    if (empty && now - s.link_clock >= kHeartbeatIdleSeconds) {
        send_heartbeat();
    } else if (!empty && now - s.link_clock >= kRetransmitSeconds) {
        retransmit_all();
    } else if (driving) {
        (void)send_probe_if_due();
    }
}

}  // extern "C"
