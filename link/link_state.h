// link_state.h: private to the link library. The one library-wide link-state record, the
// internal operations the frame receiver and the delivery code share, and the seam through
// which tests replace the clock, the wire and carrier detect. Not installed, not exported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/vexcom.h"
#include "platform/clock.h"
#include "serial/serial_port.h"

namespace vexcom {

// Frame layout: start byte, length L, control byte, 0 to 252 payload bytes, checksum.
inline constexpr std::uint8_t kStartByte = 0x24;
inline constexpr std::uint8_t kEscapeByte = 0xAA;
inline constexpr std::uint8_t kEscapedStart = 0xFE;   // 0xAA 0xFE stands for 0x24
inline constexpr std::uint8_t kEscapedEscape = 0x22;  // 0xAA 0x22 stands for 0xAA
inline constexpr std::uint8_t kMinLength = 2;         // control byte + checksum
inline constexpr std::uint8_t kMaxLength = 254;       // start + length + 254 = 256 bytes
inline constexpr int kFrameSize = 256;
inline constexpr int kMaxPayload = 252;  // kMaxLength - 2

// Control byte: class in bits 7 to 5, number in bits 4 to 0.
inline constexpr std::uint8_t ACK = 0x00;
inline constexpr std::uint8_t RESET_REQUEST = 0x20;
inline constexpr std::uint8_t NAK_SEQUENCE = 0x40;
inline constexpr std::uint8_t NAK_CHECKSUM = 0x60;
inline constexpr std::uint8_t DATA_MORE = 0x80;
inline constexpr std::uint8_t RESET = 0xA0;
inline constexpr std::uint8_t DATA_LAST = 0xC0;
inline constexpr std::uint8_t HEARTBEAT = 0xE0;
inline constexpr std::uint8_t kNumberMask = 0x1F;
inline constexpr std::uint8_t kOwnResetNumber = 31;  // both sides restart at 31 + 1 = 0

inline constexpr int kRingSize = 8192;  // both rings; indices modulo kRingSize
inline constexpr int kRingMask = kRingSize - 1;
inline constexpr int kReadChunk = 1024;
// A frame on the line: the start byte and, escaped, every byte after it (L + 1 <= 255 bytes,
// each at most two on the line).
inline constexpr int kFrameLineMax = 1 + 2 * (kMaxLength + 1);
// A full piece is reckoned at 256 ring bytes (it takes 255: L, control, 252, checksum),
// a partial one at its size + 4, so 8063 = 31 * 252 + 251 is the most an empty ring takes.
inline constexpr int kReckonedFullPiece = 256;
inline constexpr int kReckonedPartialExtra = 4;
// Frames on the line without acknowledgement at most. An acknowledgement covers its number
// and the 15 before it and a receiver tells "behind" from "ahead" by half the number
// space, so with more than 15 outstanding an old frame can pass for a new one.
inline constexpr int kSendWindow = 15;

inline constexpr std::uint16_t kNoControl = 0xFFFF;
inline constexpr std::uint16_t kHeaderMore = 0x8000;  // message still being assembled
inline constexpr std::uint16_t kHeaderLength = 0x7FFF;

inline constexpr int kHeartbeatIdleSeconds = 3;
inline constexpr int kRetransmitSeconds = 2;
inline constexpr std::uint32_t kFailingPass = 2;  // retry_count when the third pass starts
// Passes started by a NAK_CHECKSUM since the last ACK that do not count towards link failure.
inline constexpr std::uint32_t kForgivenChecksumPasses = 3;

// Tail-loss probe. A frame whose last bytes were lost is complete at the peer only when the
// next start byte arrives; with nothing behind it on the line, only a probe (or the 2-second
// pass) brings one. The probe waits until an acknowledgement is overdue: the newest frame
// has left the line, the peer has stopped talking (or talked for a whole frame of its own
// since), and then this margin has passed: the peer's turnaround (the equipment answers at
// once, a program that drives its link from a poll loop within a few milliseconds), the
// ACK's own line time, and a USB adapter's latency timer, which may hold a short reply up to
// 16 ms before handing it on.
inline constexpr std::uint32_t kProbeTurnaroundUs = 20'000;
inline constexpr std::uint32_t kAdapterLatencyUs = 16'000;
inline constexpr std::uint32_t kProbeMarginUs = kProbeTurnaroundUs + kAdapterLatencyUs;
// Line time of a byte (start, 8 data, stop) when no port has set one.
inline constexpr std::uint32_t kDefaultBaud = 57600;

// The driver's transmit buffer is kept short: a frame is handed over only while less than
// this much line time waits in it (or twice the caller's pause between two link_timer
// calls when that is longer, so the line does not run dry between them). An ACK or NAK
// then waits behind little more than the frame on the line, not behind seconds of data, and
// a NAK's pass resends the few frames on their way instead of a whole window queued.
inline constexpr std::uint32_t kQueueAheadUs = 10'000;

inline constexpr std::uintptr_t kTickTimerId = 1;  // any non-zero id: the tick counts as registered
inline constexpr std::uint32_t kTickMs = 250;
// A probe goes only from a caller that drives the link steadily: the last link_timer call is
// at most this old (two of the library's own ticks). One that comes back after a longer
// pause has not read what arrived meanwhile, and its pass is near anyway.
inline constexpr std::uint32_t kProbeDriveGapUs = 2 * kTickMs * 1000;

// Modem dial-up timings.
inline constexpr std::uint32_t kModemSettleMs = 3000;
inline constexpr std::uint32_t kModemResetMs = 5000;
inline constexpr std::uint32_t kCarrierPollMs = 1000;
inline constexpr int kCarrierPolls = 30;
inline constexpr int kDialStringSize = 255;  // 254 characters + NUL

struct LinkState {
    // Port (port_handle is the open SerialPort).
    serial::SerialPort port;
    std::uintptr_t timer_id = 0;  // the system timer's id where there is one
    bool timeouts_saved = false;
    std::int32_t connection_type = 0;
    char dial_string[kDialStringSize] = {};
    ::link_statistics link_statistics = {};

