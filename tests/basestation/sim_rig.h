// sim_rig.h: the engine on a real DirectPort against the Base Station simulator over its
// pseudo-terminal. The engine's clock skips its fixed pauses and runs its waits for the line
// four times fast: a wait still lasts a real quarter of its length, far longer than the
// simulator needs to answer even on a loaded machine, so the simulator is never outrun,
// while a 5-second silence costs about a second.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "basestation/channel.h"
#include "basestation/direct_port.h"
#include "basestation/state.h"
#include "sim/basestation/basesim.h"
#include "tests/basestation/temp_dir.h"
#include "tests/support/recording_frontend.h"

namespace basestation_test {

class FastClock final : public serial::Clock {
  public:
    static constexpr int kSpeed = 4;

    std::uint64_t NowMs() override { return real_.NowMs() + offset_.load(); }
    void SleepMs(std::uint32_t ms) override { offset_ += ms; }
    int Poll(pollfd* fds, nfds_t count, int timeout_ms) override {
        if (timeout_ms <= 0) {
            return real_.Poll(fds, count, timeout_ms);
        }
        const int real_wait = (timeout_ms + kSpeed - 1) / kSpeed;
        const int r = real_.Poll(fds, count, real_wait);
        if (r == 0) {
            offset_ += static_cast<std::uint64_t>(timeout_ms - real_wait);
        }
        return r;
    }

  private:
    serial::RealClock real_;
    std::atomic<std::uint64_t> offset_{0};
};

struct SimRig {
    SimRig() {
        options.serve_dir = serve.path();
        options.store_dir = store.path();
        state.import_root = dest.path() + "/";
        state.m_strImportPath = state.import_root;
    }
    ~SimRig() {
        port.Close();
        if (sim) {
            sim->Stop();
        }
    }

    // Starts the simulator with `options` and opens the port on it.
    void Start() {
        sim = std::make_unique<basesim::BaseStationSim>(options);
        std::string error;
        ASSERT_TRUE(sim->Start(&error)) << error;
        ASSERT_TRUE(port.Open(sim->device_path())) << port.LastError();
    }

    std::string SimLog() const {
        std::string all;
        for (const auto& l : sim->Log()) {
            all += l + "\n";
        }
        return all;
    }

    TempDir serve, store, dest, sources;
    basesim::Options options;
    std::unique_ptr<basesim::BaseStationSim> sim;
    FastClock clock;
    orvel::DirectPort port{clock};
    orvel::PortChannel link{port};
    testing_support::RecordingFrontEnd fe;
    orvel::BaseStationState state;
};

}  // namespace basestation_test
