// fake_channel.h: an in-memory direct port for fast unit tests of the dialogues. Every
// write is recorded; a peer callback (or a queue of canned replies, one per write) puts
// bytes into the input. A read that finds too few bytes takes what is there and moves the
// fake clock past the 5-second budget, as a silent line would.
#pragma once

#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "basestation/channel.h"
#include "tests/support/fake_clock.h"
#include "wire/basestation.h"

namespace basestation_test {

using Bytes = std::vector<std::uint8_t>;

class FakeChannel : public orvel::IDirectChannel {
  public:
    // Every name opens but those in `refused`; each call is noted in `device_calls`.
    bool Open(const std::string& name) override {
        device_calls.push_back("open " + name);
        open = refused.count(name) == 0;
        return open;
    }
    bool Reopen(const std::string& name) override {
        device_calls.push_back("reopen " + name);
        open = open && refused.count(name) == 0;
        return open;
    }
    void Close() override {
        device_calls.push_back("close");
        open = false;
    }
    bool IsOpen() const override { return open; }
    bool Write(const std::uint8_t* data, std::size_t n) override {
        if (!open || fail_writes_after == 0) {
            return Fail("write failed");
        }
        if (fail_writes_after > 0) {
            --fail_writes_after;
        }
        Bytes chunk(data, data + n);
        written.insert(written.end(), chunk.begin(), chunk.end());
        writes.push_back(chunk);
        if (!replies.empty()) {
            const Bytes r = replies.front();
            replies.pop_front();
            Feed(r);
        }
        if (peer) {
            peer(*this, chunk);
        }
        return true;
    }
    bool ReadExact(std::uint8_t* buf, std::size_t n) override {
        if (!open || fail_reads) {
            return Fail("read failed");
        }
        const std::size_t take = std::min(n, input.size());
        for (std::size_t i = 0; i < take; ++i) {
            buf[i] = input.front();
            input.pop_front();
        }
        if (take == n) {
            clock_.Advance(1);
            return true;
        }
        clock_.Advance(orvel::DirectPort::kReadExactBudgetMs + 100);
        ++timeouts;
        return false;
    }
    bool Purge() override {
        if (!open) {
            return Fail("purge failed");
        }
        ++purges;
        purge_at_write.push_back(writes.size());
        input.clear();
        return true;
    }
    bool InitialiseBaseLink() override {
        if (!open) {
            return false;
        }
        const std::uint8_t* f = orvel::wire::LINK_RESET_FRAME;
        Write(f, 4);
        ++link_checks;
        return link_ok;
    }
    bool HadHardError() const override { return hard; }
    std::string LastError() const override { return error; }
    void ClearError() override {
        hard = false;
        error.clear();
    }
    serial::Clock& clock() override { return clock_; }

    void Feed(const Bytes& b) { input.insert(input.end(), b.begin(), b.end()); }

    // The writes that carry exactly n bytes (blocks: 50; name fields: 48).
    std::vector<Bytes> WritesOfSize(std::size_t n) const {
        std::vector<Bytes> out;
        for (const auto& w : writes) {
            if (w.size() == n) {
                out.push_back(w);
            }
        }
        return out;
    }

    bool open = true;
    std::set<std::string> refused;
    std::vector<std::string> device_calls;
    bool link_ok = true;
    bool fail_reads = false;
    int fail_writes_after = -1;  // writes allowed before every write fails; -1: never
    Bytes written;
    std::vector<Bytes> writes;
    std::deque<std::uint8_t> input;
    std::deque<Bytes> replies;
    std::function<void(FakeChannel&, const Bytes&)> peer;
    int purges = 0, link_checks = 0, timeouts = 0;
    std::vector<std::size_t> purge_at_write;  // number of writes before each purge
    testing_support::FakeClock clock_;

  private:
    bool Fail(const char* why) {
        hard = true;
        error = why;
        return false;
    }
    bool hard = false;
    std::string error;
};

// A peer that acknowledges every 50-byte block (data and end blocks alike).
inline void AckBlocks(FakeChannel& ch, const Bytes& w) {
    if (w.size() == orvel::wire::BLOCK_SIZE) {
        ch.Feed({orvel::wire::ACK_BYTE});
    }
}

}  // namespace basestation_test
