// link_peer.h: the Out Station's end of the link. It rebuilds frames from the line bytes
// (escapes, length, checksum), acknowledges or rejects them, reassembles the utility's
// messages, and sends its own messages as numbered frames that it keeps, and sends again,
// until they are acknowledged.
//
// Pure logic: line bytes and the time come in, the bytes to write collect in an output
// buffer that the owner drains. No I/O, no thread, no clock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "sim/outstation/outsim.h"

namespace outsim {

using Bytes = std::vector<std::uint8_t>;

// Frame classes, in bits 7..5 of the control byte; bits 4..0 carry a number.
enum FrameClass : std::uint8_t {
    kAck = 0,
    kResetRequest = 1,
    kNakSequence = 2,
    kNakChecksum = 3,
    kDataMore = 4,
    kReset = 5,
    kDataLast = 6,
    kHeartbeat = 7,
};

inline constexpr std::uint8_t kFrameStart = 0x24;
inline constexpr std::uint8_t kEscape = 0xAA;
inline constexpr std::size_t kMaxPayload = 252;  // L = payload + 2 must stay within 254
// An unacknowledged frame goes out again after this long without progress.
inline constexpr std::uint64_t kRetransmitMs = 2000;

inline constexpr std::uint8_t Control(FrameClass c, unsigned number) {
    return static_cast<std::uint8_t>((c << 5) | (number & 0x1F));
}

// A whole frame as it goes on the line: start byte, then length, control, payload and
// checksum, each escaped.
Bytes EncodeFrame(std::uint8_t control, const std::uint8_t* payload, std::size_t size);

// Rebuilds frames from line bytes: escapes undone, the length checked. A raw start byte
// always begins a new frame, whatever was in progress.
class FrameReceiver {
  public:
    enum class Step {
        Outside,    // the byte belongs to no frame
        Pending,    // a frame is in progress
        Complete,   // frame() holds a whole frame
        Dropped,    // a length below 2 or above 254 ended the frame in progress
        Restarted,  // a start byte cut the frame in progress short and begins the next one
    };

    Step Feed(std::uint8_t b);
    void Reset() {
        index_ = 0;
        escape_pending_ = false;
    }
    // After Complete: the frame, unescaped: start byte, L, control, payload, checksum.
    const std::uint8_t* frame() const { return frame_; }
    // The sum of control, payload and checksum is zero.
    bool ChecksumOk() const;

  private:
    std::uint8_t frame_[256] = {};
    std::size_t index_ = 0;  // 0: hunting for a start byte
    std::size_t end_ = 0;    // L + 2 once the length is in
    bool escape_pending_ = false;
};

class LinkPeer {
  public:
    static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

    class Listener {
      public:
        virtual ~Listener() = default;
        // A whole message from the utility; its last frame has been acknowledged already.
        virtual void OnMessage(const Bytes& message) = 0;
        // The utility restarted the link (RESET or RESET_REQUEST): both directions start
        // over and everything unacknowledged is gone.
        virtual void OnLinkReset() = 0;
        // Something worth a log line.
        virtual void OnNote(const std::string& text) = 0;
    };

    // retransmit_limit: passes without any acknowledgement after which the frames waiting
    // are dropped (0: never give up). The link's figures are added to *counters.
    LinkPeer(Listener& listener, int retransmit_limit, Counters* counters);

    // One byte as it came off the line.
    void Receive(std::uint8_t b, std::uint64_t now_ms);
    // Sends a message at once, as DATA_MORE pieces of 252 bytes and a DATA_LAST, and keeps
    // the frames until acknowledged. An empty message is one empty DATA_LAST.
    void Send(const Bytes& message, std::uint64_t now_ms);
    // Retransmits once kRetransmitMs have passed without progress.
    void Tick(std::uint64_t now_ms);
    // When Tick next has work; kNever when no frame is waiting for acknowledgement.
    std::uint64_t NextDueMs() const;

    // What a received RESET numbered n does: both directions restart at n + 1, every frame
    // waiting is dropped, and ACK n goes out.
    void RestartAsIfReset(std::uint8_t n, std::uint64_t now_ms);
    // Restarts the link from this end: both directions at 0, everything waiting dropped, and
    // a RESET 31 sent, kept until acknowledged like a numbered frame.
    void RestartWithOwnReset(std::uint64_t now_ms);
    // Drops the frames waiting for acknowledgement without sending anything; returns how
    // many there were.
    std::size_t DropUnacknowledged();

    // The bytes to write, in order; the owner takes them after each call above.
    Bytes TakeOutput();

  private:
    struct Stored {
        std::uint8_t control;
        Bytes line;  // the encoded frame, ready to go out again
    };

    void Dispatch(const std::uint8_t* frame, std::uint64_t now_ms);
    void SendControl(std::uint8_t control);
    void Queue(std::uint8_t control, const std::uint8_t* payload, std::size_t size,
               std::uint64_t now_ms);
    void AckThrough(unsigned n);
    void RetransmitAll(std::uint64_t now_ms);
    void ResetState(unsigned n, std::uint64_t now_ms);
    void TakePiece(const std::uint8_t* payload, std::size_t size, bool last);

    Listener& listener_;
    int retransmit_limit_;

    FrameReceiver receiver_;

    unsigned rx_expected_ = 0;
    unsigned tx_seq_ = 0;
    Bytes assembling_;  // pieces of a message still open (DATA_MORE received)
    bool assembling_open_ = false;

    std::deque<Stored> waiting_;  // own frames not yet acknowledged, oldest first
    std::uint64_t last_progress_ms_ = 0;
    int passes_without_ack_ = 0;

    Bytes out_;
    Counters& counters_;
};

}  // namespace outsim
