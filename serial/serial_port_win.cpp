// Windows implementation of SerialPort: the communications API (DCB for the line,
// COMMTIMEOUTS for the reads) on an overlapped handle. Every wait is the system's own:
// GetOverlappedResult blocks until the driver completes the transfer or its time-out ends.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <limits>

#include "platform/win32_text.h"
#include "serial/serial_port.h"
#include "trace/wire_trace.h"

namespace serial {

struct SerialPort::WinState {
    DCB found_dcb{};  // as Open found them; Close puts them back
    COMMTIMEOUTS found_timeouts{};
    DCB saved_dcb{};          // SaveSettings
    COMMTIMEOUTS timeouts{};  // as last set on the handle
    // One event each, so a read waiting in one thread never shares its OVERLAPPED record with
    // a write from another.
    HANDLE read_event = nullptr;
    HANDLE write_event = nullptr;

    ~WinState() {
        if (read_event != nullptr) {
            CloseHandle(read_event);
        }
        if (write_event != nullptr) {
            CloseHandle(write_event);
        }
    }
};

namespace {

// A write that makes no progress for this long means the device is wedged; at any line
// rate this project uses, a healthy device takes a byte within microseconds to milliseconds.
constexpr DWORD kWriteStallMs = 10000;
// The longest single transfer handed to the system; longer writes go in several.
constexpr std::size_t kMaxTransfer = 1u << 30;
// Longest total read time-out passed on: the system computes the total in 32 bits, and
// MAXDWORD has special meanings in some of the fields.
constexpr std::uint64_t kMaxTotalMs = MAXDWORD - 1;

bool AllowedBaud(std::uint32_t baud) {
    static constexpr std::uint32_t kTable[] = {300,   600,   1200,   2400,   4800,   9600,  19200,
                                               38400, 57600, 115200, 230400, 460800, 921600};
    return std::find(std::begin(kTable), std::end(kTable), baud) != std::end(kTable);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char ca = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        const char cb = (b[i] >= 'A' && b[i] <= 'Z') ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (ca != cb) {
            return false;
        }
    }
    return true;
}

HANDLE Handle(void* h) {
    return static_cast<HANDLE>(h);
}

}  // namespace

SerialPort::SerialPort() = default;

SerialPort::~SerialPort() {
    Close();
}

