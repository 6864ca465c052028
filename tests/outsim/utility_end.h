// utility_end.h: the utility's end of the line in the simulator's tests: it opens the device
// as the utility does (exclusive, 57600 8N1) and writes and reads exactly what a test spells
// out, raw bytes or whole frames. No dialogue logic lives here on purpose.
#pragma once

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "serial/serial_port.h"
#include "tests/outsim/frames.h"

namespace outsimtest {

class UtilityEnd {
  public:
    explicit UtilityEnd(const std::string& device) { Open(device); }

    bool Open(const std::string& device) {
        if (!port_.Open(device)) {
            return false;
        }
        serial::LineSettings s;
        s.baud = 57600;
        return port_.Configure(s);
    }
    void Close() {
        port_.Close();
        in_.clear();
    }
    bool is_open() const { return port_.IsOpen(); }

    void Write(const Bytes& b) { port_.Write(b.data(), b.size()); }
    void Write(const std::string& raw) { Write(Str(raw)); }

    // Up to n raw bytes within timeout_ms in all.
    Bytes Read(std::size_t n, int timeout_ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (in_.size() < n && Fill(end)) {
        }
        const std::size_t k = std::min(n, in_.size());
        Bytes out(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(k));
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(k));
        return out;
    }

    // Everything that comes until the line has been quiet for quiet_ms, or for limit_ms in
    // all.
    Bytes ReadUntilQuiet(int quiet_ms, int limit_ms = 5000) {
        const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
        while (Clock::now() < end &&
               Fill(std::min(end, Clock::now() + std::chrono::milliseconds(quiet_ms)))) {
        }
        Bytes out(in_.begin(), in_.end());
        in_.clear();
        return out;
    }

    // True when nothing at all arrives for ms.
    bool Quiet(int ms) { return Read(1, ms).empty(); }

    // The next whole frame within timeout_ms; raw bytes before it go to *outside.
    std::optional<Decoded> ReadFrame(int timeout_ms, Bytes* outside = nullptr) {
        Decoder d;
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            while (!in_.empty()) {
                const std::uint8_t b = in_.front();
                in_.pop_front();
                if (auto f = d.Feed(b)) {
                    if (outside != nullptr) {
                        *outside = d.TakeOutside();
                    }
                    return f;
                }
            }
            if (!Fill(end)) {
                return std::nullopt;
            }
        }
    }

    // True once the far end has dropped the line (an unplugged adapter).
    bool HungUp() { return hung_up_; }

  private:
    using Clock = std::chrono::steady_clock;

    // Waits for more bytes until end; false on time-out or a dropped line.
    bool Fill(Clock::time_point end) {
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{port_.fd(), POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
                return false;
            }
            std::uint8_t buf[512];
            std::size_t got = 0;
            if (port_.ReadAvailable(buf, sizeof buf, &got) != serial::IoResult::Ok) {
                hung_up_ = true;
                return false;
            }
            if (got > 0) {
                in_.insert(in_.end(), buf, buf + got);
                return true;
            }
        }
    }

    serial::SerialPort port_;
    std::deque<std::uint8_t> in_;
    bool hung_up_ = false;
};

}  // namespace outsimtest
