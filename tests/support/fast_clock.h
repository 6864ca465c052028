// fast_clock.h: real time sped up, for code that talks to a real peer (a simulator, an
// endpoint in another process) over real descriptors: bytes still cross in real time, while
// the protocol's limits come sooner. FakeClock is for code whose peer is a fake: there time
// moves only when the code waits. Header only.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace testing_support {

class FastClock final : public serial::Clock {
  public:
    enum class Pace {
        // All of time runs `factor` times fast: every reading is scaled and a pause takes a
        // real 1/factor of its length, so limits that the code measures against NowMs() pass
        // sooner even while it never waits through this clock.
        Throughout,
        // Time runs at its real pace while the code works; a fixed pause passes at once. Only
        // a wait that finds nothing is shortened, to a real 1/factor of its length: still far
        // longer than a peer that answers at all needs, so it is never outrun, while a
        // silence of seconds costs a fraction of that.
        Waits,
    };

    FastClock(std::uint64_t factor, Pace pace) : factor_(factor), pace_(pace) {}

    std::uint64_t NowMs() override {
        const std::uint64_t real = real_.NowMs();
        return (pace_ == Pace::Throughout ? real * factor_ : real) + skipped_.load();
    }
    void SleepMs(std::uint32_t ms) override {
        if (pace_ == Pace::Throughout) {
            real_.SleepMs(static_cast<std::uint32_t>(ms / factor_));
        } else {
            skipped_ += ms;
        }
    }
    int Poll(pollfd* fds, nfds_t count, int timeout_ms) override {
        if (timeout_ms <= 0) {
            return real_.Poll(fds, count, timeout_ms);
        }
        const int factor = static_cast<int>(factor_);
        const int real_wait = (timeout_ms + factor - 1) / factor;
        const int r = real_.Poll(fds, count, real_wait);
        if (r == 0 && pace_ == Pace::Waits) {
            skipped_ += static_cast<std::uint64_t>(timeout_ms - real_wait);
        }
        return r;
    }

  private:
    serial::RealClock real_;
    const std::uint64_t factor_;
    const Pace pace_;
    std::atomic<std::uint64_t> skipped_{0};  // time that passed without passing for real
};

}  // namespace testing_support
