// serial_port.h: a small binding for serial devices: POSIX termios for serial devices and
// pseudo-terminals (serial_port_posix.cpp), the Windows communications API for COM ports
// (serial_port_win.cpp). It opens, configures, reads, writes and purges one device; it knows
// nothing of any protocol spoken over the line. Every call returns a result and keeps the
// system's reason in LastError(); nothing throws.
#pragma once

#ifndef _WIN32
#include <termios.h>
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"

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
// byte is in), or after constant_ms + multiplier_ms * n in all. All three 0: wait for the n
// bytes without limit. interval_ms 0xFFFFFFFF with both totals 0: return at once with what
// is there (ReadAvailable). 0xFFFFFFFF as interval_ms beside a total means no interval limit,
// on every platform: Windows' own meaning for that combination ("return as soon as any byte
// is there") is never passed to the system.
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

#ifndef _WIN32
// The ioctl a port uses for the driver's serial information (TIOCGSERIAL, TIOCSSERIAL), so a
// test can stand in for a driver that has it; pseudo-terminals have none.
using SerialInfoIoctl = int (*)(int fd, unsigned long request, void* arg);
#endif

class SerialPort {
  public:
    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // POSIX: "COM1".."COM9" name /dev/ttyS0../dev/ttyS8; any other name is a path, used
    // unchanged. Windows: "COM1".."COM256" (any case) name \\.\COMn; a device name
    // \\.\NAME (no further '\\', '/' or ':') is kept; anything else is refused with "": a
    // typed name must not reach a file, a share (which would log on with the user's
    // credentials) or a pipe (whose server could act as the user).
    static std::string DevicePath(std::string_view name);
#ifdef _WIN32
    // Why DevicePath refused the name, as Open's error says it.
    static std::string RefusedNameText(std::string_view name);
#endif

    // Opens for exclusive reading and writing, never as the controlling terminal. Fails with
    // the system's reason for a missing, busy or non-serial device. Asks the driver to hand
    // received bytes over at once (low-latency mode) where it has such a mode; Close puts
    // the driver's flags back as they were. On Windows, Close first lets queued output go
    // (at most kDrainLimitMs) and puts back the line settings and time-outs found at Open.
    bool Open(std::string_view name);
    void Close();
    // IsOpen() is below, with the members that differ between the platforms.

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
    // Bytes written but not yet sent by the driver (its transmit buffer), or -1. A
    // pseudo-terminal passes writes on at once and always reports 0.
    int OutputQueued();
    // Carrier detect; false when the device has no modem lines.
    bool CarrierDetect();

    const std::string& LastError() const {
        return error_;
    }
    // The system's code behind LastError(): errno on POSIX, GetLastError() on Windows; 0 when
    // the last failure had none or nothing failed since Open.
    unsigned long LastSystemError() const {
        return error_code_;
    }

    // clang-format off
#ifndef _WIN32
    explicit SerialPort(SerialInfoIoctl serial_info);
    bool IsOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
#else
    bool IsOpen() const { return handle_ != nullptr; }
#endif
    // clang-format on

  private:
#ifndef _WIN32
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
    termios saved_{};
#else
    struct WinState;  // the system's records, kept out of this header
    bool Fail(const std::string& what, unsigned long code);
    bool FailOpen(unsigned long code);
    bool SetReadTimeouts(std::uint32_t interval, std::uint32_t multiplier, std::uint32_t constant);
    IoResult Transfer(bool write, std::uint8_t* buf, unsigned long n, unsigned long* done);
    void DrainOutput(Clock& clock);

    void* handle_ = nullptr;  // the port's HANDLE; nullptr when closed
    std::unique_ptr<WinState> win_;
#endif
    std::string path_;
    std::string error_;
    unsigned long error_code_ = 0;
    bool have_saved_ = false;
};

}  // namespace serial
