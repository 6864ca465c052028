// The termios binding against a pseudo-terminal peer.
#include "serial/serial_port.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/pty_pair.h"

using serial::IoResult;
using serial::SerialPort;
using testing_support::PtyPair;

// Only capital COM with one digit from 1 to 9 is mapped, to the ttyS number one lower: COM4
// becomes ttyS3. Everything else, COM10 and com2 included, is passed through as a path.
TEST(DevicePath, MapsComNamesAndKeepsPaths) {
    struct Case {
        const char* name;
        const char* path;
    };
    const Case cases[] = {
        {"COM1", "/dev/ttyS0"},
        {"COM4", "/dev/ttyS3"},
        {"COM9", "/dev/ttyS8"},
        {"COM10", "COM10"},
        {"com2", "com2"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/serial/by-id/usb-x", "/dev/serial/by-id/usb-x"},
        {"COM0", "COM0"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SerialPort::DevicePath(c.name), c.path) << c.name;
    }
}

TEST(SerialPortOpen, FailuresCarryTheSystemReason) {
    SerialPort port;
    EXPECT_FALSE(port.Open("/dev/does-not-exist-orvel"));
    EXPECT_NE(port.LastError().find("No such file or directory"), std::string::npos)
        << port.LastError();
    EXPECT_FALSE(port.IsOpen());

    // This device can be opened but has no terminal settings, so the failure comes after the open
    // and must still leave the port closed.
    EXPECT_FALSE(port.Open("/dev/null"));  // not a serial device
    EXPECT_NE(port.LastError().find("/dev/null"), std::string::npos);
    EXPECT_FALSE(port.IsOpen());

    EXPECT_FALSE(port.Open(""));
    EXPECT_FALSE(port.IsOpen());
}

// An open port claims its device exclusively. Closing gives the claim up, and the port that was
// refused can then open the device without being built anew.
TEST(SerialPortOpen, SecondOpenOfTheSameDeviceIsRefusedAsBusy) {
    PtyPair pty;
    SerialPort first;
    SerialPort second;
    ASSERT_TRUE(first.Open(pty.slave_path())) << first.LastError();
    EXPECT_FALSE(second.Open(pty.slave_path()));
    EXPECT_NE(second.LastError().find("busy"), std::string::npos) << second.LastError();
    first.Close();
    EXPECT_TRUE(second.Open(pty.slave_path())) << second.LastError();
}

TEST(SerialPortConfigure, AppliesRawLineSettingsOnAPseudoTerminal) {
    PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slave_path()));
    serial::LineSettings line;
    line.baud = 115200;
    ASSERT_TRUE(port.Configure(line)) << port.LastError();

    // The settings are read back through the port's own descriptor, so the test sees what the
    // terminal took and not what was asked for.
    termios tio{};
    ASSERT_EQ(::tcgetattr(port.fd(), &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), B115200);
    // CSIZE is a mask over several bits, so the character size has to be compared as a value under
    // it.
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);

    // Bytes that a cooked line would change pass unchanged both ways.
    const std::vector<std::uint8_t> odd = {0x00, 0x0D, 0x0A, 0x11, 0x13, 0x03, 0x7F, 0xFF};
    ASSERT_EQ(port.Write(odd.data(), odd.size()), IoResult::Ok);
    EXPECT_EQ(pty.Read(odd.size(), 1000), odd);
    pty.Write(odd);
    std::vector<std::uint8_t> in(odd.size());
    std::size_t got = 0;
    // For eight bytes the total budget is 50 + 8 * 10 = 130 ms, plenty for data that is already
    // written.
    ASSERT_EQ(port.Read(in.data(), in.size(), &got, {50, 10, 50}), IoResult::Ok);
    EXPECT_EQ(got, odd.size());
    EXPECT_EQ(in, odd);

    // There is no termios speed constant for this rate, and Configure has to fail instead of
    // picking a near one.
    line.baud = 12345;  // not a rate the line can take
    EXPECT_FALSE(port.Configure(line));
}

