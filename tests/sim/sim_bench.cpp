// Figures for the simulator's line (printed, never judged): a 256 KiB software write sent
// from raw bytes to the simulator paced at 115200 baud, against the rate the block
// protocol allows on that line, and the same write unpaced in blocks per second.
#include <chrono>
#include <cstdio>
#include <string>

#include "sim/basestation/basesim.h"
#include "tests/sim/pc_side.h"

namespace {

using simtest::Bytes;

struct Figures {
    double seconds = 0;
    std::size_t blocks = 0;
    bool ok = false;
};

Figures WriteFile(std::uint32_t pace_baud, std::size_t size) {
    basesim::Options o;
    o.pace_baud = pace_baud;
    basesim::BaseStationSim sim(o);
    std::string error;
    Figures f;
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return f;
    }
    simtest::PcSide pc(sim.device_path());
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7);
    }
    pc.Write(orvel::wire::CMD_WRITE_SOFTWARE);
    pc.Write(orvel::wire::ACK_BYTE);
    pc.Write(simtest::NameField("bench.bin"));
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t off = 0; off < size; off += 48) {
        const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(48, size - off));
        pc.Write(simtest::Block(data, off, n));
        if (pc.Read(1, 5000) != simtest::kAck) {
            return f;
        }
        ++f.blocks;
    }
    pc.Write(simtest::Block({}, 0, 0));
    f.ok = pc.Read(1, 5000) == simtest::kAck;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return f;
}

}  // namespace

int main() {
    constexpr std::size_t kSize = 256 * 1024;
    // 11,520 bytes/s on the wire; each 48-byte payload costs a 50-byte block and a 1-byte
    // acknowledgement.
    constexpr double kProtocolRate = 11520.0 * 48.0 / 51.0;

    const Figures paced = WriteFile(115200, kSize);
    std::printf("paced 115200: %zu blocks, %.2f s, %.0f bytes/s = %.1f %% of %.0f bytes/s%s\n",
                paced.blocks, paced.seconds, kSize / paced.seconds,
                100.0 * (kSize / paced.seconds) / kProtocolRate, kProtocolRate,
                paced.ok ? "" : " (FAILED)");

    const Figures fast = WriteFile(0, kSize);
    std::printf("unpaced: %zu blocks, %.3f s, %.0f blocks/s%s\n", fast.blocks, fast.seconds,
                fast.blocks / fast.seconds, fast.ok ? "" : " (FAILED)");
    return paced.ok && fast.ok ? 0 : 1;
}
