// fuzz_channel.h: an in-memory direct port whose peer's bytes come from the fuzz input.
// Writes are dropped; a read that finds too few bytes fails as a silent line would.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "basestation/channel.h"

namespace fuzz_support {

// Time moves only when the code under test waits or reads, so long time-outs pass at once.
class InstantClock final : public serial::Clock {
  public:
    std::uint64_t NowMs() override { return now_; }
    void SleepMs(std::uint32_t ms) override { now_ += ms; }
    int Poll(pollfd*, nfds_t, int timeout_ms) override {
        // A poll without a positive time-out still costs 1 ms, so a loop polling towards a
        // deadline reaches it.
        now_ += timeout_ms > 0 ? static_cast<std::uint64_t>(timeout_ms) : 1;
        return 0;
    }

  private:
    std::uint64_t now_ = 0;
};

class InputChannel final : public orvel::IDirectChannel {
  public:
    // The input is not copied and must outlive the channel.
    InputChannel(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Open(const std::string&) override { return true; }
    bool Reopen(const std::string&) override { return true; }
    void Close() override {}
    bool IsOpen() const override { return true; }
    bool Write(const std::uint8_t*, std::size_t) override { return true; }
    bool ReadExact(std::uint8_t* buf, std::size_t n) override {
        // pos_ never passes size_, so the subtraction cannot wrap. With 3 bytes left and 10 asked
        // for, the 3 are copied and used up, and the read fails.
        const std::size_t take = std::min(n, size_ - pos_);
        std::memcpy(buf, data_ + pos_, take);
        pos_ += take;
        // A short read moves the clock by 5100 ms, so a caller timing the line sees the silence as
        // well as the failure.
        clock_.SleepMs(take == n ? 1 : 5100);
        return take == n;
    }
    bool Purge() override { return true; }
    bool InitialiseBaseLink() override { return true; }
    bool HadHardError() const override { return false; }
    std::string LastError() const override { return {}; }
    void ClearError() override {}
    serial::Clock& clock() override { return clock_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    InstantClock clock_;
};

}  // namespace fuzz_support
