// Benchmark: two link endpoints, each in a process of its own, over a
// line paced at 57600 baud whose relay drops, flips and inserts bytes at a per-byte rate.
// The endpoints run in real time and go on after a reported link failure as a caller would
// (comm_reset, then send again what was not acknowledged). Prints, per message size,
// direction and rate, the goodput against the line and against the clean run, and what
// reached the callers: messages delivered, duplicated, reordered, lost without notice and
// damaged, and the link failures reported. Then where a clean line's time goes.
// It judges what it measured, and exits with 1 when a run broke a promise of the link: a
// clean line below 0.9 of what the frames, their ACKs and the turnaround allow (a clean case
// that falls short runs again first, twice at most: a loaded machine can starve the
// endpoints), a message acknowledged but never taken that neither a peer's RESET nor a
// damaged copy taken in its place explains, a second copy of a message with no failure
// reported, or a message taken out of order.
//   link_noise_bench [--quick] [--rates R,R,...] [--sizes N,N,...] [--seconds S] [--seed N]
//                    [--dump DIR]
// --dump writes each run's line as the relay recorded it, for looking into what went wrong:
// per direction (ab: A to B, ba: B to A) the bytes sent (.in) and delivered (.out) with
// their times (.in_time, .out_time: native doubles), and a ledger (.ledger, text).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/link/link_endpoint.h"

namespace {

using link_testing::LineAccount;
using link_testing::PairRun;
using link_testing::Plan;

constexpr int kBaud = 57600;
constexpr double kLineBytesPerSecond = kBaud / 10.0;
constexpr int kTxBufferBytes = 4096;
constexpr int kMaxPayload = 252;

struct Options {
    bool quick = false;
    std::vector<double> rates = {0, 1e-5, 1e-4, 3e-4, 1e-3, 3e-3};
    std::vector<int> sizes = {32, 252, 8063};
    double seconds = 20;  // line time a case's messages take on a clean line, roughly
    std::uint32_t seed = 1;
    std::string dump_dir;  // empty: no dump
};

template <typename T>
bool ParseList(const char* text, std::vector<T>* out) {
    out->clear();
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        char* end = nullptr;
        const double v = std::strtod(item.c_str(), &end);
        if (item.empty() || *end != '\0' || v < 0) {
            return false;
        }
        out->push_back(static_cast<T>(v));
    }
    return !out->empty();
}

bool ParseOptions(int argc, char** argv, Options* o) {
    bool seconds_given = false;
    bool rates_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--quick") {
            o->quick = true;
        } else if (arg == "--rates" && value != nullptr) {
            rates_given = true;
            if (!ParseList(value, &o->rates)) {
                return false;
            }
            ++i;
        } else if (arg == "--sizes" && value != nullptr) {
            if (!ParseList(value, &o->sizes)) {
                return false;
            }
            for (int s : o->sizes) {
                if (s < 1 || s > 8063) {
                    return false;
                }
            }
            ++i;
        } else if (arg == "--seconds" && value != nullptr) {
            o->seconds = std::atof(value);
            seconds_given = true;
            if (o->seconds <= 0) {
                return false;
            }
            ++i;
        } else if (arg == "--dump" && value != nullptr) {
            o->dump_dir = value;
            ++i;
        } else if (arg == "--seed" && value != nullptr) {
            o->seed = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
            ++i;
        } else {
            return false;
        }
    }
    if (o->quick) {
        if (!rates_given) {
            o->rates = {0, 1e-4};
        }
        if (!seconds_given) {
            o->seconds = 0.5;
        }
    }
    return true;
}

// Line bytes of one message on a clean line: its frames (start, length, control, payload,
// checksum, about one byte in 128 escaped) and an ACK coming back for each.
double MessageLineBytes(int size) {
    const int frames = (size + kMaxPayload - 1) / kMaxPayload;
    return size * (1 + 2.0 / 256) + frames * (5.0 + 4.0);
}

struct Case {
    int size;
    bool both_ways;
    bool queued;  // queued ahead instead of one message outstanding
};

const char* CaseName(const Case& c) {
    return c.queued ? "queued" : c.both_ways ? "both" : "one";
}

struct Result {
    bool ok = false;
    PairRun run;
    int messages = 0;  // per direction
    double seconds = 0;
    double goodput = 0;  // payload bytes delivered per second, per direction
};

