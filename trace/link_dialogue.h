// link_dialogue.h: reads the Out Station road back from the two byte streams of one device:
// link frames (class, number, length, checksum, payload, and the requests and replies they
// carry) and, once routing to the DSP has started, the boot loader's unframed dialogue.
// It follows the frame format on its own and shares only the Out Station's wire constants;
// it never calls into the link library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trace/decoded.h"

namespace orvel::trace {

// Frame layout on the line: start byte, then length, control, payload and checksum, each
// escaped; the length counts control, payload and checksum.
inline constexpr std::uint8_t kFrameStart = 0x24;
inline constexpr std::uint8_t kFrameEscape = 0xAA;
inline constexpr std::uint8_t kEscapedStart = 0xFE;   // 0xAA 0xFE stands for 0x24
inline constexpr std::uint8_t kEscapedEscape = 0x22;  // 0xAA 0x22 stands for 0xAA
inline constexpr std::uint8_t kMinLength = 2;
inline constexpr std::uint8_t kMaxLength = 254;
inline constexpr std::size_t kMaxFrame = 256;  // start + length + 254

// The frame receiver as the link's peer runs it: a raw start byte always begins a frame.
class FrameReceiver {
  public:
    struct Step {
        std::size_t abandoned = 0;  // bytes of a partial frame dropped by a new start byte
        bool outside = false;       // the line byte belongs to no frame
        bool bad_length = false;    // the length byte was out of range: frame dropped
        std::uint8_t length = 0;
        bool complete = false;  // frame() holds a whole frame
    };
    Step Feed(std::uint8_t line_byte);
    // The last complete frame, unescaped, start byte first.
    const std::uint8_t* frame() const { return buf_; }
    std::size_t frame_size() const { return end_; }
    // Bytes of the frame in progress (0: hunting for a start byte).
    std::size_t pending() const { return index_; }
    void Reset() { index_ = end_ = 0, escape_ = false; }

  private:
    std::uint8_t buf_[kMaxFrame] = {};
    std::size_t index_ = 0;
    std::size_t end_ = 0;
    bool escape_ = false;
};

// "frame DATA_LAST #3, length 5, checksum ok: 05 00 01" for an unescaped frame.
std::string DescribeFrame(const std::uint8_t* frame, std::size_t size);

class LinkDialogue {
  public:
    void Tx(const std::uint8_t* p, std::size_t n, std::uint64_t time_us, Items* out);
    void Rx(const std::uint8_t* p, std::size_t n, std::uint64_t time_us, Items* out);
    // The port opened or closed: whatever is pending is reported, and both streams start
    // afresh on the link.
    void Reset(std::uint64_t time_us, Items* out);

  private:
    struct Side {
        FrameReceiver receiver;
        std::vector<std::uint8_t> outside;  // a run of bytes that belong to no frame
        std::uint64_t outside_time = 0;
        bool in_message = false;  // a DATA_MORE went by: the next data frame continues it
        bool raw = false;         // routed: bytes go to and from the DSP unframed
    };

    void FeedFramed(Side& side, Dir dir, std::uint8_t b, std::uint64_t t, Items* out);
    void Frame(Side& side, Dir dir, std::uint64_t t, Items* out);
    void FlushOutside(Side& side, Dir dir, Items* out);
    void FeedBootTx(std::uint8_t b, std::uint64_t t, Items* out);
    void FeedBootRx(std::uint8_t b, std::uint64_t t, Items* out);
    void FlushBoot(Items* out);
    void EndRouting();

    Side tx_;
    Side rx_;
    // The routing request went out: the Out Station's acknowledgement of it (an ACK with
    // its number) is the last frame before the DSP speaks.
    bool rx_raw_after_ack_ = false;
    std::uint8_t routing_number_ = 0;
    std::uint8_t last_request_ = 0xFF;  // first byte of the last single-frame request

    // The boot loader's dialogue, PC side: what the bytes being collected form.
    enum class BootTx { Idle, Command, RecordLength, RecordBody };
    BootTx boot_tx_ = BootTx::Idle;
    std::vector<std::uint8_t> boot_tx_bytes_;
    std::size_t record_left_ = 0;
    std::uint64_t boot_tx_time_ = 0;
    // Its answers: after "@lv" a text up to '+', otherwise single characters.
    bool rx_version_text_ = false;
    std::vector<std::uint8_t> boot_rx_bytes_;
    std::uint64_t boot_rx_time_ = 0;
};

}  // namespace orvel::trace
