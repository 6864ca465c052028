// direct_port.h: the main window's own serial connection to the Base Station: open and
// configure at 115200 8N1, exact reads with the 5-second budget, writes, purge and the
// link check. It does not run any dialogue beyond the link check; those build on it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "serial/serial_port.h"
#include "wire/basestation.h"

namespace orvel {

class DirectPort {
  public:
    // One port read returns after n bytes, a 50 ms gap, or 50 + 10 * n ms in all.
    static constexpr serial::ReadTimeouts kReadTimeouts{50, 10, 50};
    // ReadExact's budget, tested only after a read, and its pause between reads.
    static constexpr std::uint32_t kReadExactBudgetMs = 5000;
    static constexpr std::uint32_t kReadExactPauseMs = 100;
    static constexpr std::uint32_t kLinkCheckSettleMs = 500;

    explicit DirectPort(serial::Clock& clock = serial::DefaultClock()) : clock_(clock) {}

    // Opens the device for exclusive use and configures it; m_bPortOpen follows the result.
    bool Open(std::string_view name);
    // Opens without touching the line settings (the version read reopens this way).
    bool OpenRaw(std::string_view name);
    // Closes if open; m_bPortOpen becomes false.
    void Close();
    bool IsHandleOpen() const { return port_.IsOpen(); }

    // Line settings and time-outs of the direct port; reports success as long as the
    // port is open, whatever the device accepted (a modem-line refusal is no failure).
    bool ConfigurePort();

    // Sends the bytes unchanged; false on a closed port or a hard error.
    bool Write(const std::uint8_t* data, std::size_t n);
    bool WriteByte(std::uint8_t b) { return Write(&b, 1); }
    // True when exactly n bytes arrived within the budget; what did arrive stays in buf.
    bool ReadExact(std::uint8_t* buf, std::size_t n);
    // Reads a 32-bit little-endian status word.
    bool ReadStatus(std::uint32_t* value);
    // Lets pending output go, then discards stale input.
    bool Purge();
    // The link check that precedes a software write: RESET frame, then status 25 and 25|28.
    bool InitialiseBaseLink();

    // For a program that stops on a signal: once *stop is set, every ReadExact fails at its
    // next read (within one read's time-out) as a hard error, "stopped", so that each
    // dialogue ends by its own failure path. Null (the default): reads are never stopped.
    void SetStopFlag(const std::atomic<bool>* stop) { stop_ = stop; }

    // A hard error (device gone, I/O failure, port closed) since the last ClearError().
    bool HadHardError() const { return hard_error_; }
    const std::string& LastError() const { return error_; }
    void ClearError();

    serial::Clock& clock() { return clock_; }

    bool m_bPortOpen = false;

  private:
    void NoteHardError();

    serial::Clock& clock_;
    serial::SerialPort port_;
    const std::atomic<bool>* stop_ = nullptr;
    bool hard_error_ = false;
    std::string error_;
};

// The 48-byte name field: the low 8 bits of each character, a zero after the last,
// zeros to the end. A name of 48 characters or more does not fit: false, *error says so.
bool BuildNameField(std::string_view name, std::array<std::uint8_t, wire::NAME_FIELD_SIZE>* field,
                    std::string* error);

// A 50-byte transfer block: 16-bit count, then the data area.
struct TransferBlock {
    std::uint16_t count = 0;
    std::array<std::uint8_t, wire::BLOCK_DATA_SIZE> data{};

    std::array<std::uint8_t, wire::BLOCK_SIZE> Encode() const;
    // Fails on a count above 48, which no sender may use.
    static bool Decode(const std::uint8_t* raw, TransferBlock* out);
};

}  // namespace orvel
