// link_endpoint.h: equipment for tests and the benchmark that put two real link endpoints
// on pseudo-terminals: a relay between two pty masters that can drop bytes and flip bits,
// an endpoint runner for a forked child (the library holds one link per process), and a
// reference frame decoder that tells which corrupted frames slipped past the checksum.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "clock.h"
#include "pty_pair.h"
#include "vexcom.h"

namespace link_testing {

using Bytes = std::vector<std::uint8_t>;

// Per-byte damage: a byte is lost with drop_rate, else one of its bits is inverted with
// flip_rate. The same seed gives the same decisions for the same byte positions.
struct Noise {
    double drop_rate = 0;
    double flip_rate = 0;
    std::uint32_t seed = 1;
};

class NoiseModel {
  public:
    explicit NoiseModel(const Noise& n) : noise_(n), rng_(n.seed) {}
    // Appends what becomes of b to out; returns false when b was damaged.
    bool Pass(std::uint8_t b, Bytes* out);
    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t flipped() const { return flipped_; }

  private:
    Noise noise_;
    std::mt19937 rng_;
    std::uniform_real_distribution<double> chance_{0.0, 1.0};
    std::uint64_t dropped_ = 0;
    std::uint64_t flipped_ = 0;
};

// A clock for the endpoints that runs `factor` times faster than real time, so the
// protocol's 2 s and 3 s limits pass in a fraction of that while bytes still really move.
class FastClock final : public serial::Clock {
  public:
    explicit FastClock(std::uint64_t factor) : factor_(factor) {}
    std::uint64_t NowMs() override { return real_.NowMs() * factor_; }
    void SleepMs(std::uint32_t ms) override {
        real_.SleepMs(static_cast<std::uint32_t>(ms / factor_));
    }
    int Poll(pollfd* fds, nfds_t count, int timeout_ms) override {
        return real_.Poll(fds, count, timeout_ms);
    }

  private:
    serial::RealClock real_;
    std::uint64_t factor_;
};

struct RelayDirection {
    std::uint64_t bytes = 0;
    std::uint64_t dropped = 0;
    std::uint64_t flipped = 0;
    Bytes in;   // as read from the sending side, when recording
    Bytes out;  // as written to the receiving side, when recording
};

// Copies bytes both ways between two pty masters on a thread of its own. Noise is off
// until EnableNoise(), so endpoints can finish their reset handshake on a clean line.
class Relay {
  public:
    Relay(int master_a, int master_b, const Noise& noise, bool record);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    void EnableNoise() { noisy_ = true; }
    void Stop();
    // Valid after Stop().
    const RelayDirection& a_to_b() const { return dir_[0]; }
    const RelayDirection& b_to_a() const { return dir_[1]; }

  private:
    void Run();

    int fd_[2];
    int stop_pipe_[2] = {-1, -1};
    bool record_;
    std::atomic<bool> noisy_{false};
    NoiseModel model_[2];
    RelayDirection dir_[2];
    std::thread thread_;
};

// What one endpoint sends and what it expects from its peer. Message contents follow from
// (side, index, size), so both sides know what the other sends.
struct Plan {
    int side = 0;
    std::vector<std::uint16_t> out_sizes;
    std::vector<std::uint16_t> in_sizes;
    // Wait for each message to be acknowledged before the next, as a request/reply caller
    // does. Queuing ahead lets a large message arrive while the previous one still fills
    // the peer's receive ring, and a full ring with no message under assembly resets the
    // link, losing what was waiting.
    bool one_outstanding = true;
    std::uint64_t clock_factor = 1;  // FastClock factor; 1 = real time
    int deadline_ms = 10000;         // real time for the whole exchange
};

Bytes MessageContent(int side, std::size_t index, std::uint16_t size);

// Plain data: it crosses a pipe from the child that ran the endpoint.
struct Outcome {
    bool opened = false;
    bool all_done = false;     // every message sent and acknowledged, every one expected taken
    bool link_failed = false;  // STATUS_LINK_FAILED seen
    bool timed_out = false;
    std::uint32_t sent = 0;          // messages accepted by put_message
    std::uint32_t delivered = 0;     // messages taken intact and in order
    std::uint32_t damaged = 0;       // taken but equal to no message the peer sends
    std::uint32_t out_of_order = 0;  // intact, but not the next one: a skip or a repeat
    std::uint64_t bytes_delivered = 0;
    link_statistics stats = {};
    double exchange_seconds = 0;  // wall time from go to done
    double cpu_seconds = 0;       // process CPU time over the same span
};

// Two endpoints in forked children on two pty pairs joined by a relay. Returns false when
// the run could not be set up; the outcomes say how the exchange went.
struct PairRun {
    Outcome a;
    Outcome b;
    RelayDirection a_to_b;
    RelayDirection b_to_a;
};
bool RunPair(const Plan& plan_a, const Plan& plan_b, const Noise& noise, bool record,
             PairRun* result);

// Frames in a line stream as the receiver would cut them.
struct Census {
    std::uint64_t frames = 0;   // complete frames in the received stream
    std::uint64_t intact = 0;   // good checksum, and sent like that
    std::uint64_t caught = 0;   // bad checksum
    std::uint64_t escaped = 0;  // good checksum, but no frame sent was like that
};
Census CountFrames(const Bytes& sent, const Bytes& received);

}  // namespace link_testing
