/*
 * Opens a pseudo-terminal in raw mode and lets a test write and read at its master end while other
 * code opens the slave by path. The constructor also keeps a slave descriptor of its own, so the
 * line does not hang up when the other code closes its end. CloseMaster ends the pair's use, and
 * Write and Read need the master still open.
 */
#include "tests/support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace testing_support {

PtyPair::PtyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        std::perror("posix_openpt");
        std::abort();
    }
    slave_path_ = ::ptsname(master_);
    // Raw on the master side too, so bytes pass unchanged in both directions.
    keep_slave_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    ::tcgetattr(keep_slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(keep_slave_, TCSANOW, &tio);
}

PtyPair::~PtyPair() {
    if (keep_slave_ >= 0) {
        ::close(keep_slave_);
    }
    CloseMaster();
}

void PtyPair::CloseMaster() {
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
    if (keep_slave_ >= 0) {
        ::close(keep_slave_);
        keep_slave_ = -1;
    }
}

// A write may take part of the bytes, so the loop goes on from off. An error ends it silently: the
// caller is not told that the rest was not sent.
void PtyPair::Write(const std::vector<std::uint8_t>& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t r = ::write(master_, bytes.data() + off, bytes.size() - off);
        if (r <= 0) {
            return;
        }
        off += static_cast<std::size_t>(r);
    }
}

std::vector<std::uint8_t> PtyPair::Read(std::size_t n, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<std::uint8_t> out;
    while (out.size() < n) {
        // Recomputed each round so that the limit covers the whole call: with 100 ms, a piece
        // arriving after 60 leaves 40 for the rest.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            break;
        }
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0 || !(p.revents & POLLIN)) {
            break;
        }
        std::uint8_t buf[256];
        // Never asks for more than is still missing, so surplus bytes stay queued for the next
        // Read: for n = 300, at most 256, then 44.
        ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0) {
            break;
        }
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

}  // namespace testing_support