    // Frame receiver.
    std::uint8_t frame_buf[kFrameSize] = {};
    std::uint8_t dispatch_buf[kFrameSize] = {};
    std::uint16_t frame_index = 0;
    std::uint16_t frame_end = 0;
    bool escape_pending = false;
    bool dispatch_busy = false;

    // Transmit side. Frames in [tx_tail, tx_unsent) are on their way (tx_in_flight of them);
    // [tx_unsent, tx_sent_end) have been on the line and wait to go again in a pass;
    // [tx_sent_end, tx_head) have never been sent: they wait for room in the send window or
    // in the driver, or behind a probe.
    std::uint8_t tx_ring[kRingSize] = {};
    std::uint16_t tx_tail = 0;
    std::uint16_t tx_head = 0;
    std::uint16_t tx_unsent = 0;
    std::uint16_t tx_sent_end = 0;
    std::uint8_t tx_in_flight = 0;
    std::uint8_t tx_seq = 0;
    std::uint8_t tx_busy = 0;
    std::uint16_t pending_control = kNoControl;
    bool heartbeat_outstanding = false;
    std::uint32_t retry_count = 0;
    std::uint32_t forgiven_passes = 0;  // of those, started by a NAK_CHECKSUM and not counted
    // One frame lost among k on the line brings back up to k - 1 NAKs with the same number,
    // one for each frame behind it. A pass started by a NAK resent those k frames, so up to
    // k - 1 more NAKs with its number belong to it: they start no pass of their own.
    std::uint8_t nak_burst_number = 0;
    std::uint8_t nak_burst_left = 0;
    // The number of the peer's RESET taken last, while nothing of the new numbering has
    // passed in either direction since; -1 otherwise. A copy of that RESET is answered
    // again but resets nothing.
    std::int16_t peer_reset_number = -1;
    // Line timing, in microseconds of the link's clock: when this side's line will have sent
    // every byte written so far (a serial driver takes bytes long before they leave), and
    // when bytes from the peer last came in. byte_ns: one byte's line time at the port's rate.
    std::uint32_t byte_ns = 10'000'000'000 / kDefaultBaud;
    std::uint64_t tx_line_free_us = 0;
    std::uint64_t rx_last_us = 0;
    std::uint64_t last_timer_us = 0;  // the last link_timer call; 0: none yet
    std::uint64_t drive_gap_us = 0;   // the caller's pause between link_timer calls, smoothed
    std::uint64_t probe_from_us = 0;  // when the newest numbered frame has left the line
    // One tail-loss probe per transmission: set when frames go on the line (first sending or
    // a pass), cleared when the probe goes.
    bool probe_armed = false;
    // A peer that follows the protocol's letter answers a repeated frame with an ACK carrying
    // the number it expects next. The answer to a probe of frame p may so name p + 1: had
    // frame p + 1 gone out after the probe, that ACK would take it off the ring while it may
    // still be lost on the line. New frames therefore wait until the probe's answer is due
    // (the probe's line time and the margin after it). 0: no probe answer awaited.
    std::uint64_t probe_hold_until_us = 0;
    // Diagnostics only: tail-loss probes sent.
    std::uint32_t probes_sent = 0;
    bool link_failed = false;
    std::int64_t link_clock = 0;
    // Diagnostics only: peer RESETs that took unacknowledged message pieces with them.
    std::uint32_t resets_dropping_data = 0;