TEST(SerialPortConfigure, SaveAndRestoreReturnsTheFoundSettings) {
    PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slave_path()));
    termios before{};
    ::tcgetattr(port.fd(), &before);
    // The save has to come before Configure, or the restore would bring back the port's own raw
    // settings.
    ASSERT_TRUE(port.SaveSettings());
    serial::LineSettings line;
    line.baud = 9600;
    ASSERT_TRUE(port.Configure(line));
    ASSERT_TRUE(port.RestoreSettings());
    termios after{};
    ::tcgetattr(port.fd(), &after);
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
}

TEST(SerialPortIo, PurgeDiscardsStaleInputButKeepsWrittenOutput) {
    PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slave_path()));
    ASSERT_TRUE(port.Configure({}));
    pty.Write({1, 2, 3, 4});
    // Gives the terminal driver time to move the four bytes to the slave side before they are
    // counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(port.InputQueued(), 4);
    const std::uint8_t cmd = 'D';
    ASSERT_EQ(port.Write(&cmd, 1), IoResult::Ok);
    EXPECT_EQ(port.OutputQueued(), 0) << "a pseudo-terminal passes writes on at once";
    // The D was written before the purge and must still reach the peer: stale input goes, a
    // command already given stays.
    ASSERT_TRUE(port.Purge());
    EXPECT_EQ(port.InputQueued(), 0);
    EXPECT_EQ(pty.Read(1, 500), std::vector<std::uint8_t>{'D'});
}

TEST(SerialPortIo, ReadAvailableNeverWaitsAndCarrierIsFalseWithoutModemLines) {
    PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slave_path()));
    std::uint8_t buf[8];
    // A start value of 99 shows that the call sets the count itself. Having nothing to read is Ok
    // with a count of 0, not an error.
    std::size_t got = 99;
    EXPECT_EQ(port.ReadAvailable(buf, sizeof buf, &got), IoResult::Ok);
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(port.CarrierDetect());
}

TEST(SerialPortIo, TimedReadStopsOnTheGapBetweenBytes) {
    PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slave_path()));
    ASSERT_TRUE(port.Configure({}));
    // The third byte comes 300 ms after the first two, well beyond the 50 ms gap, so the read has
    // to end without it.
    std::thread peer([&] {
        pty.Write({1, 2});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pty.Write({3});
    });
    std::uint8_t buf[10];
    std::size_t got = 0;
    // Total budget 50 + 10 * 10 = 150 ms but the 50 ms gap after two bytes ends it first.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(port.Read(buf, sizeof buf, &got, {50, 10, 50}), IoResult::Ok);
    const auto took = std::chrono::steady_clock::now() - t0;
    peer.join();
    EXPECT_EQ(got, 2u);
    // Less than the peer's 300 ms pause, so a read that waited for the third byte would fail here.
    // A read that runs out of time returns Ok with the shorter count.
    EXPECT_LT(took, std::chrono::milliseconds(290));
}

TEST(SerialPortIo, HangUpOfThePeerIsAHardError) {
    PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slave_path()));
    ASSERT_TRUE(port.Configure({}));
    std::thread peer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pty.CloseMaster();
    });
    std::uint8_t buf[4];
    std::size_t got = 0;
    // With all limits at zero only data or a hang-up can end this read, and the peer sends no
    // data. A port that overlooked the hang-up would block here for good.
    const IoResult r = port.Read(buf, sizeof buf, &got, {0, 0, 0});  // no time-out at all
    peer.join();
    EXPECT_EQ(r, IoResult::HardError);
    EXPECT_FALSE(port.LastError().empty());
    const std::uint8_t b = 0;
    EXPECT_EQ(port.Write(&b, 1), IoResult::HardError);
}

// NotOpen is kept apart from HardError, and -1 apart from an empty queue's 0, so a caller can tell
// a port that was never opened from one that broke.
TEST(SerialPortIo, OperationsOnAClosedPortReportNotOpen) {
    SerialPort port;
    std::uint8_t b = 0;
    std::size_t got = 0;
    EXPECT_EQ(port.Write(&b, 1), IoResult::NotOpen);
    EXPECT_EQ(port.Read(&b, 1, &got, {}), IoResult::NotOpen);
    EXPECT_FALSE(port.Purge());
    EXPECT_EQ(port.InputQueued(), -1);
    EXPECT_EQ(port.OutputQueued(), -1);
}
