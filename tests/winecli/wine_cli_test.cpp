// orvel-cli.exe of the Windows build under Wine, against the simulators on pseudo-terminals
// that Wine shows as COM5 (Base Station) and COM6 (Out Station): the operations of the Linux
// scenarios, with Windows port names and paths, and the failures a Windows user meets first.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_args.h"
#include "sim/basestation/basesim.h"
#include "sim/outstation/outsim.h"
#include "tests/support/basesim_fixture.h"
#include "tests/support/image_builder.h"
#include "tests/support/scratch_dir.h"
#include "tests/winecli/wine_run.h"

namespace fs = std::filesystem;
using fwtest::Bytes;
using testing_support::Pattern;
using testing_support::RunResult;
using winetest::WindowsPath;
using namespace orvel::cli;  // the exit statuses

namespace {

constexpr int kBaseStationPort = 5;
constexpr int kOutStationPort = 6;

Bytes ValidImage() {
    return fwtest::SmallImage("WINE FW 1.0", Pattern(30, 0x11));
}

class WineBaseStation : public testing_support::BaseSimTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(BaseSimTest::SetUp());
        if (winetest::WindowsBuild().empty()) {
            GTEST_SKIP() << winetest::kSkipReason;
        }
        work_ = root_ + "/work";
        fs::create_directories(work_);
        ServeTwoFiles();
    }
    void TearDown() override {
        com_.reset();
        BaseSimTest::TearDown();
    }

    // A fresh simulator, and COM5 pointed at its line.
    void StartOnCom(basesim::Options o) {
        com_.reset();
        sim_.reset();
        ASSERT_NO_FATAL_FAILURE(StartSim(std::move(o)));
        com_.emplace(kBaseStationPort, sim_->device_path());
    }

    // orvel-cli.exe --port COM5 args..., in the work folder.
    RunResult Cli(std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", com_->name()});
        return winetest::RunCliExe(args, work_);
    }

    std::string work_;
    std::optional<winetest::ComPort> com_;
};

TEST_F(WineBaseStation, ListImportAndReadVersions) {
    basesim::Options o = ProgramOptions();
    o.boot_version = "B1";
    o.firmware_version = "F2";
    o.software_version = "S3";
    ASSERT_NO_FATAL_FAILURE(StartOnCom(o));

    const RunResult list = Cli({"list"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.out, "0\t100\talpha.txt\n1\t1000\tbeta.bin\n");
    EXPECT_EQ(list.err, "");

    // Into the current folder, then into a folder named the Windows way.
    const RunResult here = Cli({"import", "1"});
    EXPECT_EQ(here.exit_code, 0) << here.err;
    EXPECT_NE(here.out.find("beta.bin is successfully received\n"), std::string::npos) << here.out;
    EXPECT_EQ(Get(work_ + "/beta.bin"), Pattern(1000, 2));

    fs::create_directories(root_ + "/in");
    const std::string in = WindowsPath(root_ + "/in");
    const RunResult folder = Cli({"import", "0", "--to", in});
    EXPECT_EQ(folder.exit_code, 0) << folder.err;
    EXPECT_EQ(folder.out, in + "\\alpha.txt is successfully received\n");
    EXPECT_EQ(Get(root_ + "/in/alpha.txt"), Pattern(100, 1));

    const RunResult versions = Cli({"read-versions"});
    EXPECT_EQ(versions.exit_code, 0) << versions.err;
    EXPECT_EQ(versions.out, "Boot Sector: B1\nFirmware: F2\nSoftware: S3\n");
}

TEST_F(WineBaseStation, WriteSoftwareAndFirmware) {
    ASSERT_NO_FATAL_FAILURE(StartOnCom(ProgramOptions()));
    Put(root_ + "/one.exe", Pattern(500, 3));
    Put(root_ + "/two.fd", Pattern(48, 4));
    Put(root_ + "/fw.zfw", ValidImage());
    // A list as a Windows editor writes it: Windows paths, CRLF line ends.
    std::ofstream(root_ + "/set.ftl") << WindowsPath(root_ + "/one.exe") << "\r\n"
                                      << WindowsPath(root_ + "/two.fd") << "\r\n";

    const RunResult one = Cli({"write-software", WindowsPath(root_ + "/one.exe")});
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(one.out, "Base Station software update has completed successfully.\n");
    EXPECT_EQ(Get(store_ + "/one.exe"), Pattern(500, 3));

    fs::remove(store_ + "/one.exe");
    const RunResult list = Cli({"write-software", WindowsPath(root_ + "/set.ftl")});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.err, "");
    EXPECT_EQ(Get(store_ + "/one.exe"), Pattern(500, 3));
    EXPECT_EQ(Get(store_ + "/two.fd"), Pattern(48, 4));

    const RunResult firmware = Cli({"write-firmware", WindowsPath(root_ + "/fw.zfw")});
    EXPECT_EQ(firmware.exit_code, 0) << firmware.err;
    EXPECT_EQ(firmware.out, "Firmware updated successfully\n");
    EXPECT_EQ(firmware.err, "");
    EXPECT_EQ(Get(store_ + "/fw.zfw"), ValidImage());
}

