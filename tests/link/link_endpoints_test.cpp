// Two real endpoints, each in a child process of its own, on two pseudo-terminal pairs
// joined by a relay: a clean line carrying messages of every size both ways, a line paced
// at 57600 baud, and a noisy one that drops bytes and flips bits. Also the relay's damage
// model, and how often a damaged frame passes the 8-bit checksum.
#include <algorithm>
#include <bitset>
#include <cstdio>

#include "tests/link/link_endpoint.h"
#include "tests/link/link_test_fixture.h"

using link_testing::Census;
using link_testing::Noise;
using link_testing::NoiseModel;
using link_testing::Outcome;
using link_testing::PairRun;
using link_testing::PairSetup;
using link_testing::Plan;

namespace {

std::vector<std::uint16_t> EverySize() {
    return {0,    1,    2,    251,  252,  253,  503, 504, 505,  1000, 3779,
            3780, 3781, 4096, 6000, 8062, 8063, 0,   17,  8063, 300,  7};
}

// put_message sends nothing for an empty message, so only the others arrive.
std::size_t NonEmpty(const std::vector<std::uint16_t>& sizes) {
    return static_cast<std::size_t>(
        std::count_if(sizes.begin(), sizes.end(), [](std::uint16_t n) { return n != 0; }));
}

void ExpectClean(const Outcome& o, std::size_t expected, const char* side) {
    EXPECT_TRUE(o.opened) << side;
    EXPECT_TRUE(o.all_done) << side;
    EXPECT_FALSE(o.link_failed) << side;
    EXPECT_FALSE(o.timed_out) << side;
    EXPECT_EQ(o.delivered, expected) << side;
    EXPECT_EQ(o.damaged, 0u) << side;
    EXPECT_EQ(o.out_of_order, 0u) << side;
    EXPECT_EQ(o.stats.receive_errors, 0u) << side;
}

}  // namespace

TEST(TwoEndpoints, MessagesOfEverySizeCrossBothWays) {
    Plan a;
    a.side = 0;
    a.out_sizes = EverySize();
    a.in_sizes = EverySize();
    std::reverse(a.in_sizes.begin(), a.in_sizes.end());
    Plan b;
    b.side = 1;
    b.out_sizes = a.in_sizes;
    b.in_sizes = a.out_sizes;
    PairRun run;
    ASSERT_TRUE(link_testing::RunPair(a, b, Noise{}, false, &run));
    ExpectClean(run.a, NonEmpty(b.out_sizes), "endpoint A");
    ExpectClean(run.b, NonEmpty(a.out_sizes), "endpoint B");
    EXPECT_EQ(run.a.sent, a.out_sizes.size());
    EXPECT_EQ(run.b.sent, b.out_sizes.size());
    EXPECT_EQ(run.a_to_b.dropped + run.a_to_b.flipped, 0u);
}

TEST(PacedLine, BytesCrossAtTheLineRateAndSendersStayWithinTheirTransmitBuffers) {
    // Two 32-frame messages each way. A window of 15 frames is more than this 1024-byte
    // transmit buffer holds: behind a driver that cannot tell how much it holds, senders
    // must block in it, and each side's acknowledgements queue behind its own data, yet none
    // is late enough for a retransmission. A driver that tells keeps only about a frame
    // queued: nothing waits long behind it.
    constexpr double kBytesPerSecond = 5760;
    constexpr int kBuffer = 1024;
    constexpr double kSchedulingSlack = 0.25;
    constexpr int kFrameLineBytes = 258;  // a full frame, a few bytes escaped
    // The share of bytes that waited longer than two frames' time, by driver and direction.
    double waited_long_share[2][2] = {};
    for (const bool reports_queue : {false, true}) {
        SCOPED_TRACE(reports_queue ? "the driver tells its queue" : "it cannot tell");
        Plan a;
        a.side = 0;
        a.out_sizes = {8063, 8063};
        a.in_sizes = a.out_sizes;
        a.deadline_ms = 20000;
        Plan b = a;
        b.side = 1;
        PairSetup setup;
        setup.line.baud = 57600;
        setup.line.tx_buffer_bytes = kBuffer;
        setup.line.reports_queue = reports_queue;
        setup.record = true;
        PairRun run;
        ASSERT_TRUE(link_testing::RunPair(a, b, setup, &run));
        ExpectClean(run.a, 2, "endpoint A");
        ExpectClean(run.b, 2, "endpoint B");
        EXPECT_EQ(run.a.stats.retransmissions + run.b.stats.retransmissions, 0u);
        const struct {
            const char* name;
            const link_testing::RelayDirection& d;
        } dirs[] = {{"A>B", run.a_to_b}, {"B>A", run.b_to_a}};
        for (int dir = 0; dir < 2; ++dir) {
            const auto& [name, d] = dirs[dir];
            ASSERT_EQ(d.in.size(), d.out.size()) << name;
            std::size_t during = 0;
            double backlog = 0;  // longest wait of a byte between the sender and the line's end
            std::size_t waited_long = 0;  // bytes that waited longer than two frames' time
            for (std::size_t i = 0; i < d.in.size(); ++i) {
                if (d.in_time[i] >= run.go_time) {
                    ++during;
                    const double wait = d.out_time[i] - d.in_time[i];
                    backlog = std::max(backlog, wait);
                    waited_long += wait > 2 * kFrameLineBytes / kBytesPerSecond + 0.02;
                }
            }
            EXPECT_GE(run.end_time - run.go_time, during / kBytesPerSecond) << name;
            // Seconds ahead of the line is what an unmodelled pseudo-terminal gives; the slack
            // is for a relay thread that a loaded machine schedules late.
            EXPECT_LE(backlog, (kBuffer + 64) / kBytesPerSecond + kSchedulingSlack) << name;
            waited_long_share[reports_queue][dir] =
                during > 0 ? static_cast<double>(waited_long) / static_cast<double>(during) : 0;
            if (!reports_queue) {
                EXPECT_GE(backlog, (kBuffer - 256) / kBytesPerSecond) << name << ": never blocked";
            }
        }
    }
    // Behind a driver that tells its queue, most bytes go within two frames; a late relay
    // thread on a loaded machine holds some up in both runs alike, so the runs are compared.
    for (int dir = 0; dir < 2; ++dir) {
        SCOPED_TRACE(dir == 0 ? "A>B" : "B>A");
        EXPECT_LT(waited_long_share[1][dir], waited_long_share[0][dir] / 2)
            << "told: " << waited_long_share[1][dir] << ", untold: " << waited_long_share[0][dir];
    }
}

