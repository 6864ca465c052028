// POSIX implementation of SerialPort: termios for the line, poll() for every wait.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "serial/serial_port.h"
#include "trace/wire_trace.h"

namespace serial {
namespace {

// A write that makes no progress for this long means the device is wedged; at any line
// rate this project uses, a healthy device takes a byte within microseconds to milliseconds.
constexpr int kWriteStallMs = 10000;

// The termios B constants are codes that need not equal the rate, so the rate is looked up by
// exact match. A rate outside the table, such as 250000, is refused rather than rounded, and *out
// is then left untouched.
bool BaudConstant(std::uint32_t baud, speed_t* out) {
    struct Entry {
        std::uint32_t baud;
        speed_t constant;
    };
    static constexpr Entry kTable[] = {
        {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},   {4800, B4800},
        {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600}, {115200, B115200},
        {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const Entry& e : kTable) {
        if (e.baud == baud) {
            *out = e.constant;
            return true;
        }
    }
    return false;
}

bool IsNoModemLinesError(int err) {
    // Pseudo-terminals and gadget serial answer modem-line requests with one of these.
    return err == EINVAL || err == ENOTTY || err == ENOTSUP || err == EIO || err == ENOSYS;
}

// ioctl() is variadic, so this fixed signature is what lets its address be held in a
// SerialInfoIoctl.
int DriverIoctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}

}  // namespace

SerialPort::SerialPort() : serial_info_(&DriverIoctl) {}

// Only the low-latency get and set calls go through the supplied function; every other ioctl here
// goes straight to the system.
SerialPort::SerialPort(SerialInfoIoctl serial_info) : serial_info_(serial_info) {}

SerialPort::~SerialPort() {
    Close();
}

// COM1 to COM9 map to a number one lower: "COM3" becomes "/dev/ttyS2". The match is case-sensitive
// and exactly four characters long, so "com3" and "COM10" pass through unchanged, as does a full
// path.
std::string SerialPort::DevicePath(std::string_view name) {
    if (name.size() == 4 && name.substr(0, 3) == "COM" && name[3] >= '1' && name[3] <= '9') {
        return "/dev/ttyS" + std::string(1, static_cast<char>(name[3] - 1));
    }
    return std::string(name);
}

// The constant false result lets bool methods report and return in one statement; methods
// returning IoResult ignore it and choose their own value.
bool SerialPort::Fail(const std::string& what, int err) {
    error_ = what + ": " + std::strerror(err);
    error_code_ = static_cast<unsigned long>(err);
    return false;
}

bool SerialPort::FailOpen(int err) {
    wire_trace::NoteOpen(path_, err);
    return Fail(path_, err);
}

bool SerialPort::Open(std::string_view name) {
    // This must come before path_ changes, because Close() traces the old name. It also frees the
    // old lock, which would otherwise make reopening the same device fail as busy.
    Close();
    error_code_ = 0;
    path_ = DevicePath(name);
    if (path_.empty()) {
        wire_trace::NoteOpen(path_, ENOENT);
        return Fail("(empty device name)", ENOENT);
    }
    // O_NONBLOCK keeps open() from waiting for carrier, and ReadAvailable() and Write() rely on it
    // to get EAGAIN instead of blocking. O_NOCTTY stops the line from becoming the controlling
    // terminal, and O_CLOEXEC keeps it out of programs started later.
    int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return FailOpen(errno);
    }
    if (!::isatty(fd)) {
        // close() may overwrite errno, so the reason is copied first, here and in the two checks
        // below.
        int err = errno;
        ::close(fd);
        return FailOpen(err == 0 ? ENOTTY : err);
    }
    // TIOCEXCL keeps other programs out, but root passes it; the lock catches a second
    // copy of this program even then.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        // EWOULDBLOCK would read as a passing shortage; EBUSY says that another holder has the
        // device.
        return FailOpen(err == EWOULDBLOCK ? EBUSY : err);
    }
    if (::ioctl(fd, TIOCEXCL) != 0) {
        int err = errno;
        ::close(fd);
        return FailOpen(err);
    }
    // The descriptor is stored only after every check has passed, so a failed Open() leaves the
    // object closed. EnableLowLatency() below works on fd_ and needs it set.
    fd_ = fd;
    have_saved_ = false;
    error_.clear();
    EnableLowLatency();
    wire_trace::NoteOpen(path_, 0);
    return true;
}