// The command line's manners on Windows too: the port's forms and %ORVEL_PORT%, a mistake
// in two lines with status 2, the version.
TEST_F(WineBaseStation, OptionsInTheUsualForms) {
    ASSERT_NO_FATAL_FAILURE(StartOnCom(ProgramOptions()));
    const std::string listing = "0\t100\talpha.txt\n1\t1000\tbeta.bin\n";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-p", com_->name(), "list"},
                                               {"-p" + com_->name(), "list"},
                                               {"list", "--port=" + com_->name()}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const RunResult r = winetest::RunCliExe(args, work_);
        EXPECT_EQ(r.exit_code, kExitOk) << r.err;
        EXPECT_EQ(r.out, listing);
    }
    // Wine hands the program this process's environment.
    ::setenv("ORVEL_PORT", com_->name().c_str(), 1);
    const RunResult from_environment = winetest::RunCliExe({"list"}, work_);
    ::unsetenv("ORVEL_PORT");
    EXPECT_EQ(from_environment.exit_code, kExitOk) << from_environment.err;
    EXPECT_EQ(from_environment.out, listing);

    const RunResult mistake = winetest::RunCliExe({"--bogus", "list"});
    EXPECT_EQ(mistake.exit_code, kExitUsage);
    EXPECT_EQ(mistake.out, "");
    EXPECT_EQ(mistake.err,
              "orvel-cli: unrecognized option '--bogus'\n"
              "Try 'orvel-cli --help' for more information.\n");
    const RunResult version = winetest::RunCliExe({"--version"});
    EXPECT_EQ(version.exit_code, kExitOk);
    EXPECT_EQ(version.out.rfind("orvel-cli (TQR/VLX File Transfer Utility) ", 0), 0u)
        << version.out;
}

TEST_F(WineBaseStation, FailuresEndWithTheirTexts) {
    ASSERT_NO_FATAL_FAILURE(StartOnCom(ProgramOptions()));
    Bytes broken = ValidImage();
    broken[broken.size() - 1] ^= 0xFF;  // the last record's checksum
    Put(root_ + "/broken.zfw", broken);
    const RunResult image = Cli({"write-firmware", WindowsPath(root_ + "/broken.zfw")});
    EXPECT_EQ(image.exit_code, kExitFile);
    EXPECT_EQ(image.out, "");
    EXPECT_EQ(image.err, "Firmware file validation failed.\n\nChecksum error encountered.\n");
    EXPECT_EQ(sim_->counters().commands, 0u);
    EXPECT_EQ(sim_->counters().garbage_bytes, 0u);

    // The line falls silent half-way through the listing: the read's time-out ends it, and
    // what arrived before is still shown.
    basesim::Options o = ProgramOptions();
    o.list_silent_after_records = 3;  // size and name of the first file, size of the second
    ASSERT_NO_FATAL_FAILURE(StartOnCom(o));
    const RunResult silent = Cli({"list"});
    EXPECT_EQ(silent.exit_code, kExitEquipment);
    EXPECT_EQ(silent.out, "0\t100\talpha.txt\n");
    EXPECT_EQ(silent.err,
              "A serial communications error has occurred while receiving import file name "
              "details.\n");
}