std::string SerialPort::DevicePath(std::string_view name) {
    // COM1..COM256 as the operator types them; no leading zeros.
    if (name.size() >= 4 && name.size() <= 6 && EqualsNoCase(name.substr(0, 3), "com")) {
        const std::string_view digits = name.substr(3);
        unsigned value = 0;
        bool ok = digits[0] != '0';
        for (char c : digits) {
            ok = ok && c >= '0' && c <= '9';
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (ok && value >= 1 && value <= 256) {
            return "\\\\.\\COM" + std::string(digits);
        }
        return {};
    }
    // A device in the system's device namespace, by its own name: nothing below it, no drive.
    constexpr std::string_view kDevicePrefix = "\\\\.\\";
    if (name.size() > kDevicePrefix.size() &&
        name.substr(0, kDevicePrefix.size()) == kDevicePrefix) {
        const std::string_view device = name.substr(kDevicePrefix.size());
        if (device.find_first_of("\\/:") == std::string_view::npos && device != "." &&
            device != "..") {
            return std::string(name);
        }
    }
    return {};
}

bool SerialPort::Fail(const std::string& what, unsigned long code) {
    error_ = what + ": " + win32::SystemMessage(code);
    error_code_ = code;
    return false;
}

bool SerialPort::FailOpen(unsigned long code) {
    wire_trace::NoteOpen(path_, static_cast<int>(code));
    return Fail(path_, code);
}

std::string SerialPort::RefusedNameText(std::string_view name) {
    return (name.empty() ? std::string("(empty device name)") : std::string(name)) +
           " (not a COM port: COM1 to COM256, or \\\\.\\NAME)";
}

bool SerialPort::Open(std::string_view name) {
    Close();
    error_code_ = 0;
    path_ = DevicePath(name);
    if (path_.empty()) {
        wire_trace::NoteOpen(name, ERROR_INVALID_NAME);
        error_ = RefusedNameText(name);
        error_code_ = ERROR_INVALID_NAME;
        return false;
    }
    // Exclusive (no sharing), and as a client that lets the device identify the user but
    // never act as the user.
    HANDLE h = CreateFileW(
        win32::Widen(path_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return FailOpen(GetLastError());
    }
    auto state = std::make_unique<WinState>();
    state->found_dcb.DCBlength = sizeof(DCB);
    // A file, a console or the null device opens as well; only a serial driver has a line.
    if (GetFileType(h) != FILE_TYPE_CHAR || !GetCommState(h, &state->found_dcb)) {
        CloseHandle(h);
        wire_trace::NoteOpen(path_, ERROR_BAD_DEVICE);
        error_ = path_ + ": not a serial device";
        error_code_ = ERROR_BAD_DEVICE;
        return false;
    }
    // Reads start as "return at once"; a write that makes no progress ends after the stall
    // limit (the totals count per write call, and each call that moves bytes starts anew).
    COMMTIMEOUTS initial{};
    initial.ReadIntervalTimeout = MAXDWORD;
    initial.WriteTotalTimeoutConstant = kWriteStallMs;
    // Each call is checked before the next, so the reason is the failing call's own.
    if ((state->read_event = CreateEventW(nullptr, TRUE, FALSE, nullptr)) == nullptr ||
        (state->write_event = CreateEventW(nullptr, TRUE, FALSE, nullptr)) == nullptr ||
        !GetCommTimeouts(h, &state->found_timeouts) || !SetCommTimeouts(h, &initial)) {
        const DWORD code = GetLastError();
        CloseHandle(h);
        return FailOpen(code);
    }
    state->timeouts = initial;
    // A line error left over from the last user would otherwise hold up the first transfer.
    DWORD errors = 0;
    ClearCommError(h, &errors, nullptr);
    handle_ = h;
    win_ = std::move(state);
    have_saved_ = false;
    error_.clear();
    wire_trace::NoteOpen(path_, 0);
    return true;
}

void SerialPort::Close() {
    if (handle_ == nullptr) {
        return;
    }
    HANDLE h = Handle(handle_);
    // Putting the line settings back while bytes still go out would change their rate.
    DrainOutput(DefaultClock());
    SetCommState(h, &win_->found_dcb);
    SetCommTimeouts(h, &win_->found_timeouts);
    CloseHandle(h);
    handle_ = nullptr;
    win_.reset();
    have_saved_ = false;
    wire_trace::NoteClose(path_);
}

bool SerialPort::Configure(const LineSettings& s) {
    if (handle_ == nullptr) {
        return Fail(path_.empty() ? "port" : path_, ERROR_INVALID_HANDLE);
    }
    HANDLE h = Handle(handle_);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) {
        return Fail(path_, GetLastError());
    }
    if (!AllowedBaud(s.baud)) {
        return Fail(path_ + " (baud " + std::to_string(s.baud) + ")", ERROR_INVALID_PARAMETER);
    }
    if (s.data_bits < 5 || s.data_bits > 8) {
        return Fail(path_ + " (data bits)", ERROR_INVALID_PARAMETER);
    }
    if (s.stop_bits != 1 && s.stop_bits != 2) {
        return Fail(path_ + " (stop bits)", ERROR_INVALID_PARAMETER);
    }
    dcb.BaudRate = s.baud;
    dcb.ByteSize = static_cast<BYTE>(s.data_bits);
    switch (s.parity) {
        case Parity::None:
            dcb.Parity = NOPARITY;
            break;
        case Parity::Odd:
            dcb.Parity = ODDPARITY;
            break;
        case Parity::Even:
            dcb.Parity = EVENPARITY;
            break;
        case Parity::Mark:
            dcb.Parity = MARKPARITY;
            break;
        case Parity::Space:
            dcb.Parity = SPACEPARITY;
            break;
    }
    dcb.StopBits = s.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    // Raw bytes, no flow control of either kind, no parity checking on input (as the POSIX
    // side clears INPCK), and a line error never stops later transfers.
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fDtrControl = s.dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fRtsControl = s.rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    if (!SetCommState(h, &dcb)) {
        return Fail(path_, GetLastError());
    }
    wire_trace::NoteSettings(path_, s);
    return true;
}

bool SerialPort::SaveSettings() {
    if (handle_ == nullptr) {
        return Fail(path_, ERROR_INVALID_HANDLE);
    }
    win_->saved_dcb.DCBlength = sizeof(DCB);
    if (!GetCommState(Handle(handle_), &win_->saved_dcb)) {
        return Fail(path_, GetLastError());
    }
    have_saved_ = true;
    return true;
}

bool SerialPort::RestoreSettings() {
    if (handle_ == nullptr || !have_saved_) {
        return false;
    }
    if (!SetCommState(Handle(handle_), &win_->saved_dcb)) {
        return Fail(path_, GetLastError());
    }
    return true;
}

bool SerialPort::SetReadTimeouts(std::uint32_t interval, std::uint32_t multiplier,
                                 std::uint32_t constant) {
    COMMTIMEOUTS t = win_->timeouts;
    t.ReadIntervalTimeout = interval;
    t.ReadTotalTimeoutMultiplier = multiplier;
    t.ReadTotalTimeoutConstant = constant;
    const COMMTIMEOUTS& now = win_->timeouts;
    if (t.ReadIntervalTimeout == now.ReadIntervalTimeout &&
        t.ReadTotalTimeoutMultiplier == now.ReadTotalTimeoutMultiplier &&
        t.ReadTotalTimeoutConstant == now.ReadTotalTimeoutConstant) {
        return true;
    }
    if (!SetCommTimeouts(Handle(handle_), &t)) {
        return Fail(path_, GetLastError());
    }
    win_->timeouts = t;
    return true;
}

// One overlapped transfer, waited for in the system, and the bytes it moved put in the wire
// trace. A removed adapter or a hung-up line fails here (access denied, bad command, device
// removed, operation aborted, broken pipe): a hard error.
IoResult SerialPort::Transfer(bool write, std::uint8_t* buf, unsigned long n, unsigned long* done) {
    HANDLE h = Handle(handle_);
    OVERLAPPED ov{};
    ov.hEvent = write ? win_->write_event : win_->read_event;
    BOOL ok = write ? WriteFile(h, buf, n, nullptr, &ov) : ReadFile(h, buf, n, nullptr, &ov);
    DWORD code = ok ? ERROR_SUCCESS : GetLastError();
    DWORD count = 0;
    if (ok || code == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(h, &ov, &count, TRUE);
        code = ok ? ERROR_SUCCESS : GetLastError();
    } else {
        count = static_cast<DWORD>(ov.InternalHigh);
    }
    *done = count;
    if (count > 0) {
        if (write) {
            wire_trace::NoteTx(path_, buf, count);
        } else {
            wire_trace::NoteRx(path_, buf, count);
        }
    }
    // A time-out is a transfer's normal end: Windows completes it as a success with the bytes
    // moved so far, Wine reports ERROR_TIMEOUT beside the same count.
    if (ok || code == ERROR_TIMEOUT) {
        return IoResult::Ok;
    }
    Fail(path_, code);
    return IoResult::HardError;
}

IoResult SerialPort::ReadAvailable(std::uint8_t* buf, std::size_t n, std::size_t* got) {
    *got = 0;
    if (handle_ == nullptr) {
        Fail("port", ERROR_INVALID_HANDLE);
        return IoResult::NotOpen;
    }
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(Handle(handle_), &errors, &stat)) {
        Fail(path_, GetLastError());
        return IoResult::HardError;
    }
    if (stat.cbInQue == 0 || n == 0) {
        return IoResult::Ok;
    }
    // Return-at-once time-outs: whatever is there by now, which may be more than was counted.
    if (!SetReadTimeouts(MAXDWORD, 0, 0)) {
        return IoResult::HardError;
    }
    DWORD done = 0;
    const IoResult r = Transfer(false, buf, static_cast<DWORD>(std::min(n, kMaxTransfer)), &done);
    *got = done;
    return r;
}

