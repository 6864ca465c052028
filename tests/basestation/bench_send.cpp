// Benchmark of the block transfer against the Base Station simulator (prints figures; not a
// test). Paced at 115200 baud it reports the data-phase rate of a 256 KiB software file
// against what the block protocol allows on that line (48 payload bytes per 50-byte block
// and a 1-byte acknowledgement: 11,520 bytes/s x 48/51) and this thread's CPU time as a
// share of the wall time; unpaced over the pseudo-terminal it reports blocks per second.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "basestation/channel.h"
#include "basestation/direct_port.h"
#include "basestation/send.h"
#include "errors/errors.h"
#include "serial/serial_port.h"
#include "sim/basestation/basesim.h"
#include "tests/support/quiet_frontend.h"
#include "tests/support/scratch_dir.h"
#include "wire/basestation.h"

namespace {

double ThreadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Run {
    bool ok = false;
    double wall = 0;
    double cpu = 0;
    std::uint64_t blocks = 0;
};

// The simulator paced at pace_baud (0: as fast as the pseudo-terminal goes), storing into a
// scratch folder of its own.
struct BenchSim {
    explicit BenchSim(std::uint32_t pace_baud) : sim(Options(pace_baud, store.path())) {}
    static basesim::Options Options(std::uint32_t pace_baud, const std::string& store_dir) {
        basesim::Options o;
        o.pace_baud = pace_baud;
        o.store_dir = store_dir;
        return o;
    }
    testing_support::ScratchDir store;
    basesim::BaseStationSim sim;
};

// One software file through the opening dialogue, then the timed data phase.
Run SendOnce(std::uint32_t pace_baud, const std::string& source, std::size_t size) {
    BenchSim bench(pace_baud);
    basesim::BaseStationSim& sim = bench.sim;
    std::string error;
    Run run;
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return run;
    }
    orvel::DirectPort port;
    if (!port.Open(sim.device_path())) {
        std::fprintf(stderr, "port: %s\n", port.LastError().c_str());
        return run;
    }
    std::array<std::uint8_t, orvel::wire::NAME_FIELD_SIZE> field{};
    orvel::BuildNameField("bench.bin", &field, nullptr);
    if (!port.InitialiseBaseLink()) {
        std::fprintf(stderr, "link check failed\n");
        return run;
    }
    orvel::PortChannel link(port);
    orvel::WriteStoreOpening(link, orvel::wire::CMD_WRITE_SOFTWARE, field);

    testing_support::QuietFrontEnd fe;
    std::int32_t code = -1;
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = ThreadCpuSeconds();
    run.ok = orvel::SendFile(link, fe, source, &code);
    run.cpu = ThreadCpuSeconds() - cpu_start;
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.blocks = sim.counters().blocks_received;
    const auto stored = sim.stored_files();
    if (!run.ok || stored.size() != 1 || stored[0].size != size) {
        std::fprintf(stderr, "transfer failed: code %d\n", code);
        run.ok = false;
    }
    port.Close();
    sim.Stop();
    return run;
}

// The floor that the line, the pseudo-terminal and the machine's scheduling leave: the same
// opening dialogue and blocks, written and acknowledged by a bare loop of system calls with
// no engine code at all.
Run BareLoop(std::uint32_t pace_baud, std::size_t size) {
    BenchSim bench(pace_baud);
    basesim::BaseStationSim& sim = bench.sim;
    std::string error;
    Run run;
    serial::SerialPort port;
    if (!sim.Start(&error) || !port.Open(sim.device_path()) || !port.Configure({})) {
        return run;
    }
    const int fd = port.fd();
    auto read_byte = [fd](std::uint8_t* b) {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) {
                return false;
            }
            if (::read(fd, b, 1) == 1) {
                return true;
            }
        }
    };
    std::uint8_t b = 0;
    port.Write(orvel::wire::LINK_RESET_FRAME, 4);
    for (int i = 0; i < 8; ++i) {
        read_byte(&b);
    }
    std::array<std::uint8_t, 2 + orvel::wire::NAME_FIELD_SIZE> head{};
    head[0] = orvel::wire::CMD_WRITE_SOFTWARE;
    head[1] = orvel::wire::ACK_BYTE;
    std::memcpy(head.data() + 2, "bare.bin", 8);
    port.Write(head.data(), head.size());
    std::array<std::uint8_t, orvel::wire::BLOCK_SIZE> block{};
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t sent = 0;;) {
        const std::size_t n = std::min(orvel::wire::BLOCK_DATA_SIZE, size - sent);
        orvel::wire::PutU16(block.data(), static_cast<std::uint16_t>(n));
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) ||
            !read_byte(&b)) {
            return run;
        }
        sent += n;
        if (n == 0) {
            break;
        }
    }
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.ok = sim.counters().files_stored == 1;
    port.Close();
    sim.Stop();
    return run;
}

}  // namespace

int main() {
    // The simulator paces the line with timed sleeps; the default 50 us timer slack would add
    // to every block's turn-around, which a real line does not have. Its thread inherits this.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    testing_support::ScratchDir dir;
    constexpr std::size_t kPacedSize = 256 * 1024;
    constexpr std::size_t kUnpacedSize = 4 * 1024 * 1024;
    const std::string paced_file = dir.Write("paced.bin", testing_support::TextPattern(kPacedSize));
    const std::string unpaced_file =
        dir.Write("unpaced.bin", testing_support::TextPattern(kUnpacedSize));

    const double line_bytes = 115200.0 / 10.0;
    const double allowed = line_bytes * 48.0 / 51.0;
    const Run paced = SendOnce(115200, paced_file, kPacedSize);
    if (!paced.ok) {
        return 1;
    }
    const double rate = static_cast<double>(kPacedSize) / paced.wall;
    std::printf(
        "paced 115200 baud, 256 KiB: %.2f s, %.0f bytes/s = %.1f %% of the %.0f bytes/s "
        "the block protocol allows (goal >= 95 %%)\n",
        paced.wall, rate, 100.0 * rate / allowed, allowed);
    std::printf(
        "paced 115200 baud, CPU time of the sending thread: %.3f s = %.2f %% of the "
        "wall time (goal < 5 %%)\n",
        paced.cpu, 100.0 * paced.cpu / paced.wall);

    const Run bare = BareLoop(115200, kPacedSize);
    if (bare.ok) {
        const double bare_rate = static_cast<double>(kPacedSize) / bare.wall;
        std::printf(
            "paced 115200 baud, bare write/read loop (no engine): %.2f s, %.0f bytes/s = "
            "%.1f %% of the protocol's rate; the engine reaches %.1f %% of this floor\n",
            bare.wall, bare_rate, 100.0 * bare_rate / allowed, 100.0 * rate / bare_rate);
    }

    const Run unpaced = SendOnce(0, unpaced_file, kUnpacedSize);
    if (!unpaced.ok) {
        return 1;
    }
    std::printf("unpaced pty, 4 MiB: %.2f s, %.0f blocks/s, %.0f bytes/s, CPU %.1f %% of wall\n",
                unpaced.wall, static_cast<double>(unpaced.blocks) / unpaced.wall,
                static_cast<double>(kUnpacedSize) / unpaced.wall,
                100.0 * unpaced.cpu / unpaced.wall);
    return 0;
}