void SerialPort::Close() {
    if (fd_ < 0) {
        return;
    }
    // The driver flags can only be put back while the descriptor is still open.
    RestoreLowLatency();
    ::ioctl(fd_, TIOCNXCL);
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
    have_saved_ = false;
    wire_trace::NoteClose(path_);
}

// Many USB adapters hold received bytes for up to 16 ms before handing them on, which a
// stop-and-wait dialogue pays on every turn. Drivers without the mode (pseudo-terminals,
// gadget ports) refuse, and a refusal changes nothing: the port works as before.
void SerialPort::EnableLowLatency() {
    low_latency_set_ = false;
    serial_struct info{};
    // If the mode was already on, low_latency_set_ stays false, so Close() will not switch off
    // something this object did not switch on.
    if (serial_info_(fd_, TIOCGSERIAL, &info) != 0 || (info.flags & ASYNC_LOW_LATENCY) != 0) {
        return;
    }
    const int before = info.flags;
    info.flags |= ASYNC_LOW_LATENCY;
    if (serial_info_(fd_, TIOCSSERIAL, &info) != 0) {
        return;
    }
    serial_flags_before_ = before;
    low_latency_set_ = true;
}

void SerialPort::RestoreLowLatency() {
    if (!low_latency_set_) {
        return;
    }
    low_latency_set_ = false;
    // The structure is read afresh so that its other fields go back with their present values;
    // only the flags return to what they were.
    serial_struct info{};
    if (serial_info_(fd_, TIOCGSERIAL, &info) != 0) {
        return;
    }
    info.flags = serial_flags_before_;
    (void)serial_info_(fd_, TIOCSSERIAL, &info);
}

// TIOCMBIS and TIOCMBIC change only the bits given, so DTR and RTS can be set one after the other.
// A device without modem lines counts as success, which lets Configure() work on a
// pseudo-terminal.
bool SerialPort::SetModemLine(int bit, bool on) {
    if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) != 0 && !IsNoModemLinesError(errno)) {
        return Fail(path_ + " (modem lines)", errno);
    }
    return true;
}

// The new settings are built in a local copy, so an unsupported baud rate, data size or stop-bit
// count is refused before the line is touched. The modem lines come last; if they fail, the
// termios settings are already in force.
bool SerialPort::Configure(const LineSettings& s) {
    if (fd_ < 0) {
        return Fail(path_.empty() ? "port" : path_, EBADF);
    }
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) {
        return Fail(path_, errno);
    }
    speed_t speed{};
    if (!BaudConstant(s.baud, &speed)) {
        return Fail(path_ + " (baud " + std::to_string(s.baud) + ")", EINVAL);
    }
    ::cfmakeraw(&tio);
    // With XON/XOFF handling off, the bytes 0x11 and 0x13 arrive as ordinary data. With INPCK off,
    // input parity is not checked, even when PARENB adds a parity bit to output.
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP | IGNPAR | PARMRK);
    tio.c_cflag |= CLOCAL | CREAD;
    // The code below only ORs bits in, so leftovers from the previous settings must go first.
    // CSIZE covers several bits: on Linux, CS7 ORed onto an old CS8 would still be CS8.
    tio.c_cflag &= ~(CRTSCTS | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    switch (s.data_bits) {
        case 5:
            tio.c_cflag |= CS5;
            break;
        case 6:
            tio.c_cflag |= CS6;
            break;
        case 7:
            tio.c_cflag |= CS7;
            break;
        case 8:
            tio.c_cflag |= CS8;
            break;
        default:
            return Fail(path_ + " (data bits)", EINVAL);
    }
    switch (s.parity) {
        case Parity::None:
            break;
        case Parity::Odd:
            tio.c_cflag |= PARENB | PARODD;
            break;
        case Parity::Even:
            tio.c_cflag |= PARENB;
            break;
        // CMSPAR makes the parity bit constant, and PARODD then picks its value: set for mark (1),
        // clear for space (0).
        case Parity::Mark:
            tio.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case Parity::Space:
            tio.c_cflag |= PARENB | CMSPAR;
            break;
    }
    if (s.stop_bits == 2) {
        tio.c_cflag |= CSTOPB;
    } else if (s.stop_bits != 1) {
        return Fail(path_ + " (stop bits)", EINVAL);
    }
    // With both at zero, read() never waits for bytes; waiting is left to poll().
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) {
        return Fail(path_, errno);
    }
    if (!SetModemLine(TIOCM_DTR, s.dtr) || !SetModemLine(TIOCM_RTS, s.rts)) {
        return false;
    }
    wire_trace::NoteSettings(path_, s);
    return true;
}

