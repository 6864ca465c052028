// vexcom.dll from a plain C program of the Windows build (tests/wine/vexcom_com_client.c),
// over Wine's COM5 to a pseudo-terminal whose other end this test plays by hand: the link's
// frames byte for byte in both directions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/frame_bytes.h"
#include "tests/support/pty_pair.h"
#include "tests/winecli/wine_run.h"

namespace {

constexpr int kWineStartMs = 15000;  // the program's first frame, Wine's start included
constexpr int kFrameMs = 3000;       // each frame after it

// The program drives the link itself, or (--message-loop) only dispatches its messages and
// leaves the link to the library's own timer.
class WineLinkLibrary : public ::testing::TestWithParam<const char*> {};

TEST_P(WineLinkLibrary, AMessageEachWayThroughACProgram) {
    if (winetest::WindowsBuild().empty()) {
        GTEST_SKIP() << winetest::kSkipReason;
    }
    testing_support::PtyPair line;
    const winetest::ComPort com(5, line.slave_path());
    std::vector<std::string> args{com.name()};
    if (*GetParam() != '\0') {
        args.push_back(GetParam());
    }
    auto client =
        winetest::StartWine(winetest::WindowsProgram("tests/wine/vexcom_com_client.exe"), args);

    // Opening the port resets the link: RESET 31, answered with ACK 31.
    EXPECT_EQ(line.Read(4, kWineStartMs), (Bytes{0x24, 0x02, 0xBF, 0x41}));
    line.Write({0x24, 0x02, 0x1F, 0xE1});
    // The message 01 24 AA 02 as DATA_LAST 0, both special bytes escaped; acknowledged.
    EXPECT_EQ(line.Read(10, kFrameMs),
              (Bytes{0x24, 0x06, 0xC0, 0x01, 0xAA, 0xFE, 0xAA, 0x22, 0x02, 0x6F}));
    line.Write({0x24, 0x02, 0x00, 0x00});
    // The answer as DATA_LAST 0, again with bytes that need escaping, in the payload and in
    // the checksum.
    const Bytes answer{0x10, 0x24, 0xAA, 0x7F, 0x00, 0xFF, 0x24, 0x00, 0x16};
    const Bytes frame = EncodeFrame(0xC0, answer);
    ASSERT_EQ(Bytes(frame.end() - 2, frame.end()), (Bytes{0xAA, 0x22})) << "checksum 0xAA";
    line.Write(frame);

    const testing_support::RunResult r = client->Finish(20000);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The C runtime's text mode ends the line the Windows way.
    EXPECT_EQ(r.out, "10 24 AA 7F 00 FF 24 00 16\r\n") << r.err;
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Ticks, WineLinkLibrary, ::testing::Values("", "--message-loop"),
                         [](const auto& info) {
                             return *info.param == '\0' ? std::string("DrivenByTheProgram")
                                                        : std::string("ByTheLibrarysTimer");
                         });

}  // namespace