// Names that lead to no port, on both roads: a free one, and one that is no COM port at all
// (a share, which would be opened with the user's credentials). Each says why.
TEST(WinePortNames, NamesThatLeadNowhereAreRefused) {
    if (winetest::WindowsBuild().empty()) {
        GTEST_SKIP() << winetest::kSkipReason;
    }
    constexpr int kFree = 199;  // beyond any port Wine gives the machine's own devices
    winetest::UnmapComPort(kFree);
    const std::vector<std::string> base{"list"};
    const std::vector<std::string> out{"outstation", "read-versions"};
    const char* kBaseFailed = "Unable to open communications port : ";
    const char* kOutFailed = "Unable to open communications port.\n\nCouldn't open device.\n";
    struct Case {
        const char* port;
        std::vector<std::string> command;
        std::string err_start;  // the message begins so
        const char* reason;     // and gives this reason
    };
    const Case cases[] = {
        {"COM199", base, kBaseFailed + std::string("COM199\n"), "COM199 does not exist"},
        {"COM199", out, kOutFailed, "COM199 does not exist"},
        {"\\\\server\\share", base, kBaseFailed + std::string("\\\\server\\share\n"),
         "\\\\server\\share (not a COM port: COM1 to COM256, or \\\\.\\NAME)"},
        {"\\\\server\\share", out, kOutFailed, "not a COM port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.port) + " " + c.command[0]);
        std::vector<std::string> args{"--port", c.port};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const RunResult r = winetest::RunCliExe(args);
        EXPECT_EQ(r.exit_code, kExitPort);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

class WineOutStation : public ::testing::Test {
  protected:
    void SetUp() override {
        if (winetest::WindowsBuild().empty()) {
            GTEST_SKIP() << winetest::kSkipReason;
        }
    }
    void TearDown() override {
        com_.reset();
        sim_.reset();
    }
    void StartOnCom(outsim::Options o = {}) {
        sim_ = std::make_unique<outsim::OutStationSim>(std::move(o));
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
        com_.emplace(kOutStationPort, sim_->device_path());
    }
    // An image whose records carry every byte the link must escape.
    std::string Image(int n1, int n2, bool valid = true) {
        fwtest::ImageLayout l;
        l.count1 = static_cast<std::uint16_t>(n1);
        l.count2 = static_cast<std::uint16_t>(n2);
        for (int i = 0; i < n1; ++i) {
            l.section1 = fwtest::Cat(
                {l.section1,
                 fwtest::Record(2, Pattern(30, static_cast<std::uint8_t>(i * 30 + 0x20)))});
        }
        for (int i = 0; i < n2; ++i) {
            const Bytes data{0x24, 0xAA, 0x00, 0x55, static_cast<std::uint8_t>(i)};
            l.section2 = fwtest::Cat({l.section2, fwtest::Record(2, data)});
        }
        l.big_endian_magic = !valid;
        section1_ = l.section1;
        section2_ = l.section2;
        return WindowsPath(dir_.Write("fw.zfw", fwtest::BuildImage(l)));
    }
    Bytes Received(int stage) const {
        Bytes out;
        for (const auto& r : sim_->StageRecords(stage)) {
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    }
    RunResult Cli(std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", com_->name(), "outstation"});
        return winetest::RunCliExe(args);
    }

    testing_support::ScratchDir dir_;
    Bytes section1_, section2_;
    std::unique_ptr<outsim::OutStationSim> sim_;
    std::optional<winetest::ComPort> com_;
};

TEST_F(WineOutStation, ReadVersionsAndWriteFirmware) {
    ASSERT_NO_FATAL_FAILURE(StartOnCom());
    const RunResult versions = Cli({"read-versions"});
    EXPECT_EQ(versions.exit_code, 0) << versions.err;
    EXPECT_EQ(versions.out, "Firmware: V1.05.C - OS-MAIN - DSP-4\nBoot Loader: V2.10\n");
    EXPECT_EQ(versions.err, "");

    const RunResult written = Cli({"write-firmware", Image(3, 2)});
    EXPECT_EQ(written.exit_code, 0) << written.err;
    EXPECT_EQ(written.out, "Firmware updated successfully.\n");
    // The second section goes first; both arrive byte for byte.
    EXPECT_EQ(Received(1), fwtest::OnTheLine(section2_));
    EXPECT_EQ(Received(2), fwtest::OnTheLine(section1_));
}

TEST_F(WineOutStation, ABrokenImageNeverReachesThePort) {
    ASSERT_NO_FATAL_FAILURE(StartOnCom());
    const RunResult r = Cli({"write-firmware", Image(1, 1, false)});
    EXPECT_EQ(r.exit_code, kExitFile);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Firmware file validation failed.\n\nFile has incorrect identifier.\n");
    EXPECT_EQ(sim_->counters().frames_received, 0u);
}

}  // namespace
