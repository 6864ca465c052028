// sim_fixture.h: starts a simulator on a fresh pseudo-terminal with its own serve and store
// folders, and opens the utility's end of the line on it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "sim/basestation/basesim.h"
#include "tests/sim/pc_side.h"
#include "tests/support/basesim_fixture.h"
#include "tests/support/fake_clock.h"

namespace simtest {

class SimFixture : public testing_support::BaseSimTest {
  protected:
    void TearDown() override {
        pc_.reset();
        BaseSimTest::TearDown();
    }

    // Short time-outs keep the fault tests fast; they stay well above what a test needs
    // between two of its writes.
    basesim::Options Base() const {
        basesim::Options o;
        o.serve_dir = serve_;
        o.store_dir = store_;
        o.step_timeout_ms = 500;
        o.block_gap_ms = 200;
        o.resync_quiet_ms = 100;
        o.export_first_block_delay_ms = 0;
        o.version_statuses = {{25, 10}, {25, 10}, {0, 10}};
        o.firmware_statuses = {{25, 10}, {25, 10}, {25, 10}, {0, 10}};
        return o;
    }

    PcSide& Start(basesim::Options o) {
        StartSim(std::move(o));
        pc_ = std::make_unique<PcSide>(sim_->device_path());
        EXPECT_TRUE(pc_->is_open());
        return *pc_;
    }

    void Serve(const std::string& name, const Bytes& data) const { Put(serve_ + "/" + name, data); }

    Bytes ReadStored(const std::string& name) const { return Get(store_ + "/" + name); }

    bool StoredExists(const std::string& name) const {
        return std::filesystem::exists(store_ + "/" + name);
    }

    // Everything in the store folder, hidden files included (a left-over temporary file
    // shows up here).
    std::vector<std::string> StoreListing() const {
        std::vector<std::string> out;
        if (std::filesystem::exists(store_)) {
            for (const auto& e : std::filesystem::directory_iterator(store_)) {
                out.push_back(e.path().filename().string());
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // The link check as the utility sends it; true when 25 and 25|28 come back.
    bool LinkCheckAnswered(PcSide& pc) {
        pc.Write(kLinkFrame);
        const std::uint32_t a = pc.ReadWord();
        const std::uint32_t b = pc.ReadWord();
        return a == 25 && (b == 25 || b == 28);
    }

    // TearDown stops the simulator before this clock goes, so its thread never outlives it.
    testing_support::FakeClock fake_clock_;
    std::unique_ptr<PcSide> pc_;
};

using testing_support::Pattern;

}  // namespace simtest
