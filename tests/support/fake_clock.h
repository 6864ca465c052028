// fake_clock.h: a clock whose time moves only when the code under test waits, so
// multi-second budgets run in milliseconds. Waits still look at the descriptors briefly,
// so a peer that has already written is seen.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace testing_support {

class FakeClock final : public serial::Clock {
  public:
    std::uint64_t NowMs() override { return now_.load(); }
    void SleepMs(std::uint32_t ms) override;
#ifndef _WIN32
    int Poll(pollfd* fds, nfds_t count, int timeout_ms) override;
#endif

    void Advance(std::uint64_t ms) {
        now_ += ms;
    }
    std::uint64_t slept_ms() const {
        return slept_.load();
    }

  private:
    std::atomic<std::uint64_t> now_{1'000'000};
    std::atomic<std::uint64_t> slept_{0};
};

}  // namespace testing_support
