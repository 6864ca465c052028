// One endpoint on a pseudo-terminal, the test playing the peer on the master side:
// opening and closing, the results and statuses, the modem dial-up path with a fake
// clock, read_buffer, the tick, and raw bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "link/link_state.h"
#include "tests/support/fake_clock.h"
#include "tests/support/pty_pair.h"

using testing_support::FakeClock;
using testing_support::PtyPair;
using vexcom::g_link;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr int kWaitMs = 2000;  // generous: only reached when something is wrong

// Waits until the library's port has input, so a read_buffer call finds it.
bool WaitForInput(int ms = kWaitMs) {
    // This polls the library's own descriptor, the slave side, and consumes nothing, so the bytes
    // are still there for the read under test.
    pollfd p{g_link.port.fd(), POLLIN, 0};
    // A timeout (0) and a poll error (-1) both come out as false, so a caller's ASSERT_TRUE stops
    // the test in either case.
    return ::poll(&p, 1, ms) > 0;
}

// Everything the master has received, once `n` bytes are in or the wait ends.
Bytes Take(PtyPair& pty, std::size_t n) {
    return pty.Read(n, kWaitMs);
}

// What else is on the master within a short look.
Bytes Leftover(PtyPair& pty) {
    // The size asked for is far more than a test leaves behind, so on a quiet line the 50 ms wait
    // is what ends the read. An empty result means nothing came in that time.
    return pty.Read(1 << 16, 50);
}

link_statistics Stats() {
    link_statistics s{};
    get_statistics(&s);
    return s;
}

}  // namespace

// The library keeps its state in the global g_link, so tests in one process share it. The fixture
// puts port, connection type, clock and carrier probe back to their defaults both before and after
// a test, so neither a failed test nor another suite leaks its setup into the next one.
class PortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The port goes first, while the clock and probe it was opened with are still installed.
        comm_close();
        comm_set_connection_type(0);
        vexcom::set_clock(nullptr);
        vexcom::set_carrier_probe(nullptr, nullptr);
    }
    void TearDown() override {
        comm_close();
        comm_set_connection_type(0);
        vexcom::set_clock(nullptr);
        vexcom::set_carrier_probe(nullptr, nullptr);
    }

    // Brings the link to a known start: our RESET sent and acknowledged, one frame counted each
    // way, nothing pending. It returns void because the ASSERT macros need that; a failed one
    // leaves this helper but does not by itself stop the calling test.
    void OpenAndSettle() {
        ASSERT_EQ(comm_open_str(pty_.slave_path().c_str(), 57600), 0);
        // A frame is start 0x24, length, control, payload, checksum. The length counts control,
        // payload and checksum, here 2, and control to checksum add up to 0 modulo 256: 0xBF +
        // 0x41 = 0x100.
        ASSERT_EQ(Take(pty_, 4), (Bytes{0x24, 0x02, 0xBF, 0x41}));
        // The peer's ACK of the RESET, control 0x1F. Without it the RESET would stay pending and
        // later messages would wait behind it.
        pty_.Write({0x24, 0x02, 0x1F, 0xE1});
        ASSERT_TRUE(WaitForInput());
        // -1 is the ordinary result of read_buffer, whether or not it found bytes; a positive
        // value is a system error code.
        EXPECT_EQ(read_buffer(), -1);
        ASSERT_EQ(get_status(), 0);
    }

    // Built anew for each test and destroyed after TearDown, so the library has closed its port
    // before the pseudo-terminal goes away.
    PtyPair pty_;
};

