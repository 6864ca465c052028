#include "sim/common/line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace simcommon {
namespace {

using Clock = std::chrono::steady_clock;

// A pseudo-terminal master with no slave open reads EIO and polls as hung up; the kept slave
// descriptor prevents that, but should it happen anyway the line is looked at again this
// often instead of spinning.
constexpr int kHangupRetryMs = 100;

// Paced output goes out in slices of about a millisecond of line time: small enough that
// the far end sees bytes arrive spread out as on a wire, large enough to keep the number
// of wake-ups low.
constexpr std::uint32_t kSliceUs = 1000;

// Never aim a paced sleep more than this much early, however late wake-ups have been.
constexpr std::chrono::nanoseconds kMaxWakeAdvance = std::chrono::microseconds(300);

// The termios speed for a line rate; a pseudo-terminal only stores it, so an unusual rate
// falls back to 115200.
speed_t SpeedOf(std::uint32_t baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 230400:
            return B230400;
        default:
            return B115200;
    }
}

bool SetNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

Line::Line(serial::Clock& clock, std::uint32_t line_baud, std::uint32_t pace_baud,
           std::uint32_t byte_gap_ms)
    : clock_(clock), line_baud_(line_baud), pace_baud_(pace_baud), byte_gap_ms_(byte_gap_ms) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_[0] = wake_[1] = -1;
    }
}

Line::~Line() {
    Close();
    for (int& fd : wake_) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

bool Line::Fail(const std::string& what, int err) {
    error_ = what + ": " + std::strerror(err);
    return false;
}

bool Line::OpenPty(std::string* slave_path, std::string* error) {
    Close();
    if (wake_[0] < 0) {
        *error = "cannot create the wake-up pipe";
        return false;
    }
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        Fail("posix_openpt", errno);
        *error = error_;
        return false;
    }
    char name[128] = {};
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof name) != 0 || !SetNonBlocking(master)) {
        Fail("pseudo-terminal", errno);
        ::close(master);
        *error = error_;
        return false;
    }
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        Fail(name, errno);
        ::close(master);
        *error = error_;
        return false;
    }
    // Raw both ways: no echo, no line editing, no CR/LF translation, 8 bits.
    termios tio{};
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, SpeedOf(line_baud_));
        ::cfsetospeed(&tio, SpeedOf(line_baud_));
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    fd_ = master;
    keep_slave_ = slave;
    *slave_path = name;
    return true;
}

bool Line::Open(const std::string& device, std::string* path, std::string* error) {
    if (device.empty()) {
        return OpenPty(path, error);
    }
    if (!OpenDevice(device, error)) {
        return false;
    }
    *path = device;
    return true;
}

bool Line::OpenDevice(const std::string& path, std::string* error) {
    Close();
    if (wake_[0] < 0) {
        *error = "cannot create the wake-up pipe";
        return false;
    }
    serial::LineSettings settings;
    settings.baud = line_baud_;
    if (!device_.Open(path) || !device_.Configure(settings)) {
        *error = device_.LastError();
        device_.Close();
        return false;
    }
    fd_ = device_.fd();
    return true;
}

void Line::Close() {
    if (device_.IsOpen()) {
        device_.Close();
    } else if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    if (keep_slave_ >= 0) {
        ::close(keep_slave_);
        keep_slave_ = -1;
    }
    in_.clear();
}

void Line::HangUp() {
    Close();
    error_ = "hung up on purpose";
}

void Line::Interrupt() {
    if (wake_[1] >= 0) {
        const std::uint8_t b = 1;
        // A full pipe already wakes every waiter, so a failed write changes nothing.
        [[maybe_unused]] ssize_t r = ::write(wake_[1], &b, 1);
    }
}