bool SerialPort::SaveSettings() {
    if (fd_ < 0 || ::tcgetattr(fd_, &saved_) != 0) {
        return Fail(path_, fd_ < 0 ? EBADF : errno);
    }
    have_saved_ = true;
    return true;
}

// With nothing saved this returns false without setting an error. The snapshot stays valid for
// repeated use until Open() or Close() drops it, and it does not cover DTR and RTS.
bool SerialPort::RestoreSettings() {
    if (fd_ < 0 || !have_saved_) {
        return false;
    }
    if (::tcsetattr(fd_, TCSANOW, &saved_) != 0) {
        return Fail(path_, errno);
    }
    return true;
}

IoResult SerialPort::ReadAvailable(std::uint8_t* buf, std::size_t n, std::size_t* got) {
    *got = 0;
    if (fd_ < 0) {
        Fail("port", EBADF);
        return IoResult::NotOpen;
    }
    while (*got < n) {
        ssize_t r = ::read(fd_, buf + *got, n - *got);
        if (r > 0) {
            *got += static_cast<std::size_t>(r);
            continue;
        }
        if (r == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        const int err = errno;
        wire_trace::NoteRx(path_, buf, *got);
        Fail(path_, err);
        return IoResult::HardError;
    }
    if (*got > 0) {
        wire_trace::NoteRx(path_, buf, *got);
    }
    // A hung-up device reads as empty for ever; tell it apart from a quiet line.
    if (*got == 0) {
        // This check also runs when n is 0. After a hang-up, bytes already received are delivered
        // first, and the error appears on a call that finds none.
        pollfd p{fd_, POLLIN, 0};
        // A hung-up terminal polls readable and reads as end of file.
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            Fail(path_, ENXIO);
            return IoResult::HardError;
        }
    }
    return IoResult::Ok;
}

// A time-out is not an error: the result is Ok with *got below n, so callers must compare the two.
// With no limits set, the call waits until n bytes have arrived.
IoResult SerialPort::Read(std::uint8_t* buf, std::size_t n, std::size_t* got, const ReadTimeouts& t,
                          Clock& clock) {
    *got = 0;
    if (fd_ < 0) {
        Fail("port", EBADF);
        return IoResult::NotOpen;
    }
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (t.interval_ms == kMax && t.multiplier_ms == 0 && t.constant_ms == 0) {
        return ReadAvailable(buf, n, got);
    }
    const bool has_total = t.multiplier_ms != 0 || t.constant_ms != 0;
    const bool has_interval = t.interval_ms != 0 && t.interval_ms != kMax;
    const std::uint64_t start = clock.NowMs();
    // For 100 bytes at 2 ms each plus a constant 50, the deadline is start + 250 ms. The product
    // is taken in 64 bits so that a large n cannot wrap it.
    const std::uint64_t deadline = start + t.constant_ms + std::uint64_t{t.multiplier_ms} * n;
    std::uint64_t last_byte = start;

    while (*got < n) {
        std::size_t chunk = 0;
        IoResult r = ReadAvailable(buf + *got, n - *got, &chunk);
        if (r != IoResult::Ok) {
            return r;
        }
        const std::uint64_t now = clock.NowMs();
        if (chunk > 0) {
            *got += chunk;
            last_byte = now;
            // Limits are examined only after an empty read, so bytes already queued are taken even
            // past the deadline.
            continue;
        }
        // The gap between bytes is timed only once a first byte has arrived.
        const bool interval_runs = has_interval && *got > 0;
        std::int64_t wait = -1;  // neither limit applies yet: wait for the first byte
        if (has_total || interval_runs) {
            wait = std::numeric_limits<std::int64_t>::max();
            if (has_total) {
                // The min() keeps the unsigned subtraction from wrapping: with deadline 1250 and
                // now 1260 it gives 0, not a huge number.
                wait = static_cast<std::int64_t>(deadline - std::min(deadline, now));
            }
            if (interval_runs) {
                const std::uint64_t gap_end = last_byte + t.interval_ms;
                wait = std::min(wait, static_cast<std::int64_t>(gap_end - std::min(gap_end, now)));
            }
            if (wait <= 0) {
                break;
            }
        }
        pollfd p{fd_, POLLIN, 0};
        // A wait of -1 passes through and means no limit. Longer waits are capped to fit an int;
        // when a capped poll ends, the loop works out the remainder again.
        int pr = clock.Poll(&p, 1, static_cast<int>(std::min<std::int64_t>(wait, 1 << 30)));
        if (pr < 0 && errno != EINTR) {
            Fail(path_, errno);
            return IoResult::HardError;
        }
        // Readiness or a hang-up: the next ReadAvailable takes the data or reports the error.
    }
    return IoResult::Ok;
}

