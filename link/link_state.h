// link_state.h: private to the link library. The one library-wide link-state record, the
// internal operations the frame receiver and the delivery code share, and the seam through
// which tests replace the clock, the wire and carrier detect. Not installed, not exported.
#pragma once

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

inline constexpr std::uintptr_t kTickTimerId = 1;  // any non-zero id: the tick counts as registered
inline constexpr std::uint32_t kTickMs = 250;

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

    // Transmit side. Frames in [tx_tail, tx_unsent) are on the line; [tx_unsent, tx_head)
    // wait for room in the send window.
    std::uint8_t tx_ring[kRingSize] = {};
    std::uint16_t tx_tail = 0;
    std::uint16_t tx_head = 0;
    std::uint16_t tx_unsent = 0;
    std::uint8_t tx_in_flight = 0;
    std::uint8_t tx_seq = 0;
    std::uint8_t tx_busy = 0;
    std::uint16_t pending_control = kNoControl;
    bool heartbeat_outstanding = false;
    std::uint32_t retry_count = 0;
    // One frame lost among k on the line brings back up to k - 1 NAKs with the same number,
    // one for each frame behind it. A pass started by a NAK resent those k frames, so up to
    // k - 1 more NAKs with its number belong to it: they start no pass of their own.
    std::uint8_t nak_burst_number = 0;
    std::uint8_t nak_burst_left = 0;
    // The number of the peer's RESET taken last, while nothing of the new numbering has
    // passed in either direction since; -1 otherwise. A copy of that RESET is answered
    // again but resets nothing.
    std::int16_t peer_reset_number = -1;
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
};

extern LinkState g_link;

// Port and raw bytes.
void put_byte(std::uint8_t b);
bool get_byte(std::uint8_t* b);
void put_string(const char* text);
bool input_waiting();
void init_link_state();
std::int64_t link_now();  // whole seconds

// Frames.
void receive_byte(std::uint8_t b);
void dispatch_frame(const std::uint8_t* f);
void put_escaped(std::uint8_t b);
// Writes a control frame now (start, length 2, control byte, checksum), counting it sent.
void write_control_frame(std::uint8_t c);
void send_control(std::uint8_t c);

// Delivery.
void ack_through(std::uint8_t n);
void send_waiting();
void retransmit_all();
// A NAK numbered n: acknowledges up to the number before and resends the rest, unless it
// is one of the echoes of a pass already made for the same loss.
void nak_received(std::uint8_t n);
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

// Seam for tests. The clock drives link_clock and the modem waits. A wire tap, when set,
// takes every written byte in place of the port. A carrier probe, when set, answers
// carrier detect in place of the port.
using WireTap = void (*)(void* ctx, std::uint8_t b);
using CarrierProbe = bool (*)(void* ctx);
void set_clock(serial::Clock* clock);  // nullptr: the real clock
void set_wire_tap(WireTap tap, void* ctx);
void set_carrier_probe(CarrierProbe probe, void* ctx);

}  // namespace vexcom