TEST_F(PortTest, OpenSendsResetAndReportsTheLinkState) {
    ASSERT_EQ(comm_open_str(pty_.slave_path().c_str(), 57600), 0);
    EXPECT_EQ(Take(pty_, 4), (Bytes{0x24, 0x02, 0xBF, 0x41}));
    EXPECT_EQ(comm_is_open(), 1);
    // Compared as a whole word: the RESET awaits its ACK, and STATUS_CLOSED must be gone.
    EXPECT_EQ(get_status(), STATUS_TX_PENDING);
    const link_statistics s = Stats();
    // Closing keeps the counters, so after earlier tests in the same process these exact values
    // hold only because an open starts the counts afresh.
    EXPECT_EQ(s.frames_sent, 1u);
    EXPECT_EQ(s.retransmissions, 0u);
    EXPECT_EQ(s.frames_received, 0u);
    EXPECT_EQ(s.receive_errors, 0u);
    EXPECT_NE(g_link.timer_id, 0u);

    termios tio{};
    ASSERT_EQ(::tcgetattr(g_link.port.fd(), &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), B57600);
    // CSIZE masks a multi-bit field, so the whole field is compared with CS8 rather than tested
    // for a bit.
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // With software flow control on, the terminal layer would swallow the XON and XOFF byte
    // values, which binary frames may contain.
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
}

TEST_F(PortTest, ResetSplitOverTwoReadsIsDispatchedOnce) {
    OpenAndSettle();
    // Start and length alone: the receiver has to keep the half frame across read_buffer calls and
    // answer nothing yet.
    pty_.Write({0x24, 0x02});
    ASSERT_TRUE(WaitForInput());
    EXPECT_EQ(read_buffer(), -1);
    EXPECT_TRUE(Leftover(pty_).empty());
    pty_.Write({0xBF, 0x41});
    ASSERT_TRUE(WaitForInput());
    EXPECT_EQ(read_buffer(), -1);
    EXPECT_EQ(Take(pty_, 4), (Bytes{0x24, 0x02, 0x1F, 0xE1}));
    EXPECT_TRUE(Leftover(pty_).empty());
    EXPECT_EQ(Stats().frames_received, 2u);  // the ACK of our RESET, then the RESET
}

TEST_F(PortTest, MessagesBothWaysThroughThePort) {
    OpenAndSettle();
    const std::uint8_t request = 0x0E;
    ASSERT_EQ(put_message(&request, 1), 0);
    // The first data frame after a RESET has sequence number 0, control 0xC0. Length 3 covers
    // control, one payload byte and checksum: 0xC0 + 0x0E + 0x32 = 0x100.
    EXPECT_EQ(Take(pty_, 5), (Bytes{0x24, 0x03, 0xC0, 0x0E, 0x32}));
    EXPECT_EQ(get_status(), STATUS_TX_PENDING);
    // The reply rides with the acknowledgement in one read.
    pty_.Write({0x24, 0x02, 0x00, 0x00, 0x24, 0x04, 0xC0, 0xAA, 0x22, 0x01, 0x95});
    // The input holds an ACK for frame 0 and then a data frame. In the latter 0xAA travels escaped
    // as 0xAA 0x22, which length and checksum ignore: the length is 4, and 0xC0 + 0xAA + 0x01 +
    // 0x95 = 0x200.
    ASSERT_TRUE(WaitForInput());
    EXPECT_EQ(read_buffer(), -1);
    EXPECT_EQ(Take(pty_, 4), (Bytes{0x24, 0x02, 0x00, 0x00}));
    // Equality also shows that STATUS_TX_PENDING was cleared by the ACK in the same read.
    EXPECT_EQ(get_status(), STATUS_RX_DATA);
    std::uint8_t buf[4] = {};
    ASSERT_EQ(get_message(buf, sizeof buf), 2);
    EXPECT_EQ(buf[0], 0xAA);
    EXPECT_EQ(buf[1], 0x01);
}

TEST_F(PortTest, TickCallbackReadsThenTimes) {
    OpenAndSettle();
    pty_.Write(Bytes{0x24, 0x03, 0xC0, 0x07, 0x39});
    ASSERT_TRUE(WaitForInput());
    // No read_buffer call comes before this, so the ACK and the waiting message below prove that
    // the callback itself reads the port.
    windll_link_timer(nullptr, 0x113, 1, 0);
    EXPECT_EQ(Take(pty_, 4), (Bytes{0x24, 0x02, 0x00, 0x00}));
    EXPECT_EQ(get_message_size(), 1);
}

