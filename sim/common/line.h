// line.h: a simulator's end of the serial line: a pseudo-terminal master (with a slave
// descriptor kept open so the line survives the utility closing and reopening it) or a real
// device, with optional pacing to a line rate. Every wait can be cut short by Interrupt().
// It knows no dialogue; both equipment simulators serve their line through it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "platform/clock.h"
#include "serial/serial_port.h"

namespace simcommon {

class Line {
  public:
    enum class Result {
        Ok,
        Timeout,      // nothing (or not enough) arrived in time
        Interrupted,  // Interrupt() was called
        Failed,       // the device failed; error() says why
    };

    // line_baud: the rate a device is set to (a pseudo-terminal carries it only as a
    // setting). pace_baud 0: unpaced. byte_gap_ms > 0: writes go out one byte at a time.
    Line(serial::Clock& clock, std::uint32_t line_baud, std::uint32_t pace_baud,
         std::uint32_t byte_gap_ms);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    bool OpenPty(std::string* slave_path, std::string* error);
    bool OpenDevice(const std::string& path, std::string* error);
    // device empty: OpenPty; otherwise OpenDevice. *path receives what the utility opens.
    bool Open(const std::string& device, std::string* path, std::string* error);
    void Close();
    // Drops the line as an unplugged adapter would; every later call fails.
    void HangUp();

    // Thread-safe: makes the current and every later wait return Interrupted.
    void Interrupt();

    // Exactly n bytes; timeout_ms is the longest silence allowed before and between bytes,
    // -1 for no limit. On a time-out the bytes that did arrive are kept for the next read.
    Result Read(std::uint8_t* buf, std::size_t n, int timeout_ms);
    Result ReadByte(std::uint8_t* b, int timeout_ms) { return Read(b, 1, timeout_ms); }
    // Puts a byte back in front of the input, for the next reader to see first.
    void Unread(std::uint8_t b);

    Result Write(const std::uint8_t* data, std::size_t n);
    // Waits ms on the line's clock; Interrupted if stopped meanwhile.
    Result Sleep(std::uint32_t ms);

    // Drops what has arrived so far, without waiting.
    Result DiscardPending();
    // Drops input until nothing has arrived for quiet_ms.
    Result DiscardUntilQuiet(std::uint32_t quiet_ms);

    // Paced: how much later than now the bytes read so far have fully arrived on the line
    // (0 once they have, and always 0 unpaced). A reply delay counts from that arrival.
    std::chrono::nanoseconds ArrivalLag() const;

    // Pseudo-terminal: clears an exclusive-use mark left on the line. True if one was set.
    bool ReleaseExclusive();

    const std::string& error() const { return error_; }

  private:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Waits for input or the time-out; reads what is there into in_. Ok when bytes came.
    Result Fill(int timeout_ms);
    Result WriteAll(const std::uint8_t* data, std::size_t n);
    // Sleeps on the real clock until t (pacing); Interrupted if stopped meanwhile.
    Result SleepUntil(TimePoint t);
    // When the next paced byte may start: the line is free and what was read has arrived.
    TimePoint TxStart() const;
    std::chrono::nanoseconds ByteTime(std::size_t n) const;
    bool Fail(const std::string& what, int err);

    serial::Clock& clock_;
    std::uint32_t line_baud_;
    std::uint32_t pace_baud_;
    std::uint32_t byte_gap_ms_;

    int fd_ = -1;             // master or device, non-blocking
    int keep_slave_ = -1;     // pseudo-terminal only
    int wake_[2] = {-1, -1};  // Interrupt() writes to wake_[1]
    serial::SerialPort device_;

    // Received bytes not yet taken, and (paced) when the last of them has fully arrived.
    std::deque<std::uint8_t> in_;
    TimePoint in_ready_{};
    TimePoint taken_ready_{};  // arrival of the last byte handed to a reader
    TimePoint rx_line_free_{};
    TimePoint tx_line_free_{};
    std::chrono::nanoseconds wake_late_{0};  // how late paced wake-ups typically come
    bool have_gap_byte_ = false;
    std::uint64_t last_gap_byte_ms_ = 0;  // when the last byte went out (byte_gap_ms_ only)
    std::string error_;
};

}  // namespace simcommon
