/*
 * Backs the Clock interface with the standard library's monotonic clock and thread sleeps, and
 * with poll(2) outside Windows.
 */
#include "platform/clock.h"

#include <cerrno>
#include <chrono>
#include <thread>

namespace serial {

std::uint64_t RealClock::NowMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void RealClock::SleepMs(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void RealClock::SleepUs(std::uint32_t us) {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

#ifndef _WIN32
int RealClock::Poll(pollfd* fds, nfds_t count, int timeout_ms) {
    return ::poll(fds, count, timeout_ms);
}
#endif

Clock& DefaultClock() {
    // Built on the first call, which C++ makes safe from several threads at once; callers borrow
    // the reference and must not delete it.
    static RealClock clock;
    return clock;
}

}  // namespace serial