std::chrono::nanoseconds Line::ByteTime(std::size_t n) const {
    // 10 bits a byte: start, 8 data, stop.
    return std::chrono::nanoseconds(10'000'000'000LL * static_cast<long long>(n) / pace_baud_);
}

Line::Result Line::SleepUntil(TimePoint t) {
    // A timer wake-up comes late by a fairly steady amount (tens to a few hundred
    // microseconds, more after a longer sleep); aiming that much early puts the bytes on
    // the line at the paced time on average instead of always after it.
    const auto aim = t - std::min(wake_late_, kMaxWakeAdvance);
    bool slept = false;
    while (true) {
        pollfd w{wake_[0], POLLIN, 0};
        if (::poll(&w, 1, 0) > 0) {
            return Result::Interrupted;
        }
        const auto now = Clock::now();
        if (now >= aim) {
            if (slept) {
                // Running average over about eight wake-ups.
                wake_late_ +=
                    (std::chrono::duration_cast<std::chrono::nanoseconds>(now - aim) - wake_late_) /
                    8;
            }
            return Result::Ok;
        }
        // Sleep in steps of at most 50 ms so that a stop request is seen soon.
        const auto step =
            std::min<std::chrono::nanoseconds>(aim - now, std::chrono::milliseconds(50));
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(step.count() / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(step.count() % 1'000'000'000);
        ::nanosleep(&ts, nullptr);
        slept = true;
    }
}

Line::TimePoint Line::TxStart() const {
    return std::max({tx_line_free_, taken_ready_, Clock::now()});
}

Line::Result Line::Sleep(std::uint32_t ms) {
    if (ms == 0) {
        return Result::Ok;
    }
    const std::uint64_t end = clock_.NowMs() + ms;
    while (true) {
        const std::uint64_t now = clock_.NowMs();
        if (now >= end) {
            return Result::Ok;
        }
        pollfd w{wake_[0], POLLIN, 0};
        if (clock_.Poll(&w, 1, static_cast<int>(end - now)) > 0) {
            return Result::Interrupted;
        }
    }
}

Line::Result Line::Fill(int timeout_ms) {
    if (fd_ < 0) {
        Fail("line", EBADF);
        return Result::Failed;
    }
    const std::uint64_t start = clock_.NowMs();
    while (true) {
        std::uint8_t buf[512];
        ssize_t r = ::read(fd_, buf, sizeof buf);
        if (r > 0) {
            in_.insert(in_.end(), buf, buf + r);
            if (pace_baud_ != 0) {
                // The bytes have fully arrived only once the line could have carried them.
                rx_line_free_ =
                    std::max(rx_line_free_, Clock::now()) + ByteTime(static_cast<std::size_t>(r));
                in_ready_ = rx_line_free_;
            }
            return Result::Ok;
        }
        bool hung_up = false;
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0 && errno == EIO && keep_slave_ >= 0) {
            hung_up = true;
        } else if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            Fail("read", errno);
            return Result::Failed;
        }
        int wait = -1;
        if (timeout_ms >= 0) {
            const std::uint64_t spent = clock_.NowMs() - start;
            if (spent >= static_cast<std::uint64_t>(timeout_ms)) {
                return Result::Timeout;
            }
            wait = timeout_ms - static_cast<int>(spent);
        }
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
        if (hung_up) {
            // Only the wake-up pipe; the master would report the hang-up at once, again and
            // again.
            wait = wait < 0 ? kHangupRetryMs : std::min(wait, kHangupRetryMs);
            if (clock_.Poll(p, 1, wait) > 0) {
                return Result::Interrupted;
            }
            continue;
        }
        int pr = clock_.Poll(p, 2, wait);
        if (pr < 0 && errno != EINTR) {
            Fail("poll", errno);
            return Result::Failed;
        }
        if (pr > 0 && (p[0].revents & POLLIN)) {
            return Result::Interrupted;
        }
        if (pr > 0 && (p[1].revents & (POLLERR | POLLNVAL))) {
            Fail("line", EIO);
            return Result::Failed;
        }
        if (pr > 0 && (p[1].revents & POLLHUP) && !(p[1].revents & POLLIN)) {
            if (keep_slave_ < 0) {
                Fail("line", ENXIO);
                return Result::Failed;
            }
            hung_up = true;
        }
    }
}

Line::Result Line::Read(std::uint8_t* buf, std::size_t n, int timeout_ms) {
    while (in_.size() < n) {
        Result r = Fill(timeout_ms);
        if (r != Result::Ok) {
            return r;
        }
    }
    // Nothing the simulator does with the bytes shows on the line before its next reply,
    // so instead of sleeping here until they have fully arrived, that reply starts no
    // earlier than their arrival (one sleep per exchange instead of two).
    taken_ready_ = std::max(taken_ready_, in_ready_);
    std::copy_n(in_.begin(), n, buf);
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
    return Result::Ok;
}

std::chrono::nanoseconds Line::ArrivalLag() const {
    const auto now = Clock::now();
    return taken_ready_ > now ? taken_ready_ - now : std::chrono::nanoseconds(0);
}

bool Line::ReleaseExclusive() {
    int exclusive = 0;
    if (keep_slave_ < 0 || ::ioctl(keep_slave_, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) {
        return false;
    }
    return ::ioctl(keep_slave_, TIOCNXCL) == 0;
}

void Line::Unread(std::uint8_t b) {
    in_.push_front(b);
}

Line::Result Line::WriteAll(const std::uint8_t* data, std::size_t n) {
    std::size_t off = 0;
    while (off < n) {
        ssize_t r = ::write(fd_, data + off, n - off);
        if (r > 0) {
            off += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            Fail("write", errno);
            return Result::Failed;
        }
        // The far end is not reading; wait for room (or a stop request).
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd_, POLLOUT, 0}};
        int pr = ::poll(p, 2, kHangupRetryMs);
        if (pr > 0 && (p[0].revents & POLLIN)) {
            return Result::Interrupted;
        }
        if (pr < 0 && errno != EINTR) {
            Fail("poll", errno);
            return Result::Failed;
        }
    }
    return Result::Ok;
}

