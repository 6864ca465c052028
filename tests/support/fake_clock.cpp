#include "tests/support/fake_clock.h"

namespace testing_support {

void FakeClock::SleepMs(std::uint32_t ms) {
    now_ += ms;
    slept_ += ms;
}

#ifndef _WIN32
int FakeClock::Poll(pollfd* fds, nfds_t count, int timeout_ms) {
    // A real glance of at most 1 ms, then the whole time-out is taken as passed.
    int r = ::poll(fds, count, timeout_ms == 0 ? 0 : 1);
    if (r == 0 && timeout_ms > 0) {
        now_ += static_cast<std::uint64_t>(timeout_ms);
    } else if (r == 0 && timeout_ms < 0) {
        now_ += 1000;
    }
    return r;
}

#endif

}  // namespace testing_support