Result RunCase(const Case& c, double rate, const Options& o) {
    Result r;
    r.messages =
        std::max(1, static_cast<int>(o.seconds * kLineBytesPerSecond / MessageLineBytes(c.size)));
    Plan a;
    a.one_outstanding = !c.queued;
    a.recover = true;
    a.clock_factor = 1;
    a.deadline_ms = static_cast<int>(std::max(2 * o.seconds, o.seconds + 5) * 1000);
    Plan b;
    link_testing::PlanExchange(&a, &b, static_cast<std::uint16_t>(c.size),
                               static_cast<std::size_t>(r.messages), c.both_ways);
    link_testing::PairSetup setup;
    setup.noise = link_testing::Noise{rate / 3, rate / 3, o.seed, rate / 3};
    setup.line.baud = kBaud;
    setup.line.tx_buffer_bytes = kTxBufferBytes;
    setup.record = true;
    r.ok = link_testing::RunPair(a, b, setup, &r.run) && r.run.a.opened && r.run.b.opened;
    r.seconds = r.run.end_time - r.run.go_time;
    const double payload = static_cast<double>(r.run.a.bytes_delivered + r.run.b.bytes_delivered);
    r.goodput = r.seconds > 0 ? payload / r.seconds / (c.both_ways ? 2 : 1) : 0;
    return r;
}

template <typename T>
void WriteVector(const std::string& path, const std::vector<T>& v) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()),
            static_cast<std::streamsize>(v.size() * sizeof(T)));
}

void Dump(const Options& o, const Case& c, double rate, const Result& r) {
    if (o.dump_dir.empty() || !r.ok) {
        return;
    }
    char name[64];
    std::snprintf(name, sizeof name, "%d-%s-%g", c.size, CaseName(c), rate);
    const std::string base = o.dump_dir + "/" + name;
    const struct {
        const char* tag;
        const link_testing::RelayDirection& d;
    } dirs[] = {{"ab", r.run.a_to_b}, {"ba", r.run.b_to_a}};
    for (const auto& [tag, d] : dirs) {
        WriteVector(base + "." + tag + ".in", d.in);
        WriteVector(base + "." + tag + ".out", d.out);
        WriteVector(base + "." + tag + ".in_time", d.in_time);
        WriteVector(base + "." + tag + ".out_time", d.out_time);
    }
    std::ofstream f(base + ".ledger");
    f.precision(17);
    f << "go " << r.run.go_time << "\nend " << r.run.end_time << "\n";
    const struct {
        const char* side;
        const link_testing::Ledger& l;
    } ledgers[] = {{"A", r.run.a_ledger}, {"B", r.run.b_ledger}};
    // One line per message a side sends: its flags; one per message it takes: copies taken.
    for (const auto& [side, l] : ledgers) {
        for (std::size_t i = 0; i < l.out.size(); ++i) {
            f << side << " out " << i << " " << int{l.out[i]} << "\n";
        }
        for (std::size_t i = 0; i < l.taken.size(); ++i) {
            f << side << " taken " << i << " " << l.taken[i] << "\n";
        }
    }
}

// What a run broke of the link's promises; empty when nothing.
struct Verdict {
    std::vector<std::string> broken;
};

// The endpoints are processes that wake on their input: with one message outstanding, each
// message's end waits for the peer to answer and the sender to go on, about a millisecond
// each on a loaded machine. Allowed for twice.
constexpr double kTurnaroundBytes = 2 * 0.001 * kLineBytesPerSecond;

// Payload over the line bytes of the frames and their ACKs, and the turnaround where a
// message waits for its acknowledgement before the next: what the frames allow.
double FrameEfficiency(const Case& c) {
    return c.size / (MessageLineBytes(c.size) + (c.queued ? 0 : kTurnaroundBytes));
}

constexpr double kCleanShare = 0.9;
// A clean case that falls short runs again, up to this many times: short messages one at a
// time wait on both endpoints' turnaround, which a loaded machine stretches.
constexpr int kCleanRetries = 2;

bool CleanFallsShort(const Case& c, const Result& r) {
    return r.ok && r.goodput / kLineBytesPerSecond < kCleanShare * FrameEfficiency(c);
}

