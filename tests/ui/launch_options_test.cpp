// The window program's command line: the options in their usual forms, and what is left over
// for the window system (Qt takes its own, such as -platform) or for the usage error.
#include "ui/launch_options.h"

#include <gtest/gtest.h>

using orvel::ui::LaunchOptions;
using orvel::ui::ParseLaunchOptions;

TEST(LaunchOptions, UsualFormsAndWhatIsLeftOver) {
    const struct {
        std::vector<std::string> args;
        std::optional<std::string> port;
        std::string out_station_port;
        bool out_station;
        std::string trace;
        bool help;
        std::vector<std::size_t> others;
    } cases[] = {
        {{"--port", "/dev/ttyUSB0"}, "/dev/ttyUSB0", "", false, "", false, {}},
        {{"--port=COM3"}, "COM3", "", false, "", false, {}},
        {{"-p", "COM4"}, "COM4", "", false, "", false, {}},
        // Qt's own option, not -p with a value attached.
        {{"-platform", "offscreen"}, std::nullopt, "", false, "", false, {0, 1}},
        {{"--out-station-port=/dev/pts/3"}, std::nullopt, "/dev/pts/3", true, "", false, {}},
        {{"--trace=t.log", "--out-station"}, std::nullopt, "", true, "t.log", false, {}},
        {{"--port"}, std::nullopt, "", false, "", false, {0}},  // no value: not taken
        {{"--bogus", "--help", "--later"}, std::nullopt, "", false, "", true, {0}},
        {{"-h"}, std::nullopt, "", false, "", true, {}},
        // -p only apart from its value; a flag given a value is no flag of ours.
        {{"-pCOM3"}, std::nullopt, "", false, "", false, {0}},
        {{"--trace", "t.log", "-p"}, std::nullopt, "", false, "t.log", false, {2}},
        {{"--out-station=yes"}, std::nullopt, "", false, "", false, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const LaunchOptions o = ParseLaunchOptions(c.args);
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(o.out_station_port, c.out_station_port);
        EXPECT_EQ(o.out_station, c.out_station);
        EXPECT_EQ(o.trace, c.trace);
        EXPECT_EQ(o.help, c.help);
        EXPECT_EQ(o.others, c.others);
    }
}