// Ok means the driver has accepted all n bytes, not that they have left the line.
IoResult SerialPort::Write(const std::uint8_t* buf, std::size_t n, Clock& clock) {
    if (fd_ < 0) {
        Fail("port", EBADF);
        return IoResult::NotOpen;
    }
    std::size_t off = 0;
    while (off < n) {
        ssize_t r = ::write(fd_, buf + off, n - off);
        if (r > 0) {
            wire_trace::NoteTx(path_, buf + off, static_cast<std::size_t>(r));
            off += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            Fail(path_, errno);
            return IoResult::HardError;
        }
        pollfd p{fd_, POLLOUT, 0};
        // The stall limit starts anew with each wait, so a long write may take far longer in total
        // while the device keeps accepting bytes.
        int pr = clock.Poll(&p, 1, kWriteStallMs);
        if (pr == 0) {
            Fail(path_ + " (write stalled)", ETIMEDOUT);
            return IoResult::HardError;
        }
        if (pr < 0 && errno != EINTR) {
            Fail(path_, errno);
            return IoResult::HardError;
        }
        // poll() reports these conditions although only POLLOUT was requested.
        if (pr > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            Fail(path_, ENXIO);
            return IoResult::HardError;
        }
    }
    return IoResult::Ok;
}

bool SerialPort::Purge(Clock& clock) {
    if (fd_ < 0) {
        return Fail("port", EBADF);
    }
    // tcdrain() has no time limit; a device that stops taking output would hang the caller.
    // The queue is watched instead, in short sleeps, for a bounded time.
    const std::uint64_t deadline = clock.NowMs() + kDrainLimitMs;
    for (;;) {
        int queued = 0;
        // A driver that cannot report its queue ends the wait without an error.
        if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0) {
            break;
        }
        if (clock.NowMs() >= deadline) {
            ::tcflush(fd_, TCOFLUSH);
            wire_trace::NotePurge(path_, wire_trace::kOutputQueue);
            break;
        }
        clock.SleepMs(2);
    }
    // Input is cleared after the drain, so bytes that arrived meanwhile are dropped too.
    if (::tcflush(fd_, TCIFLUSH) != 0) {
        return Fail(path_, errno);
    }
    wire_trace::NotePurge(path_, wire_trace::kInputQueue);
    return true;
}

// Unlike Purge(), this drops unsent output at once instead of giving it time to go.
bool SerialPort::DiscardAll() {
    if (fd_ < 0) {
        return Fail("port", EBADF);
    }
    if (::tcflush(fd_, TCIOFLUSH) != 0) {
        return Fail(path_, errno);
    }
    wire_trace::NotePurge(path_, wire_trace::kInputQueue | wire_trace::kOutputQueue);
    return true;
}

// -1 means closed or refused, as distinct from 0 for an empty queue; the stored error is not
// changed.
int SerialPort::InputQueued() {
    int count = 0;
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &count) != 0) {
        return -1;
    }
    return count;
}

int SerialPort::OutputQueued() {
    int count = 0;
    if (fd_ < 0 || ::ioctl(fd_, TIOCOUTQ, &count) != 0) {
        return -1;
    }
    return count;
}

// False can also mean a closed port or a device that refuses the query.
bool SerialPort::CarrierDetect() {
    int bits = 0;
    if (fd_ < 0 || ::ioctl(fd_, TIOCMGET, &bits) != 0) {
        return false;
    }
    return (bits & TIOCM_CD) != 0;
}

}  // namespace serial