TEST(NoiseModel, EachKindOfDamageDoesWhatItSays) {
    // Every byte damaged, one kind at a time.
    struct Kind {
        const char* name;
        Noise noise;
        std::size_t out_per_byte;
        int bits_changed;  // in each byte passed on
    };
    const Kind kinds[] = {
        {"clean", Noise{0, 0, 3, 0}, 1, 0},
        {"drop", Noise{1, 0, 3, 0}, 0, 0},
        {"flip", Noise{0, 1, 3, 0}, 1, 1},
        {"insert", Noise{0, 0, 3, 1}, 2, 0},
    };
    const Bytes in = Pattern(300, 0x41);
    for (const Kind& k : kinds) {
        NoiseModel model(k.noise);
        Bytes out;
        int intact = 0;
        for (std::uint8_t b : in) {
            intact += model.Pass(b, &out) ? 1 : 0;
        }
        ASSERT_EQ(out.size(), in.size() * k.out_per_byte) << k.name;
        EXPECT_EQ(intact, k.noise.drop_rate + k.noise.flip_rate + k.noise.insert_rate == 0
                              ? static_cast<int>(in.size())
                              : 0)
            << k.name;
        EXPECT_EQ(model.dropped(), k.noise.drop_rate > 0 ? in.size() : 0u) << k.name;
        EXPECT_EQ(model.flipped(), k.noise.flip_rate > 0 ? in.size() : 0u) << k.name;
        EXPECT_EQ(model.inserted(), k.noise.insert_rate > 0 ? in.size() : 0u) << k.name;
        // What is passed on comes first, in order; an inserted byte follows it.
        for (std::size_t i = 0; k.out_per_byte > 0 && i < in.size(); ++i) {
            const std::uint8_t passed = out[i * k.out_per_byte];
            EXPECT_EQ(std::bitset<8>(passed ^ in[i]).count(),
                      static_cast<std::size_t>(k.bits_changed))
                << k.name << " byte " << i;
        }
    }
}