void Judge(const Case& c, double rate, const Result& r, Verdict* v) {
    char where[48];
    std::snprintf(where, sizeof where, "%d B %s at %g: ", c.size, CaseName(c), rate);
    if (!r.ok) {
        v->broken.push_back(std::string(where) + "the run could not be set up");
        return;
    }
    const PairRun& run = r.run;
    if (rate == 0 && CleanFallsShort(c, r)) {
        char text[96];
        std::snprintf(text, sizeof text, "clean goodput %.3f of the line, below %.1f of %.3f",
                      r.goodput / kLineBytesPerSecond, kCleanShare, FrameEfficiency(c));
        v->broken.push_back(where + std::string(text));
    }
    const link_testing::Reconciled ab = link_testing::Reconcile(run.a_ledger, run.b_ledger);
    const link_testing::Reconciled ba = link_testing::Reconcile(run.b_ledger, run.a_ledger);
    // A damaged copy taken (the checksum let it through) stands for a lost one.
    auto unexplained = [](const link_testing::Reconciled& d, std::uint32_t damaged) {
        const std::uint32_t explained = d.dropped_by_peer_reset + damaged;
        return d.lost > explained ? d.lost - explained : 0;
    };
    const std::uint32_t lost = unexplained(ab, run.b.damaged) + unexplained(ba, run.a.damaged);
    if (lost > 0) {
        v->broken.push_back(where + std::to_string(lost) + " message(s) lost unexplained");
    }
    const std::uint32_t dup = run.a.duplicated + run.b.duplicated;
    const std::uint32_t dup_after_failure = ab.duplicated_after_resend + ba.duplicated_after_resend;
    if (dup > dup_after_failure) {
        v->broken.push_back(where + std::to_string(dup - dup_after_failure) +
                            " duplicate(s) with no failure reported");
    }
    if (run.a.reordered + run.b.reordered > 0) {
        v->broken.push_back(where + std::to_string(run.a.reordered + run.b.reordered) +
                            " message(s) out of order");
    }
}

void PrintHeader() {
    std::printf("%5s %-4s %7s %7s %6s %7s %6s %11s %9s %6s %8s %7s %7s %7s %7s %14s %s\n", "size",
                "dir", "rate", "line", "clean", "seconds", "msgs", "delivered", "dup(rs)", "reord",
                "lost(pr)", "fail", "resent", "damaged", "passes", "drop/flip/ins", "end");
}

void PrintRow(const Case& c, double rate, const Result& r, double clean_goodput) {
    if (!r.ok) {
        std::printf("%5d %-4s %7g  run could not be set up\n", c.size, CaseName(c), rate);
        return;
    }
    const PairRun& run = r.run;
    const link_testing::Reconciled ab = link_testing::Reconcile(run.a_ledger, run.b_ledger);
    const link_testing::Reconciled ba = link_testing::Reconcile(run.b_ledger, run.a_ledger);
    const int dirs = c.both_ways ? 2 : 1;
    char clean[16] = "-";
    if (clean_goodput > 0) {
        std::snprintf(clean, sizeof clean, "%.3f", r.goodput / clean_goodput);
    }
    char delivered[24];
    std::snprintf(delivered, sizeof delivered, "%u/%d", run.a.delivered + run.b.delivered,
                  r.messages * dirs);
    char dup[24];
    std::snprintf(dup, sizeof dup, "%u(%u)", run.a.duplicated + run.b.duplicated,
                  ab.duplicated_after_resend + ba.duplicated_after_resend);
    char lost[24];
    std::snprintf(lost, sizeof lost, "%u(%u)", ab.lost + ba.lost,
                  ab.dropped_by_peer_reset + ba.dropped_by_peer_reset);
    char fail[24];
    std::snprintf(fail, sizeof fail, "%u/%u", run.a.link_failures, run.b.link_failures);
    char noise[40];
    std::snprintf(noise, sizeof noise, "%llu/%llu/%llu",
                  static_cast<unsigned long long>(run.a_to_b.dropped + run.b_to_a.dropped),
                  static_cast<unsigned long long>(run.a_to_b.flipped + run.b_to_a.flipped),
                  static_cast<unsigned long long>(run.a_to_b.inserted + run.b_to_a.inserted));
    const bool done = run.a.all_done && run.b.all_done;
    std::printf("%5d %-4s %7g %7.3f %6s %7.1f %6d %11s %9s %6u %8s %7s %7u %7u %7u %14s %s\n",
                c.size, CaseName(c), rate, r.goodput / kLineBytesPerSecond, clean, r.seconds,
                r.messages, delivered, dup, run.a.reordered + run.b.reordered, lost, fail,
                run.a.resent_after_failure + run.b.resent_after_failure,
                run.a.damaged + run.b.damaged,
                run.a.stats.retransmissions + run.b.stats.retransmissions, noise,
                done ? "done" : "deadline");
}

