// Benchmark, not a pass/fail test: an Out Station firmware write of a few hundred records
// against orvel-outsim, run as its own process and paced to 57600 baud, for several poll
// intervals. Prints the wall time against the limit set by the line and the equipment (every
// byte both ways at 10 bits, the simulator's configured delays, the fixed pauses and the
// handshake's poke interval), the CPU time of the utility's side against the wall time, and
// the CPU of an idle worker.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "firmware/worker.h"
#include "tests/support/bench_clock.h"
#include "tests/support/child_process.h"
#include "tests/support/image_builder.h"
#include "tests/support/timed_write.h"
#include "tests/support/worker_sink.h"

namespace {

using namespace orvel::firmware;
using fwtest::Bytes;

constexpr double kBaud = 57600;
constexpr int kRecordsPerSection = 150;
constexpr int kDataBytes = 40;
constexpr std::uint32_t kRecordDelayMs = 2;
constexpr std::uint32_t kEraseDelayMs = 100;
constexpr std::uint32_t kReplyDelayMs = 20;

// Line bytes of a link frame with this payload: start, length, control, payload, checksum,
// each byte after the start escaped when it is 0x24 or 0xAA.
double FrameBytes(const Bytes& payload, std::uint8_t control) {
    Bytes f{static_cast<std::uint8_t>(payload.size() + 2), control};
    f.insert(f.end(), payload.begin(), payload.end());
    std::uint8_t sum = control;
    for (std::uint8_t b : payload) sum = static_cast<std::uint8_t>(sum + b);
    f.push_back(static_cast<std::uint8_t>(-sum));
    double n = 1;
    for (std::uint8_t b : f) n += (b == 0x24 || b == 0xAA) ? 2 : 1;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    // --quick: only the chosen interval (the test suite runs it so, as a smoke test).
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    char tmpl[] = "/tmp/orvel-outstation-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    const std::string dir = tmpl;
    fwtest::ImageLayout l;
    l.count1 = kRecordsPerSection;
    l.count2 = kRecordsPerSection;
    double record_bytes = 0;
    for (int i = 0; i < kRecordsPerSection; ++i) {
        Bytes d(kDataBytes);
        for (int k = 0; k < kDataBytes; ++k)
            d[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i + k);
        l.section1 = fwtest::Cat({l.section1, fwtest::Record(2, d)});
        l.section2 = fwtest::Cat({l.section2, fwtest::Record(2, d)});
        record_bytes += 2 * (2 + kDataBytes + 1);
    }
    const Bytes img = fwtest::BuildImage(l);
    const std::string path = dir + "/bench.zfw";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));

    const int records = 2 * kRecordsPerSection;
    const OutStationTimings defaults;
    const double byte_ms = 10 * 1000 / kBaud;
    // The critical path, in ms. Charger: request frame, its acknowledgement, the reply's delay,
    // the reply frame and its acknowledgement.
    Bytes reply(8, 0);
    reply[0] = 0x05;
    reply[6] = 1;
    const double charger_bytes = FrameBytes({0x05}, 0xC0) + 4 + FrameBytes(reply, 0xC0) + 4;
    // Each handshake: the first poke one interval after its start, the poke and 'U'. Stage
    // 1's erase runs inside the pause after "@ld"; stage 2's follows its 'U' and ends with '!'.
    const double stage1_erase =
        std::max<double>(defaults.after_load_ms, (3 + 1) * byte_ms + kEraseDelayMs);
    const double handshake_bytes = 2 * 2;
    // Records: their bytes, the boot loader's time for each, '~'.
    const double line_ms = (charger_bytes + handshake_bytes + 1 + record_bytes + records) * byte_ms;
    const double equipment_ms =
        kReplyDelayMs + kEraseDelayMs + static_cast<double>(records) * kRecordDelayMs;
    const double pauses_ms = defaults.route_reset_pause_ms + defaults.route_start_pause_ms +
                             stage1_erase + defaults.between_stages_ms +
                             defaults.second_stage_pause_ms + 2.0 * defaults.poke_interval_ms;
    const double line_s = line_ms / 1000;
    const double delays_s = equipment_ms / 1000;
    const double pauses_s = pauses_ms / 1000;
    const double limit_s = line_s + delays_s + pauses_s;
    // The simulator schedules on a millisecond clock and counts each delay from the arrival
    // rounded up to a whole millisecond: half a millisecond per answer on average.
    const int answers = records + 5;  // '~' per record, 'U' and '!' twice, the charger reply
    const double sim_limit_s = limit_s + answers * 0.0005;

    std::printf(
        "Out Station firmware write: %d records of %d bytes, 57600 baud, orvel-outsim "
        "with %u ms per record, %u ms per erase\n",
        records, kDataBytes + 3, kRecordDelayMs, kEraseDelayMs);
    std::printf("limit %.3f s = line %.3f s + equipment %.3f s + fixed pauses %.3f s\n", limit_s,
                line_s, delays_s, pauses_s);
    std::printf("with the simulator's millisecond rounding: %.3f s\n\n", sim_limit_s);
    std::printf("%-10s %9s %12s %14s %12s %10s\n", "poll (us)", "wall (s)", "limit/wall",
                "rounded/wall", "cpu/wall", "result");
    int status = 0;
    std::vector<std::uint32_t> intervals = {50, 100, 250, 500, 1000};
    if (quick) {
        intervals = {orvel::trans::kLinkPollIntervalUs};
    }
    for (std::uint32_t poll_us : intervals) {
        testing_support::ChildProcess sim(
            ORVEL_OUTSIM_PATH,
            {"--quiet", "--pace-baud", "57600", "--record-delay", std::to_string(kRecordDelayMs),
             "--erase-delay", std::to_string(kEraseDelayMs), "--reply-delay",
             std::to_string(kReplyDelayMs)});
        const std::string device = sim.Device(10000);
        if (device.empty()) {
            std::fprintf(stderr, "orvel-outsim did not start: %s\n", sim.err().c_str());
            return 1;
        }
        outstation_testing::RecordingSink sink;
        CCommsSession session;
        OutStationTimings t;
        t.poll_interval_us = poll_us;
        COutStationWorker worker(
            session, WorkerEnv{orvel::trans::VexcomLink(), serial::DefaultClock(), sink, t});
        std::string error;
        if (!worker.Start(device, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        const outstation_testing::TimedWrite w =
            outstation_testing::TimeFirmwareWrite(session, sink, path);
        const double wall = w.wall;
        const double cpu = w.cpu;
        const bool ok = w.ok;
        std::printf("%-10u %9.3f %12.3f %14.3f %11.2f%% %10s\n", poll_us, wall, limit_s / wall,
                    sim_limit_s / wall, 100 * cpu / wall, ok ? "ok" : sink.Sequence().c_str());
        status |= ok ? 0 : 1;

        if (poll_us == orvel::trans::kLinkPollIntervalUs) {
            const double idle_cpu0 = testing_support::CpuSeconds();
            const double idle_wall0 = testing_support::WallSeconds();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            std::printf("%-10s idle worker over %.1f s: cpu/wall %.3f%%\n", "",
                        testing_support::WallSeconds() - idle_wall0,
                        100 * (testing_support::CpuSeconds() - idle_cpu0) /
                            (testing_support::WallSeconds() - idle_wall0));
        }
        worker.Stop(false);
    }
    std::filesystem::remove_all(dir);
    return status;
}
