// Throughput of two link endpoints, each in a process of its own, on pseudo-terminals
// joined by a plain relay (no noise). Prints figures; asserts nothing.
//   link_bench [scale]   scale multiplies the message counts (default 1)
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/link/link_endpoint.h"

namespace {

// The count is for scale 1. With one_outstanding false, messages are queued ahead of the replies
// instead of being sent one at a time.
struct Case {
    const char* name;
    std::uint16_t size;
    int count;
    bool both_ways;
    bool one_outstanding;
};

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, and max lifts that and negative values to 1. A
    // scale of 3 turns 1000 messages into 3000.
    const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    const Case cases[] = {
        {"1 B, request/reply pace", 1, 1000, false, true},
        {"32 B, request/reply pace", 32, 1000, false, true},
        {"252 B, request/reply pace", 252, 1000, false, true},
        {"252 B, queued ahead", 252, 2000, false, false},
        {"252 B, both ways", 252, 1000, true, true},
        {"1000 B, request/reply pace", 1000, 400, false, true},
        {"3780 B (15 frames)", 3780, 100, false, true},
        {"8063 B (32 frames)", 8063, 60, false, true},
        {"8063 B, both ways", 8063, 60, true, true},
    };
    std::printf("%-28s %8s %10s %12s %10s %12s %10s\n", "case", "messages", "msg/s", "payload B/s",
                "line B/s", "CPU ns/B", "seconds");
    for (const Case& c : cases) {
        const int count = c.count * scale;
        link_testing::Plan a;
        a.one_outstanding = c.one_outstanding;
        a.deadline_ms = 120000;
        link_testing::Plan b;
        link_testing::PlanExchange(&a, &b, c.size, static_cast<std::size_t>(count), c.both_ways);
        link_testing::PairRun run;
        // A run counts only when both sides finished. Otherwise the row reports why, and the next
        // case still runs.
        if (!link_testing::RunPair(a, b, link_testing::Noise{}, false, &run) || !run.a.all_done ||
            !run.b.all_done) {
            std::printf("%-28s did not complete (link failed %d/%d, timed out %d/%d)\n", c.name,
                        run.a.link_failed, run.b.link_failed, run.a.timed_out, run.b.timed_out);
            continue;
        }
        // The two directions overlap in time, so the slower side's time is used for the totals of
        // both; adding the times would halve the two-way rates.
        const double seconds = std::max(run.a.exchange_seconds, run.b.exchange_seconds);
        const double messages = run.a.delivered + run.b.delivered;
        const double payload = static_cast<double>(run.a.bytes_delivered + run.b.bytes_delivered);
        // Counted at the relay in both directions, so it holds framing, acknowledgements and
        // repeated frames on top of the payload.
        const double line = static_cast<double>(run.a_to_b.bytes + run.b_to_a.bytes);
        const double cpu = run.a.cpu_seconds + run.b.cpu_seconds;
        // Seconds times 1e9 over payload bytes gives nanoseconds per byte: 0.01 s of CPU for 1000
        // messages of 252 bytes is about 39.7.
        std::printf("%-28s %8.0f %10.0f %12.0f %10.0f %12.1f %10.3f\n", c.name, messages,
                    messages / seconds, payload / seconds, line / seconds, cpu * 1e9 / payload,
                    seconds);
    }
    std::printf(
        "CPU ns/B: both endpoints' process CPU time over payload bytes delivered; the\n"
        "relay's own copying is not included. Every frame is one write call.\n");
    return 0;
}
