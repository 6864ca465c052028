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
#include "tests/support/fast_clock.h"
#include "tests/support/recording_frontend.h"
#include "tests/support/scratch_dir.h"

namespace basestation_test {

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

    testing_support::ScratchDir serve, store, dest, sources;
    basesim::Options options;
    std::unique_ptr<basesim::BaseStationSim> sim;
    testing_support::FastClock clock{4, testing_support::FastClock::Pace::Waits};
    orvel::DirectPort port{clock};
    orvel::PortChannel link{port};
    testing_support::RecordingFrontEnd fe;
    orvel::BaseStationState state;
};

}  // namespace basestation_test