TEST(NoisyRelay, WhatArrivesIsIntactAndInOrderOrTheLinkHasFailed) {
    // Messages both ways, mostly of one frame with some of up to four, each acknowledged
    // before the next as a request/reply caller works. Several frames in flight turn one
    // damaged frame into a NAK for each frame behind it, and every NAK is a retransmission
    // pass: the third raises link failure. The endpoints' clock runs ten times fast so
    // retransmission waits stay short in real time.
    std::vector<std::uint16_t> sizes;
    std::mt19937 rng(77);
    for (int i = 0; i < 80; ++i) {
        const unsigned pick = rng() % 10;
        sizes.push_back(static_cast<std::uint16_t>(pick < 5   ? 1 + rng() % 32
                                                   : pick < 9 ? 1 + rng() % 252
                                                              : 253 + rng() % 756));
    }
    struct Rate {
        double drop;
        double flip;
    };
    const Rate rates[] = {{1e-4, 1e-4}, {3e-4, 3e-4}, {1e-3, 1e-3}, {3e-3, 3e-3}};
    std::printf(
        "noisy relay, per-byte drop and flip rates; frames counted at each receiving side\n"
        "%-7s %-7s %-4s %9s %6s %6s %8s %7s %8s %9s %s\n",
        "drop", "flip", "dir", "bytes", "drops", "flips", "frames", "caught", "escaped", "messages",
        "end");
    for (const Rate& r : rates) {
        Plan a;
        a.side = 0;
        a.out_sizes = sizes;
        a.in_sizes = sizes;
        a.clock_factor = 10;
        a.deadline_ms = 1000;
        Plan b = a;
        b.side = 1;
        PairRun run;
        ASSERT_TRUE(link_testing::RunPair(a, b, Noise{r.drop, r.flip, 4242}, true, &run));
        ASSERT_TRUE(run.a.opened && run.b.opened);
        const bool failed = run.a.link_failed || run.b.link_failed;
        struct Dir {
            const char* name;
            const link_testing::RelayDirection& relay;
            const Outcome& receiver;
        };
        const Dir dirs[] = {{"A>B", run.a_to_b, run.b}, {"B>A", run.b_to_a, run.a}};
        // A damaged frame that passes can act on either side (a false RESET empties the
        // receiver's own transmit ring), so an escape in either direction explains damage.
        std::uint64_t escaped = 0;
        for (const Dir& d : dirs) {
            escaped += link_testing::CountFrames(d.relay.in, d.relay.out).escaped;
        }
        for (const Dir& d : dirs) {
            const Census c = link_testing::CountFrames(d.relay.in, d.relay.out);
            const char* end = run.a.all_done && run.b.all_done ? "done"
                              : failed                         ? "link failed"
                                                               : "deadline";
            std::printf("%-7g %-7g %-4s %9llu %6llu %6llu %8llu %7llu %8llu %5u/%-3zu %s\n", r.drop,
                        r.flip, d.name, static_cast<unsigned long long>(d.relay.bytes),
                        static_cast<unsigned long long>(d.relay.dropped),
                        static_cast<unsigned long long>(d.relay.flipped),
                        static_cast<unsigned long long>(c.frames),
                        static_cast<unsigned long long>(c.caught),
                        static_cast<unsigned long long>(c.escaped), d.receiver.delivered,
                        sizes.size(), end);
            // Damage or disorder that reached a caller is allowed only when the link said
            // so, or when a damaged frame provably got past the checksum.
            if (d.receiver.damaged + d.receiver.out_of_order > 0) {
                EXPECT_TRUE(failed || escaped > 0)
                    << d.name << " at " << r.drop << "/" << r.flip << ": " << d.receiver.damaged
                    << " damaged, " << d.receiver.out_of_order << " out of order";
            }
        }
    }
}

class ChecksumEscapes : public LinkFixture {};

TEST_F(ChecksumEscapes, HowOftenADamagedFramePassesTheChecksum) {
    // Random DATA_LAST frames through the noise model into the real receiver, one at a
    // time from a clean start; a start byte afterwards ends any frame left incomplete.
    constexpr int kFrames = 10000;
    struct Mode {
        const char* name;
        double drop_share;  // of the damage rate
    };
    const Mode modes[] = {{"flips", 0.0}, {"drops+flips", 0.5}};
    const double rates[] = {0.001, 0.005, 0.01, 0.02, 0.05};
    std::printf(
        "damaged frames (random 0-252 byte DATA_LAST) fed to the receiver\n"
        "%-12s %-7s %9s %9s %9s %9s %9s\n",
        "damage", "rate", "damaged", "checksum", "framing", "passed", "passed %");
    for (const Mode& m : modes) {
        for (double rate : rates) {
            NoiseModel noise(Noise{rate * m.drop_share, rate * (1 - m.drop_share), 99});
            std::mt19937 rng(5);
            int damaged = 0;
            int caught = 0;
            int dropped = 0;
            int passed = 0;
            for (int i = 0; i < kFrames; ++i) {
                const Bytes frame = EncodeFrame(0xC0, Pattern(rng() % 253, rng() & 0xFF));
                Bytes line;
                bool clean = true;
                for (std::uint8_t b : frame) {
                    clean = noise.Pass(b, &line) && clean;
                }
                if (clean) {
                    continue;
                }
                ++damaged;
                vexcom::init_link_state();
                vexcom::reset_link_state(0);
                Feed(line);
                Feed({0x24});
                const link_statistics s = Stats();
                if (s.frames_received > 0) {
                    ++passed;
                } else if (s.receive_errors > 0) {
                    ++caught;
                } else {
                    ++dropped;
                }
            }
            std::printf("%-12s %-7g %9d %9d %9d %9d %9.3f\n", m.name, rate, damaged, caught,
                        dropped, passed, damaged > 0 ? 100.0 * passed / damaged : 0.0);
        }
    }
    Wire();
}
