// serial_port.h: a small POSIX termios binding for serial devices and pseudo-terminals.
// It opens, configures, reads, writes and purges one device; it knows nothing of any
// protocol spoken over the line. Every call returns a result and keeps the system's
// reason in LastError(); nothing throws.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clock.h"

namespace serial {

enum class Parity { None, Odd, Even, Mark, Space };

// Raw 8-bit line, no hardware or software flow control; the rest is the caller's.
struct LineSettings {
    std::uint32_t baud = 115200;
    int data_bits = 8;  // 5 to 8
    Parity parity = Parity::None;
    int stop_bits = 1;  // 1 or 2
    bool dtr = false;   // assert DTR
    bool rts = false;   // assert RTS
};

// Read time-outs with the semantics of the Win32 COMMTIMEOUTS record: a read of n bytes
// returns when n bytes arrived, when interval_ms passes between two bytes (once the first
// byte is in), or after constant_ms + multiplier_ms * n in all.
struct ReadTimeouts {
    std::uint32_t interval_ms = 50;
    std::uint32_t multiplier_ms = 10;
    std::uint32_t constant_ms = 50;
};

enum class IoResult {
    Ok,         // the call completed; for reads, see the byte count
    NotOpen,    // no device is open
    HardError,  // the device failed or went away; LastError() says why
};

// The ioctl a port uses for the driver's serial information (TIOCGSERIAL, TIOCSSERIAL), so a
// test can stand in for a driver that has it; pseudo-terminals have none.
using SerialInfoIoctl = int (*)(int fd, unsigned long request, void* arg);

class SerialPort {
  public:
    SerialPort();
    explicit SerialPort(SerialInfoIoctl serial_info);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // "COM1".."COM9" name /dev/ttyS0../dev/ttyS8; any other name is a path, used unchanged.
    static std::string DevicePath(std::string_view name);

    // Opens for exclusive reading and writing, never as the controlling terminal. Fails with
    // the system's reason for a missing, busy or non-serial device. Asks the driver to hand
    // received bytes over at once (low-latency mode) where it has such a mode; Close puts
    // the driver's flags back as they were.
    bool Open(std::string_view name);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    // Applies the line settings. Modem-line requests that the device refuses (pseudo-
    // terminals and gadget ports have none) are not failures.
    bool Configure(const LineSettings& settings);
    // Keeps the device's settings as found, and puts them back (used around an open session).
    bool SaveSettings();
    bool RestoreSettings();

    // One timed read, as described at ReadTimeouts. *got receives the count (possibly 0).
    IoResult Read(std::uint8_t* buf, std::size_t n, std::size_t* got, const ReadTimeouts& t,
                  Clock& clock = DefaultClock());
    // Whatever is buffered now, without waiting.
    IoResult ReadAvailable(std::uint8_t* buf, std::size_t n, std::size_t* got);
    // Writes every byte; waits while the device cannot take more.
    IoResult Write(const std::uint8_t* buf, std::size_t n, Clock& clock = DefaultClock());

    // Waits until the output queue has gone out, then discards unread input. Output is
    // flushed only when it has not gone out within kDrainLimitMs (a wedged device): on a
    // pseudo-terminal a flush drops what the peer has not read yet.
    bool Purge(Clock& clock = DefaultClock());
    static constexpr std::uint32_t kDrainLimitMs = 2000;
    // Discards both queues outright, for a port being closed or reset.
    bool DiscardAll();
    // Bytes waiting in the input queue, or -1.
    int InputQueued();
    // Carrier detect; false when the device has no modem lines.
    bool CarrierDetect();

    int fd() const { return fd_; }
    const std::string& LastError() const { return error_; }

  private:
    bool Fail(const std::string& what, int err);
    bool FailOpen(int err);
    bool SetModemLine(int bit, bool on);
    void EnableLowLatency();
    void RestoreLowLatency();

    SerialInfoIoctl serial_info_;
    // The driver's serial flags before Open set low-latency mode; put back only when it did.
    int serial_flags_before_ = 0;
    bool low_latency_set_ = false;
    int fd_ = -1;
    std::string path_;
    std::string error_;
    termios saved_{};
    bool have_saved_ = false;
};

}  // namespace serial
