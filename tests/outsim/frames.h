// frames.h: link frames as the tests spell them: the tests' own frame encoder and a decoder
// written from the frame format alone, sharing nothing with the simulator, so that a fault
// there shows up as a disagreement here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/frame_bytes.h"

namespace outsimtest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) {
        out.push_back(static_cast<std::uint8_t>(x));
    }
    return out;
}

inline Bytes Str(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Frame classes (bits 7..5 of the control byte).
enum Cls : std::uint8_t {
    ACK = 0,
    RESET_REQUEST = 1,
    NAK_SEQUENCE = 2,
    NAK_CHECKSUM = 3,
    DATA_MORE = 4,
    RESET = 5,
    DATA_LAST = 6,
    HEARTBEAT = 7,
};

inline std::uint8_t Ctl(Cls c, unsigned n) {
    return static_cast<std::uint8_t>(c << 5 | (n & 31));
}

// Start byte, then L, control, payload and checksum, escaped; checksum_delta != 0 spoils
// the checksum.
inline Bytes Frame(std::uint8_t control, const Bytes& payload = {}, int checksum_delta = 0) {
    return EncodeFrame(control, payload, checksum_delta);
}

inline Bytes Ack(unsigned n) {
    return Frame(Ctl(ACK, n));
}

struct Decoded {
    std::uint8_t control = 0;
    Bytes payload;
    bool checksum_ok = false;
    Bytes line;  // the bytes it came in, escapes and all

    unsigned cls() const { return control >> 5; }
    unsigned number() const { return control & 31; }
};

// Rebuilds frames from line bytes fed one at a time; bytes outside frames are kept apart.
class Decoder {
  public:
    // The frame that this byte completes, if any.
    std::optional<Decoded> Feed(std::uint8_t raw) {
        if (raw == 0x24) {
            if (in_frame_) {
                outside_.insert(outside_.end(), current_.line.begin(), current_.line.end());
            }
            in_frame_ = true;
            escaped_ = false;
            body_.clear();
            current_ = Decoded{};
            current_.line.push_back(raw);
            return std::nullopt;
        }
        if (!in_frame_) {
            outside_.push_back(raw);
            return std::nullopt;
        }
        current_.line.push_back(raw);
        std::uint8_t b = raw;
        if (escaped_) {
            escaped_ = false;
            b = raw == 0xFE ? 0x24 : raw == 0x22 ? 0xAA : raw;
        } else if (raw == 0xAA) {
            escaped_ = true;
            return std::nullopt;
        }
        body_.push_back(b);
        if (body_.size() < 2 || body_.size() < std::size_t{body_[0]} + 1) {
            return std::nullopt;
        }
        in_frame_ = false;
        current_.control = body_[1];
        current_.payload.assign(body_.begin() + 2, body_.end() - 1);
        int sum = 0;
        for (std::size_t i = 1; i < body_.size(); ++i) {
            sum += body_[i];
        }
        current_.checksum_ok = sum % 256 == 0;
        return current_;
    }

    // Bytes seen outside any frame so far; taken out by the call.
    Bytes TakeOutside() {
        Bytes out;
        out.swap(outside_);
        return out;
    }

  private:
    bool in_frame_ = false;
    bool escaped_ = false;
    Bytes body_;  // unescaped, from L on
    Decoded current_;
    Bytes outside_;
};

}  // namespace outsimtest