TEST_F(PortTest, PortNumbersOutsideOneToNineAndASecondOpenAreRefused) {
    EXPECT_EQ(comm_open(0, 57600), -1);
    EXPECT_EQ(comm_open(10, 57600), -1);
    EXPECT_EQ(comm_open(-3, 57600), -1);
    EXPECT_EQ(comm_is_open(), 0);
    OpenAndSettle();
    const link_statistics before = Stats();
    // A numbered open is refused while a port is open, unlike comm_open_str, which closes the old
    // port and goes on.
    EXPECT_EQ(comm_open(1, 57600), -1);
    EXPECT_EQ(comm_is_open(), 1);
    EXPECT_EQ(Stats().frames_sent, before.frames_sent) << "the open port is not touched";
    put_raw_char('k');
    EXPECT_EQ(Take(pty_, 1), (Bytes{'k'}));
}

// The results tell the stages apart: -2 when the name cannot be opened as a serial device, -4 when
// the device opens but the baud rate is not accepted. The -4 rows use the real pseudo-terminal, so
// they also show that the device is released after a late failure.
TEST_F(PortTest, FailedOpensLeaveTheLibraryClosedAndTheDeviceFree) {
    struct Case {
        const char* what;
        std::string name;
        std::int32_t baud;
        std::int16_t result;
    };
    const Case cases[] = {
        {"missing device", "/dev/does-not-exist-vexcom", 57600, -2},
        {"not a serial device", "/dev/null", 57600, -2},
        {"empty name", "", 57600, -2},
        {"baud the device refuses", pty_.slave_path(), 12345, -4},
        {"negative baud", pty_.slave_path(), -57600, -4},
        {"zero baud", pty_.slave_path(), 0, -4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(comm_open_str(c.name.c_str(), c.baud), c.result) << c.what;
        EXPECT_EQ(comm_is_open(), 0) << c.what;
        EXPECT_FALSE(g_link.port.IsOpen()) << c.what;
        // Masked, because closing leaves other status bits as they were.
        EXPECT_EQ(get_status() & STATUS_CLOSED, STATUS_CLOSED) << c.what;
    }
    EXPECT_EQ(comm_open_str(nullptr, 57600), -2);
    EXPECT_TRUE(Leftover(pty_).empty()) << "nothing was sent by a failed open";
    EXPECT_EQ(comm_open_str(pty_.slave_path().c_str(), 57600), 0) << "the device is free";
}

TEST_F(PortTest, OpenOverAnOpenPortClosesItFirst) {
    PtyPair other;
    OpenAndSettle();
    ASSERT_EQ(comm_open_str(other.slave_path().c_str(), 115200), 0);
    EXPECT_EQ(Take(other, 4), (Bytes{0x24, 0x02, 0xBF, 0x41}));
    // The first device is free again.
    serial::SerialPort probe;
    EXPECT_TRUE(probe.Open(pty_.slave_path())) << probe.LastError();
}

TEST_F(PortTest, CloseRestoresTheSettingsAndKeepsTheCounters) {
    // A second descriptor on the same device, held across open and close, lets the test set the
    // line up beforehand and look at it once the library has let go.
    const int fd = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios before{};
    ::tcgetattr(fd, &before);
    ::cfsetospeed(&before, B9600);
    ::cfsetispeed(&before, B9600);
    // Echo and 9600 baud are the marks to find again after the close; the open in between asks for
    // 57600.
    before.c_lflag |= ECHO;
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &before), 0);
    ASSERT_EQ(::tcgetattr(fd, &before), 0);

    ASSERT_EQ(comm_open_str(pty_.slave_path().c_str(), 57600), 0);
    const std::uint8_t m[] = {1, 2, 3};
    put_message(m, 3);
    comm_close();
    termios after{};
    ASSERT_EQ(::tcgetattr(fd, &after), 0);
    EXPECT_EQ(::cfgetospeed(&after), B9600);
    EXPECT_EQ(after.c_lflag & ECHO, static_cast<tcflag_t>(ECHO));
    ::close(fd);

    // The RESET of the open went out; the message waits behind it for its ACK.
    EXPECT_EQ(Stats().frames_sent, 1u) << "closing leaves the counters";
    EXPECT_EQ(get_status(), STATUS_CLOSED | STATUS_TX_PENDING) << "and the rings";
    // The open had started a timer, so a nonzero id here would mean it outlived the port.
    EXPECT_EQ(g_link.timer_id, 0u);
    comm_close();
    EXPECT_EQ(comm_is_open(), 0);
}