IoResult SerialPort::Read(std::uint8_t* buf, std::size_t n, std::size_t* got, const ReadTimeouts& t,
                          Clock& clock) {
    (void)clock;  // the driver times the read
    *got = 0;
    if (handle_ == nullptr) {
        Fail("port", ERROR_INVALID_HANDLE);
        return IoResult::NotOpen;
    }
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (t.interval_ms == kMax && t.multiplier_ms == 0 && t.constant_ms == 0) {
        return ReadAvailable(buf, n, got);
    }
    if (n == 0) {
        return IoResult::Ok;
    }
    const DWORD want = static_cast<DWORD>(std::min(n, kMaxTransfer));
    // MAXDWORD as interval beside a total would mean "return when any byte is there": here it
    // means no interval limit, which the system spells 0.
    const std::uint32_t interval = t.interval_ms == kMax ? 0 : t.interval_ms;
    std::uint32_t multiplier = t.multiplier_ms;
    std::uint32_t constant = t.constant_ms;
    const std::uint64_t total = std::uint64_t{constant} + std::uint64_t{multiplier} * want;
    if (total > kMaxTotalMs) {
        multiplier = 0;
        constant = static_cast<std::uint32_t>(kMaxTotalMs);
    }
    if (!SetReadTimeouts(interval, multiplier, constant)) {
        return IoResult::HardError;
    }
    DWORD done = 0;
    const IoResult r = Transfer(false, buf, want, &done);
    *got = done;
    return r;
}