void PrintAccount(const Case& c, const Result& r) {
    if (!r.ok) {
        return;
    }
    const LineAccount a = link_testing::AccountLine(r.run.a_to_b, r.run.b_to_a, r.run.go_time,
                                                    r.run.end_time, kLineBytesPerSecond);
    if (a.capacity <= 0) {
        return;
    }
    const double cap = a.capacity;
    char name[32];
    std::snprintf(name, sizeof name, "%d B %s", c.size,
                  c.queued ? "queued ahead" : "one outstanding");
    std::printf(
        "%-22s %8.3f %8.3f %8.3f %8.3f %8.3f %9.3f %8.3f %8.3f\n", name,
        r.goodput / kLineBytesPerSecond, a.payload / cap, a.framing / cap, a.escapes / cap,
        (a.other + a.stray) / cap, a.idle_acking / cap, a.idle_other / cap,
        (a.payload + a.framing + a.escapes + a.other + a.stray + a.idle_acking + a.idle_other) /
            cap);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: link_noise_bench [--quick] [--rates R,R,...] [--sizes N,N,...] "
                     "[--seconds S] [--seed N] [--dump DIR]\n");
        return 2;
    }
    std::printf(
        "Link over a %d baud line (%.0f B/s each way, %d B transmit buffer at each end), "
        "endpoints in real time.\n"
        "Noise: each byte dropped, bit-flipped or followed by an inserted byte, the rate split "
        "evenly; seed %u.\n"
        "About %.1f s of clean line time per case; a run ends when both sides have finished, "
        "or at %.1f s.\n\n",
        kBaud, kLineBytesPerSecond, kTxBufferBytes, o.seed, o.seconds,
        std::max(2 * o.seconds, o.seconds + 5));
    PrintHeader();
    Verdict verdict;
    std::vector<std::pair<Case, Result>> clean_runs;
    for (int size : o.sizes) {
        for (bool both : {false, true}) {
            const Case c{size, both, false};
            double clean_goodput = 0;
            for (double rate : o.rates) {
                Result r = RunCase(c, rate, o);
                for (int again = 0; again < kCleanRetries && rate == 0 && CleanFallsShort(c, r);
                     ++again) {
                    r = RunCase(c, rate, o);
                }
                Dump(o, c, rate, r);
                Judge(c, rate, r, &verdict);
                if (rate == 0 && r.ok) {
                    clean_goodput = r.goodput;
                    if (!both) {
                        clean_runs.emplace_back(c, r);
                    }
                }
                PrintRow(c, rate, r, clean_goodput);
                std::fflush(stdout);
            }
        }
    }
    const Case queued{252, false, true};
    Result q = RunCase(queued, 0, o);
    for (int again = 0; again < kCleanRetries && CleanFallsShort(queued, q); ++again) {
        q = RunCase(queued, 0, o);
    }
    Dump(o, queued, 0, q);
    Judge(queued, 0, q, &verdict);
    PrintRow(queued, 0, q, 0);
    clean_runs.emplace_back(queued, q);
    std::printf(
        "\nline: goodput over the line's rate per direction; clean: over the same case's clean "
        "run. msgs: per direction.\n"
        "delivered: taken intact, each above every index taken before. dup(rs): copies of "
        "messages taken before\n"
        "(in brackets: of messages resent after a reported failure). reord: first copies "
        "arriving below an index\n"
        "already taken. lost: acknowledged to the sender, no intact copy taken (a message "
        "that only arrived\n"
        "damaged counts here too; in brackets: dropped unacknowledged by the peer's RESET,\n"
        "which the protocol does without notice). fail: link failures reported at A/B. resent: "
        "messages sent "
        "again after a\n"
        "reported failure. damaged: taken, equal to no message sent. passes: retransmission "
        "passes, both sides.\n"
        "drop/flip/ins: the relay's damaged bytes, both directions.\n\n");

    std::printf("Where the clean line's time goes, A to B, as fractions of its capacity:\n");
    std::printf("%-22s %8s %8s %8s %8s %8s %9s %8s %8s\n", "case", "goodput", "payload", "framing",
                "escapes", "other", "idle-ack", "idle", "sum");
    for (const auto& [c, r] : clean_runs) {
        PrintAccount(c, r);
    }
    std::printf(
        "payload: data-frame payload on the line; framing: start, length, control, checksum; "
        "escapes: the extra\n"
        "byte of escaped bytes; other: control frames and heartbeats; idle-ack: idle while "
        "frames wait for their\n"
        "ACK (turnaround, window or one message outstanding); idle: nothing unacknowledged "
        "(start, caller).\n");

    if (verdict.broken.empty()) {
        std::printf("\nVerdict: every run kept the link's promises.\n");
        return 0;
    }
    std::printf("\nVerdict: FAILED\n");
    for (const std::string& b : verdict.broken) {
        std::printf("  %s\n", b.c_str());
    }
    return 1;
}