TEST_F(PortTest, ClosedLibraryIsSafeAndRetransmitsInVainUntilFailed) {
    comm_close();
    comm_close();
    std::uint8_t byte = 0x5A;
    EXPECT_EQ(get_raw_char(&byte), 0);
    // With nothing to return, the caller's byte must keep its old value.
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(raw_char_waiting(), 0);
    EXPECT_EQ(read_buffer(), -1);
    put_raw_char(1);
    put_raw_string("AT");
    vantor_attention();
    EXPECT_EQ(get_status() & STATUS_CLOSED, STATUS_CLOSED);

    FakeClock clock;
    vexcom::set_clock(&clock);
    comm_reset();
    const std::uint8_t m = 3;
    EXPECT_EQ(put_message(&m, 1), 0);
    // Three steps of 2 s on the fake clock, at 2, 4 and 6 s, bring three retransmission passes.
    // The third raises STATUS_LINK_FAILED, while the message stays pending.
    for (int i = 0; i < 3; ++i) {
        clock.Advance(2000);
        link_timer();
    }
    EXPECT_EQ(get_status(), STATUS_CLOSED | STATUS_TX_PENDING | STATUS_LINK_FAILED);
}

TEST_F(PortTest, RawBytesBypassTheLink) {
    OpenAndSettle();
    std::uint8_t byte = 0x77;
    EXPECT_EQ(get_raw_char(&byte), 0) << "nothing there: returns at once";
    EXPECT_EQ(byte, 0x77);
    EXPECT_EQ(raw_char_waiting(), 0);

    pty_.Write({0x24, 0x02, 0xBF, 0x41});
    ASSERT_TRUE(WaitForInput());
    // The answer is 1 although four bytes were written: it says that input is waiting, not how
    // much.
    EXPECT_EQ(raw_char_waiting(), 1);
    Bytes got;
    // get_raw_char returns 0 at once when nothing is there, so a short delivery ends the loop and
    // fails the comparison instead of hanging.
    while (got.size() < 4 && get_raw_char(&byte) == 1) {
        got.push_back(byte);
    }
    EXPECT_EQ(got, (Bytes{0x24, 0x02, 0xBF, 0x41}));
    EXPECT_EQ(read_buffer(), -1);
    // The one frame counted is the ACK from OpenAndSettle; the RESET just taken raw adds nothing.
    EXPECT_EQ(Stats().frames_received, 1u) << "the raw bytes never reached the receiver";

    // Only the low byte goes out, 0x24 of 0x1224. It is also the frame start, and 0xAA is the
    // escape byte, so any framing or escaping would show here.
    put_raw_char(0x1224);
    put_raw_string("A\xAA$");
    EXPECT_EQ(Take(pty_, 4), (Bytes{0x24, 'A', 0xAA, '$'})) << "no framing, no escaping";
    vantor_attention();
    EXPECT_EQ(Take(pty_, 1320), Bytes(1320, 0x55));
    // A record for equipment behind the line carries zero bytes, which a string cannot.
    const Bytes record{0x32, 0x03, 0x00, 0x24, 0xAA};
    put_raw_bytes(record.data(), static_cast<std::uint16_t>(record.size()));
    // A null pointer with a nonzero length writes nothing, as the exact record and the empty
    // leftover below confirm.
    put_raw_bytes(nullptr, 3);
    EXPECT_EQ(Take(pty_, record.size()), record);
    EXPECT_TRUE(Leftover(pty_).empty());
}

