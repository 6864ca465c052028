// link_endpoint.h: equipment for tests and the benchmarks that put two real link endpoints
// on pseudo-terminals: a relay between two pty masters that can drop, flip and insert bytes
// and can pace each direction at a line's rate, an endpoint runner for a forked child (the
// library holds one link per process) with a model of a serial driver's transmit buffer,
// and a reference frame decoder that tells which corrupted frames slipped past the checksum.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "link/vexcom.h"
#include "tests/support/bench_clock.h"
#include "tests/support/pty_pair.h"

namespace link_testing {

using Bytes = std::vector<std::uint8_t>;

// Per-byte damage: a byte is lost with drop_rate, else one of its bits is inverted with
// flip_rate; after a byte that was not lost a random byte follows with insert_rate. The
// same seed gives the same decisions for the same byte positions.
struct Noise {
    double drop_rate = 0;
    double flip_rate = 0;
    std::uint32_t seed = 1;
    double insert_rate = 0;
};

class NoiseModel {
  public:
    explicit NoiseModel(const Noise& n) : noise_(n), rng_(n.seed) {}
    // Appends what becomes of b to out; returns false when b was damaged.
    bool Pass(std::uint8_t b, Bytes* out);
    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t flipped() const { return flipped_; }
    std::uint64_t inserted() const { return inserted_; }

