// orvel-cli.exe of the Windows build under Wine against the Out Station simulator on COM6,
// which drops its line mid-dialogue as an unplugged adapter would: the command ends at once
// with the words of a lost connection and the equipment's exit status, instead of waiting
// for the step's own limit (seconds) and blaming the step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_args.h"
#include "sim/common/phase_fault.h"
#include "sim/outstation/outsim.h"
#include "tests/support/basesim_fixture.h"
#include "tests/support/image_builder.h"
#include "tests/support/scratch_dir.h"
#include "tests/winecli/wine_run.h"

namespace {

using testing_support::Pattern;
using testing_support::RunResult;
using Steady = std::chrono::steady_clock;

constexpr int kOutStationPort = 6;
constexpr const char* kLost = "The connection to the Out Station was lost.\n";

// Microseconds on the steady clock, which setting the system's time does not move, so two readings
// can be subtracted. A plain integer also fits the atomic below.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Steady::now().time_since_epoch())
        .count();
}

}  // namespace

TEST(WineHangUp, AnOutStationCommandEndsAtOnceWhenTheLineGoes) {
    if (winetest::WindowsBuild().empty()) {
        GTEST_SKIP() << winetest::kSkipReason;
    }
    testing_support::ScratchDir dir;
    fwtest::ImageLayout l;
    l.count1 = 3;
    l.count2 = 3;
    // Three records a section leave one on either side of record 2, where the first case drops the
    // line.
    for (int i = 0; i < 3; ++i) {
        l.section1 = fwtest::Cat({l.section1, fwtest::Record(2, Pattern(30, 0x20))});
        l.section2 = fwtest::Cat({l.section2, fwtest::Record(2, Pattern(20, 0x40))});
    }
    const std::string image = winetest::WindowsPath(dir.Write("fw.zfw", fwtest::BuildImage(l)));
    struct Case {
        const char* fault;
        std::vector<std::string> command;
    };
    const Case cases[] = {
        {"hangup@stage1-record#2", {"write-firmware", image}},
        {"hangup@stage2-erase", {"write-firmware", image}},
        {"hangup@handshake", {"read-versions"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        outsim::Options o;
        std::string error;
        ASSERT_TRUE(simcommon::ParsePhaseFault(c.fault, &o.fault, &error)) << error;
        // Zero means that the line has not dropped yet. The callback holds its own share of the
        // value, and the atomic lets it be written from another thread than the test's.
        auto dropped_us = std::make_shared<std::atomic<std::int64_t>>(0);
        o.on_log = [dropped_us](const std::string& line) {
            if (line == "hangup") {
                dropped_us->store(Now());
            }
        };
        outsim::OutStationSim sim(std::move(o));
        ASSERT_TRUE(sim.Start(&error)) << error;
        // Declared after sim, so it is destroyed first: the port's mapping goes before the device
        // it points to.
        winetest::ComPort com(kOutStationPort, sim.device_path());
        std::vector<std::string> args{"--port", com.name(), "outstation"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const RunResult r = winetest::RunCliExe(args);
        const std::int64_t ended_us = Now();
        // Without a drop the checks below would judge an ordinary run, so the test stops here.
        ASSERT_NE(dropped_us->load(), 0) << "the line never dropped";
        EXPECT_EQ(r.exit_code, orvel::cli::kExitEquipment) << r.err;
        // Only the start of stderr is compared, so more text may follow; a shorter output fails
        // the comparison.
        EXPECT_EQ(r.err.substr(0, std::string(kLost).size()), kLost) << r.err;
        // The delay is printed, not checked. Microseconds over 1000 give milliseconds: 250000
        // prints as 250 ms, the program's own exit included.
        std::printf("%-24s: orvel-cli.exe ended %.0f ms after the line dropped\n", c.fault,
                    (ended_us - dropped_us->load()) / 1000.0);
    }
}