TEST_F(PortTest, AHangUpFoundByAnyReadClosesThePort) {
    // The device is gone for good once the line hangs up (an unplugged adapter): whichever
    // read finds it first, the port is closed so that every caller sees STATUS_CLOSED at
    // once, and the device is free for the next open.
    struct Case {
        const char* read;
        std::function<void()> look;
    };
    // Shared with the first case's lambda by reference, because the callables return nothing; it
    // is cleared before each case.
    std::int32_t code = 0;
    const Case cases[] = {
        {"read_buffer", [&] { code = read_buffer(); }},
        {"get_raw_char",
         [] {
             std::uint8_t b = 0x77;
             EXPECT_EQ(get_raw_char(&b), 0);
             EXPECT_EQ(b, 0x77);
         }},
        {"raw_char_waiting", [] { EXPECT_EQ(raw_char_waiting(), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read);
        // Each case needs a fresh pair, since closing the master ends the old one for good.
        PtyPair pty;
        ASSERT_EQ(comm_open_str(pty.slave_path().c_str(), 57600), 0);
        ASSERT_EQ(comm_is_open(), 1);
        code = 0;
        pty.CloseMaster();
        c.look();
        if (c.read == std::string("read_buffer")) {
            EXPECT_GT(code, 0) << "the system's error code";
        }
        EXPECT_EQ(comm_is_open(), 0);
        EXPECT_NE(get_status() & STATUS_CLOSED, 0);
        // The error code is reported by the read that finds the hang-up; later calls see just a
        // closed port.
        EXPECT_EQ(read_buffer(), -1) << "closed: the ordinary result";
        put_raw_string("gone");  // goes nowhere, harms nothing
        comm_close();
    }
}

TEST_F(PortTest, DialStringKeeps254Characters) {
    const std::string text(300, '7');
    comm_set_modem_dial_string(text.c_str());
    EXPECT_EQ(std::strlen(g_link.dial_string), 254u);
    comm_set_modem_dial_string("12");
    // A new string replaces the old one, here a much longer one, and null clears it.
    EXPECT_STREQ(g_link.dial_string, "12");
    comm_set_modem_dial_string(nullptr);
    EXPECT_STREQ(g_link.dial_string, "");
}

TEST_F(PortTest, ModemWithoutCarrierGivesUpAfterThirtyEightSeconds) {
    FakeClock clock;
    vexcom::set_clock(&clock);
    comm_set_connection_type(1);
    comm_set_modem_dial_string("5551234");
    // The baud argument is ignored on a modem line: this one would be refused otherwise.
    EXPECT_EQ(comm_open_str(pty_.slave_path().c_str(), 12345), -5);
    // 3 s and 5 s of fixed waits and then 30 carrier polls of 1 s each: 3000 + 5000 + 30 * 1000.
    // The fake clock counts the sleeps, so no real time passes.
    EXPECT_EQ(clock.slept_ms(), 38000u);
    EXPECT_EQ(comm_is_open(), 0);
    const std::string sent = "ATZ\rATD5551234\r";
    EXPECT_EQ(Take(pty_, sent.size()), Bytes(sent.begin(), sent.end()));
    EXPECT_TRUE(Leftover(pty_).empty());
}

TEST_F(PortTest, ModemWithCarrierOpensAt9600) {
    FakeClock clock;
    vexcom::set_clock(&clock);
    struct Probe {
        int polls = 0;
        // Reports carrier from the third poll on. The count lives in the test's local object,
        // reached through ctx, and TearDown unregisters the probe.
        static bool Carrier(void* ctx) { return ++static_cast<Probe*>(ctx)->polls >= 3; }
    } probe;
    vexcom::set_carrier_probe(&Probe::Carrier, &probe);
    comm_set_connection_type(1);
    comm_set_modem_dial_string("0");
    ASSERT_EQ(comm_open_str(pty_.slave_path().c_str(), 57600), 0);
    EXPECT_EQ(probe.polls, 3);
    EXPECT_EQ(clock.slept_ms(), 3000u + 5000u + 3 * 1000u) << "the poll that saw carrier waits too";
    const std::string dial = "ATZ\rATD0\r";
    Bytes expected(dial.begin(), dial.end());
    expected.insert(expected.end(), {0x24, 0x02, 0xBF, 0x41});
    // The order matters: the link's RESET may follow only after dialling is done and carrier was
    // seen.
    EXPECT_EQ(Take(pty_, expected.size()), expected);
    termios tio{};
    ASSERT_EQ(::tcgetattr(g_link.port.fd(), &tio), 0);
    // The modem path sets its own 9600 baud, whatever the caller passed, here 57600.
    EXPECT_EQ(::cfgetospeed(&tio), B9600);
}

TEST(LineSettingsText, ParsesWhatTheDeviceCanBeGiven) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t baud;
        int data;
        serial::Parity parity;
        int stop;
    };
    // The accepted rows show that parity letters may be lower case. The refused rows cover a
    // negative, zero, empty and over-32-bit baud, values out of range, a missing field, an unknown
    // key and text without an equals sign. The numbers in refused rows are never compared.
    const Case cases[] = {
        {"baud=57600 parity=N data=8 stop=1", true, 57600, 8, serial::Parity::None, 1},
        {"baud=9600 parity=E data=7 stop=2", true, 9600, 7, serial::Parity::Even, 2},
        {"baud=115200 parity=o data=5 stop=1", true, 115200, 5, serial::Parity::Odd, 1},
        {"baud=-5 parity=N data=8 stop=1", false, 0, 0, serial::Parity::None, 0},
        {"baud=0 parity=N data=8 stop=1", false, 0, 0, serial::Parity::None, 0},
        {"baud=99999999999 parity=N data=8 stop=1", false, 0, 0, serial::Parity::None, 0},
        {"baud=57600 parity=X data=8 stop=1", false, 0, 0, serial::Parity::None, 0},
        {"baud=57600 parity=N data=9 stop=1", false, 0, 0, serial::Parity::None, 0},
        {"baud=57600 parity=N data=8 stop=3", false, 0, 0, serial::Parity::None, 0},
        {"baud=57600 parity=N data=8", false, 0, 0, serial::Parity::None, 0},
        {"baud=57600 speed=1 data=8 stop=1", false, 0, 0, serial::Parity::None, 0},
        {"baud= parity=N data=8 stop=1", false, 0, 0, serial::Parity::None, 0},
        {"baud57600", false, 0, 0, serial::Parity::None, 0},
        {"", false, 0, 0, serial::Parity::None, 0},
    };
    for (const Case& c : cases) {
        serial::LineSettings line;
        // Zeros keep the structure's defaults from passing for parsed values.
        line.baud = 0;
        line.data_bits = 0;
        line.stop_bits = 0;
        line.dtr = true;
        const bool ok = vexcom::parse_line_settings(c.text, &line);
        EXPECT_EQ(ok, c.ok) << c.text;
        // After a refusal the test does not look at the structure, so it promises nothing about
        // its contents then.
        if (ok) {
            EXPECT_EQ(line.baud, c.baud) << c.text;
            EXPECT_EQ(line.data_bits, c.data) << c.text;
            EXPECT_EQ(line.parity, c.parity) << c.text;
            EXPECT_EQ(line.stop_bits, c.stop) << c.text;
            EXPECT_TRUE(line.dtr) << "fields the text does not name are kept";
        }
    }
}