  private:
    Noise noise_;
    std::mt19937 rng_;
    std::uniform_real_distribution<double> chance_{0.0, 1.0};
    std::uint64_t dropped_ = 0;
    std::uint64_t flipped_ = 0;
    std::uint64_t inserted_ = 0;
};

// A serial line between the endpoints. At a non-zero baud rate the relay delivers each
// direction no faster than the line (10 bits a byte), and each endpoint's writes go
// through a model of the driver's transmit buffer: a writer blocks while more than
// tx_buffer_bytes wait for the line. A pseudo-terminal alone buffers far more than a UART,
// which would let a sender run seconds ahead of the line and its retransmission timer
// fire while its frames are still queued.
struct Line {
    int baud = 0;  // 0: no pacing, bytes cross as fast as the relay copies them
    int tx_buffer_bytes = 4096;
    // The modelled driver tells how much its buffer holds, as a serial driver does (the
    // library then keeps it short); false: a driver that cannot tell.
    bool reports_queue = true;
    double bytes_per_second() const { return baud / 10.0; }
};

// The line is paced by the monotonic clock in seconds, the same in every process.
using testing_support::WallSeconds;

struct RelayDirection {
    std::uint64_t bytes = 0;
    std::uint64_t dropped = 0;
    std::uint64_t flipped = 0;
    std::uint64_t inserted = 0;
    Bytes in;                      // as read from the sending side, when recording
    Bytes out;                     // as written to the receiving side, when recording
    std::vector<double> in_time;   // WallSeconds() at which each byte of in was read
    std::vector<double> out_time;  // WallSeconds() at which each byte of out has crossed the line
};

// Copies bytes both ways between two pty masters on a thread of its own. Noise is off
// until EnableNoise(), so endpoints can finish their reset handshake on a clean line.
// With a line rate each byte is stamped with the time its last bit leaves the line and
// written to the receiving side when that time comes; a lost byte still takes its time,
// an inserted one takes none.
class Relay {
  public:
    Relay(int master_a, int master_b, const Noise& noise, bool record, double bytes_per_second = 0);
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
    double byte_seconds_;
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
    // On STATUS_LINK_FAILED, do as a caller that goes on would: comm_reset() and send again
    // every message whose acknowledgement was not seen. Such an endpoint also finishes once
    // the peer has finished sending, since messages lost without notice never arrive.
    // Without it the endpoint stops sending at the failure.
    bool recover = false;
    std::uint64_t clock_factor = 1;  // the endpoints' FastClock factor; 1 = real time
    int deadline_ms = 10000;         // real time for the whole exchange
};

Bytes MessageContent(int side, std::size_t index, std::uint16_t size);

// Side A sends `count` messages of `size` bytes to side B, and B as many back when
// `both_ways`; B takes A's other settings.
void PlanExchange(Plan* a, Plan* b, std::uint16_t size, std::size_t count, bool both_ways);

// Plain data: it crosses a pipe from the child that ran the endpoint. Messages taken are
// told apart by their index among those the peer sends.
struct Outcome {
    bool opened = false;
    // Every message sent and acknowledged, and every one expected taken (for an endpoint
    // that recovers: or the peer finished sending), before the deadline.
    bool all_done = false;
    bool link_failed = false;  // STATUS_LINK_FAILED seen
    bool timed_out = false;
    std::uint32_t link_failures = 0;         // times STATUS_LINK_FAILED was seen
    std::uint32_t sent = 0;                  // messages accepted by put_message, repeats included
    std::uint32_t resent_after_failure = 0;  // of those, sent again after a reported failure
    std::uint32_t delivered = 0;     // taken intact, with an index above every one taken before
    std::uint32_t skipped = 0;       // of those, how many had messages missing before them
    std::uint32_t duplicated = 0;    // intact copies of a message taken before
    std::uint32_t reordered = 0;     // first copies, but below an index taken before
    std::uint32_t out_of_order = 0;  // skipped + duplicated + reordered
    std::uint32_t damaged = 0;       // taken but equal to no message the peer sends
    std::uint64_t bytes_delivered = 0;
    link_statistics stats = {};
    double exchange_seconds = 0;  // wall time from go to done (or to the end of the run)
    double cpu_seconds = 0;       // process CPU time over the same span
};

// Per message, what one endpoint knows of it; also from the child, after its Outcome.
struct Ledger {
    static constexpr std::uint8_t kAcknowledged = 1;  // the sender saw it acknowledged
    static constexpr std::uint8_t kResent = 2;        // sent again after a reported failure
    // Still unacknowledged when a peer's RESET emptied the transmit ring: the protocol drops
    // such a message without notice, and the caller sees it as delivered.
    static constexpr std::uint8_t kDroppedByPeerReset = 4;
    std::vector<std::uint8_t> out;     // per message this side sends
    std::vector<std::uint16_t> taken;  // per message the peer sends: intact copies taken
};

// One direction's messages, the sender's ledger against the receiver's.
struct Reconciled {
    std::uint32_t lost = 0;  // acknowledged to the sender, never taken by the receiver
    // Of those, the ones a peer's RESET dropped from the sender's ring, as the protocol has it.
    std::uint32_t dropped_by_peer_reset = 0;
    std::uint32_t duplicated_after_resend = 0;  // extra copies of messages resent after failure
};
Reconciled Reconcile(const Ledger& sender, const Ledger& receiver);

// Two endpoints in forked children on two pty pairs joined by a relay. The run ends when
// both have finished or at the later deadline of the two plans; then both stop driving the
// link at once, so what one saw acknowledged the other has taken. Returns false when the
// run could not be set up; the outcomes say how the exchange went.
struct PairSetup {
    Noise noise;
    Line line;
    bool record = false;
};
struct PairRun {
    Outcome a;
    Outcome b;
    Ledger a_ledger;
    Ledger b_ledger;
    RelayDirection a_to_b;
    RelayDirection b_to_a;
    double go_time = 0;   // WallSeconds() when both endpoints were told to start
    double end_time = 0;  // WallSeconds() when both had finished, or at the deadline
};
bool RunPair(const Plan& plan_a, const Plan& plan_b, const PairSetup& setup, PairRun* result);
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

// Where one direction's line time went between two WallSeconds() instants, in bytes' worth of
// line time, from a paced, recorded run. `back` is the other direction, which carries the
// acknowledgements of this one's data frames.
struct LineAccount {
    double capacity = 0;     // the span times the line rate
    double payload = 0;      // payload of data frames with a good checksum
    double framing = 0;      // start, length, control and checksum of those frames
    double escapes = 0;      // the extra byte of each escaped byte in those frames
    double other = 0;        // control frames, heartbeats, resets and damaged frames
    double stray = 0;        // bytes outside any complete frame
    double idle_acking = 0;  // idle while numbered frames wait for their acknowledgement
    double idle_other = 0;   // idle with nothing unacknowledged
    std::uint64_t data_frames = 0;
};
LineAccount AccountLine(const RelayDirection& dir, const RelayDirection& back, double from,
                        double to, double bytes_per_second);

}  // namespace link_testing
