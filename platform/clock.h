// clock.h: the time source behind every wait of the serial code and its callers.
// Production code uses RealClock; tests hand in a fake that advances instantly, so
// multi-second time-outs run in milliseconds. It owns no port and no thread.
#pragma once

#ifndef _WIN32
#include <poll.h>
#endif

#include <cstdint>

namespace serial {

class Clock {
  public:
    virtual ~Clock() = default;
    // Monotonic milliseconds; only differences mean anything.
    virtual std::uint64_t NowMs() = 0;
    virtual void SleepMs(std::uint32_t ms) = 0;
    // A pause shorter than a millisecond, for loops that poll a peer with no descriptor to
    // wait on. Clocks without finer steps round up to whole milliseconds.
    virtual void SleepUs(std::uint32_t us) { SleepMs((us + 999) / 1000); }
#ifndef _WIN32
    // poll(2) with the same contract; a fake returns at once and moves its time on. Windows
    // has no descriptors to poll: its waits are the system's own time-outs.
    virtual int Poll(pollfd* fds, nfds_t count, int timeout_ms) = 0;
#endif
};

class RealClock final : public Clock {
  public:
    std::uint64_t NowMs() override;
    void SleepMs(std::uint32_t ms) override;
    void SleepUs(std::uint32_t us) override;
#ifndef _WIN32
    int Poll(pollfd* fds, nfds_t count, int timeout_ms) override;
#endif
};

// The process-wide real clock, for callers that do not inject one.
Clock& DefaultClock();

}  // namespace serial