IoResult SerialPort::Write(const std::uint8_t* buf, std::size_t n, Clock& clock) {
    (void)clock;  // the driver's write time-out bounds the wait
    if (handle_ == nullptr) {
        Fail("port", ERROR_INVALID_HANDLE);
        return IoResult::NotOpen;
    }
    std::size_t off = 0;
    while (off < n) {
        const DWORD chunk = static_cast<DWORD>(std::min(n - off, kMaxTransfer));
        DWORD done = 0;
        // WriteFile only reads the buffer.
        const IoResult r = Transfer(true, const_cast<std::uint8_t*>(buf + off), chunk, &done);
        off += done;
        if (r != IoResult::Ok) {
            return r;
        }
        if (done == 0) {
            Fail(path_ + " (write stalled)", ERROR_TIMEOUT);
            return IoResult::HardError;
        }
    }
    return IoResult::Ok;
}

// FlushFileBuffers has no time limit; a device that stops taking output would hang the
// caller. The queue is watched instead, in short sleeps, and discarded when it does not go.
void SerialPort::DrainOutput(Clock& clock) {
    HANDLE h = Handle(handle_);
    const std::uint64_t deadline = clock.NowMs() + kDrainLimitMs;
    for (;;) {
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(h, &errors, &stat) || stat.cbOutQue == 0) {
            return;
        }
        if (clock.NowMs() >= deadline) {
            PurgeComm(h, PURGE_TXABORT | PURGE_TXCLEAR);
            wire_trace::NotePurge(path_, wire_trace::kOutputQueue);
            return;
        }
        clock.SleepMs(2);
    }
}

bool SerialPort::Purge(Clock& clock) {
    if (handle_ == nullptr) {
        return Fail("port", ERROR_INVALID_HANDLE);
    }
    DrainOutput(clock);
    if (!PurgeComm(Handle(handle_), PURGE_RXABORT | PURGE_RXCLEAR)) {
        return Fail(path_, GetLastError());
    }
    wire_trace::NotePurge(path_, wire_trace::kInputQueue);
    return true;
}

bool SerialPort::DiscardAll() {
    if (handle_ == nullptr) {
        return Fail("port", ERROR_INVALID_HANDLE);
    }
    if (!PurgeComm(Handle(handle_),
                   PURGE_TXABORT | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_RXCLEAR)) {
        return Fail(path_, GetLastError());
    }
    wire_trace::NotePurge(path_, wire_trace::kInputQueue | wire_trace::kOutputQueue);
    return true;
}

int SerialPort::InputQueued() {
    DWORD errors = 0;
    COMSTAT stat{};
    if (handle_ == nullptr || !ClearCommError(Handle(handle_), &errors, &stat)) {
        return -1;
    }
    return static_cast<int>(std::min<DWORD>(stat.cbInQue, INT_MAX));
}

int SerialPort::OutputQueued() {
    DWORD errors = 0;
    COMSTAT stat{};
    if (handle_ == nullptr || !ClearCommError(Handle(handle_), &errors, &stat)) {
        return -1;
    }
    return static_cast<int>(std::min<DWORD>(stat.cbOutQue, INT_MAX));
}

bool SerialPort::CarrierDetect() {
    // Devices without modem lines (a pseudo-terminal behind Wine, some virtual ports) refuse
    // the question: no carrier.
    DWORD status = 0;
    if (handle_ == nullptr || !GetCommModemStatus(Handle(handle_), &status)) {
        return false;
    }
    return (status & MS_RLSD_ON) != 0;
}

}  // namespace serial
