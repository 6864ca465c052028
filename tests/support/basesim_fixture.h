// basesim_fixture.h: a test that runs the Base Station simulator on a fresh pseudo-terminal,
// with a scratch folder (served files, stored files and the test's own) removed afterwards.
// Each test chooses the simulator's options and starts it itself.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sim/basestation/basesim.h"

namespace testing_support {

// Bytes that change from one position to the next, so a dropped, doubled or shifted byte
// shows in a comparison.
inline std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 31 + seed);
    }
    return b;
}

class BaseSimTest : public ::testing::Test {
  protected:
    using Bytes = std::vector<std::uint8_t>;

    void SetUp() override {
        char tmpl[] = "/tmp/orvel-basesim-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        serve_ = root_ + "/serve";
        store_ = root_ + "/store";
        std::filesystem::create_directories(serve_);
    }
    void TearDown() override {
        sim_.reset();
        std::filesystem::remove_all(root_);
    }

    void StartSim(basesim::Options o) {
        sim_ = std::make_unique<basesim::BaseStationSim>(std::move(o));
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
    }

    // The simulator as the command-line scenarios run it: quick steps, and three status
    // replies (busy, busy, done) for versions and firmware.
    basesim::Options ProgramOptions() const {
        basesim::Options o;
        o.serve_dir = serve_;
        o.store_dir = store_;
        o.step_timeout_ms = 1000;
        o.export_first_block_delay_ms = 50;
        o.version_statuses = {{25, 10}, {25, 10}, {0, 10}};
        o.firmware_statuses = {{25, 10}, {25, 10}, {0, 10}};
        return o;
    }
    // alpha.txt (100 bytes) and beta.bin (1000 bytes), served as files 0 and 1.
    void ServeTwoFiles() const {
        Put(serve_ + "/alpha.txt", Pattern(100, 1));
        Put(serve_ + "/beta.bin", Pattern(1000, 2));
    }

    static void Put(const std::string& path, const Bytes& data) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()),
                   static_cast<std::streamsize>(data.size()));
    }
    static Bytes Get(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    std::string root_, serve_, store_;
    std::unique_ptr<basesim::BaseStationSim> sim_;
};

}  // namespace testing_support