Line::Result Line::Write(const std::uint8_t* data, std::size_t n) {
    if (fd_ < 0) {
        Fail("line", EBADF);
        return Result::Failed;
    }
    if (byte_gap_ms_ != 0) {
        for (std::size_t i = 0; i < n; ++i) {
            // The gap holds between any two bytes sent, also across two replies.
            const std::uint64_t now = clock_.NowMs();
            const std::uint64_t next = last_gap_byte_ms_ + byte_gap_ms_;
            Result r = have_gap_byte_ && now < next ? Sleep(static_cast<std::uint32_t>(next - now))
                                                    : Result::Ok;
            if (r == Result::Ok && pace_baud_ != 0) {
                tx_line_free_ = TxStart() + ByteTime(1);
                r = SleepUntil(tx_line_free_);
            }
            if (r == Result::Ok) {
                r = WriteAll(data + i, 1);
            }
            if (r != Result::Ok) {
                return r;
            }
            have_gap_byte_ = true;
            last_gap_byte_ms_ = clock_.NowMs();
        }
        return Result::Ok;
    }
    if (pace_baud_ == 0) {
        return WriteAll(data, n);
    }
    // Each slice is handed over when its last byte would have left the wire.
    const std::size_t slice =
        std::max<std::size_t>(1, std::size_t{pace_baud_} / 10 * kSliceUs / 1'000'000);
    for (std::size_t off = 0; off < n; off += slice) {
        const std::size_t k = std::min(slice, n - off);
        tx_line_free_ = TxStart() + ByteTime(k);
        Result r = SleepUntil(tx_line_free_);
        if (r == Result::Ok) {
            r = WriteAll(data + off, k);
        }
        if (r != Result::Ok) {
            return r;
        }
    }
    return Result::Ok;
}

Line::Result Line::DiscardPending() {
    in_.clear();
    while (true) {
        std::uint8_t buf[512];
        ssize_t r = ::read(fd_, buf, sizeof buf);
        if (r > 0) {
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return Result::Ok;
    }
}

Line::Result Line::DiscardUntilQuiet(std::uint32_t quiet_ms) {
    while (true) {
        in_.clear();
        Result r = Fill(static_cast<int>(quiet_ms));
        if (r == Result::Timeout) {
            return Result::Ok;
        }
        if (r != Result::Ok) {
            return r;
        }
    }
}

}  // namespace simcommon