    // Receive side.
    std::uint8_t rx_ring[kRingSize] = {};
    std::uint16_t rx_read = 0;
    std::uint16_t rx_write = 0;
    std::int16_t rx_open_header = -1;
    std::uint8_t rx_expected = 0;

    std::uint8_t read_buf[kReadChunk] = {};
    // A frame is collected here and handed to the port in one write.
    std::uint8_t line_buf[kFrameLineMax] = {};
    int line_len = 0;
};

extern LinkState g_link;

// Port and raw bytes. Every write goes through write_line: one call to the port (or the
// tap) for the whole span, and the line-time estimate moves on by its length.
void write_line(const std::uint8_t* bytes, std::size_t n);
void put_byte(std::uint8_t b);
bool get_byte(std::uint8_t* b);
void put_string(const char* text);
bool input_waiting();
// Bytes the driver has yet to send: the probe's answer when one is set, else the port's;
// 0 without a port or when the port cannot tell.
int output_queued();
void init_link_state();
std::int64_t link_now();      // whole seconds
std::uint64_t link_now_us();  // the same clock, finer (its milliseconds, in microseconds)

// Frames. A frame is built in line_buf (frame_start, then put_escaped for each byte after
// the start byte) and written whole by frame_end.
void receive_byte(std::uint8_t b);
void dispatch_frame(const std::uint8_t* f);
void frame_start();
void put_escaped(std::uint8_t b);
void frame_end();
// Writes a control frame now (start, length 2, control byte, checksum), counting it sent.
void write_control_frame(std::uint8_t c);
void send_control(std::uint8_t c);

// Delivery.
void ack_through(std::uint8_t n);
void send_waiting();
void retransmit_all();
// The tail-loss probe, when one is due: the newest frame on the line, once more. Not a pass:
// it leaves retry_count, link_clock and the retransmission count alone. True when sent.
bool send_probe_if_due();
// A NAK numbered n: acknowledges up to the number before and resends the rest, unless it
// is one of the echoes of a pass already made for the same loss. checksum: a NAK_CHECKSUM.
void nak_received(std::uint8_t n, bool checksum);
// This side's own RESET waits for its ACK: the frame at the tail of the transmit ring.
bool own_reset_outstanding();
// A message piece waits in the transmit ring, on the line or not.
bool data_outstanding();
bool store_payload(const std::uint8_t* f, std::uint8_t cls);
void reset_link_state(std::uint8_t n);
void send_reset_frame(std::uint8_t n);
void send_heartbeat();
int tx_free();

// Line-settings text ("baud=57600 parity=N data=8 stop=1") to line settings; false for
// text the device could not be given. Fields the text does not name keep their values.
bool parse_line_settings(const char* text, serial::LineSettings* out);

// Seam for tests. The clock drives link_clock, the probe's timing and the modem waits. A
// wire tap, when set, takes every write in place of the port (a frame is one write). A
// carrier probe, when set, answers carrier detect in place of the port.
using WireTap = void (*)(void* ctx, const std::uint8_t* bytes, std::size_t n);
using CarrierProbe = bool (*)(void* ctx);
// Answers the bytes waiting in the driver's transmit buffer, for a tap that models one.
using OutputQueueProbe = int (*)(void* ctx);
void set_clock(serial::Clock* clock);  // nullptr: the real clock
void set_wire_tap(WireTap tap, void* ctx);
void set_carrier_probe(CarrierProbe probe, void* ctx);
void set_output_queue_probe(OutputQueueProbe probe, void* ctx);

}  // namespace vexcom
