// The exported interface as a caller sees it: this program only loads libvexcom.so with
// dlopen and calls its exports, with a pseudo-terminal's master side playing the peer.
// It checks the exact bytes on the line and the results, statuses and statistics.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "link/vexcom.h"  // types only: nothing here links against the library
#include "tests/support/frame_bytes.h"
#include "tests/support/pty_pair.h"

using testing_support::PtyPair;

namespace {

// The decltype operands are unevaluated, so taking each pointer type from the header makes no
// link-time reference to the library. The :: prefix names the global function, not the member of
// the same name.
struct Api {
    decltype(&::comm_open) comm_open;
    decltype(&::comm_open_str) comm_open_str;
    decltype(&::comm_close) comm_close;
    decltype(&::comm_is_open) comm_is_open;
    decltype(&::comm_reset) comm_reset;
    decltype(&::comm_set_connection_type) comm_set_connection_type;
    decltype(&::comm_set_modem_dial_string) comm_set_modem_dial_string;
    decltype(&::put_message) put_message;
    decltype(&::get_message) get_message;
    decltype(&::get_message_size) get_message_size;
    decltype(&::get_status) get_status;
    decltype(&::get_statistics) get_statistics;
    decltype(&::link_timer) link_timer;
    decltype(&::read_buffer) read_buffer;
    decltype(&::windll_link_timer) windll_link_timer;
    decltype(&::put_raw_char) put_raw_char;
    decltype(&::get_raw_char) get_raw_char;
    decltype(&::put_raw_string) put_raw_string;
    decltype(&::put_raw_bytes) put_raw_bytes;
    decltype(&::raw_char_waiting) raw_char_waiting;
    decltype(&::vantor_attention) vantor_attention;
};

// Loaded once for the suite and not closed in this process, so library state such as the counters
// can carry over from one test to the next.
void* g_handle = nullptr;
Api g_api{};

// F is deduced from the slot, so the cast gives the header's signature to what dlsym returned as
// void*. EXPECT rather than ASSERT lets the remaining names be looked up after one is missing.
template <typename F>
void Resolve(F* slot, const char* name) {
    *slot = reinterpret_cast<F>(::dlsym(g_handle, name));
    EXPECT_NE(*slot, nullptr) << name;
}

// An upper limit, not a fixed delay: Until returns as soon as its condition holds.
constexpr int kWaitMs = 2000;

// Zeroed first, so a field the call left unwritten would read as 0 and not as stack garbage.
link_statistics Stats() {
    link_statistics s{};
    g_api.get_statistics(&s);
    return s;
}

}  // namespace

class Interface : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // RTLD_NOW makes an unresolved symbol fail here, at load, instead of at some later call.
        // RTLD_LOCAL keeps the library's symbols out of the global scope, so they are reached
        // through the handle.
        g_handle = ::dlopen(VEXCOM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(g_handle, nullptr) << ::dlerror();
        Resolve(&g_api.comm_open, "comm_open");
        Resolve(&g_api.comm_open_str, "comm_open_str");
        Resolve(&g_api.comm_close, "comm_close");
        Resolve(&g_api.comm_is_open, "comm_is_open");
        Resolve(&g_api.comm_reset, "comm_reset");
        Resolve(&g_api.comm_set_connection_type, "comm_set_connection_type");
        Resolve(&g_api.comm_set_modem_dial_string, "comm_set_modem_dial_string");
        Resolve(&g_api.put_message, "put_message");
        Resolve(&g_api.get_message, "get_message");
        Resolve(&g_api.get_message_size, "get_message_size");
        Resolve(&g_api.get_status, "get_status");
        Resolve(&g_api.get_statistics, "get_statistics");
        Resolve(&g_api.link_timer, "link_timer");
        Resolve(&g_api.read_buffer, "read_buffer");
        Resolve(&g_api.windll_link_timer, "windll_link_timer");
        Resolve(&g_api.put_raw_char, "put_raw_char");
        Resolve(&g_api.get_raw_char, "get_raw_char");
        Resolve(&g_api.put_raw_string, "put_raw_string");
        Resolve(&g_api.put_raw_bytes, "put_raw_bytes");
        Resolve(&g_api.raw_char_waiting, "raw_char_waiting");
        Resolve(&g_api.vantor_attention, "vantor_attention");
    }
    void SetUp() override {
        ASSERT_NE(g_handle, nullptr);
        // Puts the library in the closed state before the test body, whatever ran earlier. It must
        // accept a close when nothing is open.
        g_api.comm_close();
    }
    void TearDown() override { g_api.comm_close(); }

    // Drives the link until cond holds or the wait ends.
    static bool Until(const std::function<bool()>& cond, int ms = kWaitMs) {
        // Counts only the 2 ms pauses. Time spent inside cond, such as a 3 ms pty read, comes on
        // top, so the real wait can be longer than ms.
        for (int waited = 0; waited < ms; waited += 2) {
            // Input is taken in before the timer runs, so an answer that has already arrived is
            // seen first. The expected result is -1 whether the port is open or closed.
            EXPECT_EQ(g_api.read_buffer(), -1);
            g_api.link_timer();
            if (cond()) {
                return true;
            }
            ::poll(nullptr, 0, 2);
        }
        // One last look, for a condition that came true during the final pause.
        return cond();
    }

    // The peer sends bytes; the library takes them in until the peer has an answer of n
    // bytes (or, with n = 0, until the input is consumed).
    Bytes Exchange(const Bytes& from_peer, std::size_t n) {
        pty_.Write(from_peer);
        if (n == 0) {
            // The condition cannot hold, so this drives the link for the full 20 rounds. The read
            // after it returns whatever was answered, which lets a caller check for silence.
            Until([] { return false; }, 40);
            return pty_.Read(1 << 16, 30);
        }
        Bytes got;
        Until([&] {
            // Asks just for the bytes still missing, so the start of a following frame stays in
            // the pty for the next read.
            const Bytes more = pty_.Read(n - got.size(), 3);
            got.insert(got.end(), more.begin(), more.end());
            return got.size() >= n;
        });
        return got;
    }

    // Opens and completes the reset handshake.
    void OpenSettled() {
        // A failed ASSERT leaves this helper but not the calling test, which runs on. The opening
        // frame carries RESET 31 (0xBF is 0xA0 | 31) and the peer answers ACK 31 (0x1F), after
        // which numbering starts at 0 in both directions.
        ASSERT_EQ(g_api.comm_open_str(pty_.slave_path().c_str(), 57600), 0);
        ASSERT_EQ(pty_.Read(4, kWaitMs), (Bytes{0x24, 0x02, 0xBF, 0x41}));
        Exchange({0x24, 0x02, 0x1F, 0xE1}, 0);
        ASSERT_EQ(g_api.get_status(), 0);
    }

    // Sends a message and checks its frames, acknowledging each as the peer would.
    void SendChecked(const Bytes& m, const Bytes& line) {
        // Neither read_buffer nor link_timer is called before the read, so the frame must reach
        // the line without them. The ACK is left to the caller, which sends it with Exchange;
        // until then the status stays STATUS_TX_PENDING.
        ASSERT_EQ(g_api.put_message(m.data(), static_cast<std::uint16_t>(m.size())), 0);
        EXPECT_EQ(pty_.Read(line.size(), kWaitMs), line);
    }

    // A new fixture object is made for each test, so each has its own terminal pair. TearDown runs
    // before this member is destroyed, so the library closes the port while the pair still exists.
    PtyPair pty_;
};

TEST_F(Interface, OpenResultsStatusesAndStatistics) {
    // The results tell the causes apart: -1 for a port number out of range or a port already open,
    // -2 for a device that does not exist, -4 for an unsupported speed.
    EXPECT_EQ(g_api.comm_open(0, 57600), -1);
    EXPECT_EQ(g_api.comm_open(10, 57600), -1);
    EXPECT_EQ(g_api.comm_is_open(), 0);
    // Masked because other bits can be set while closed: ClosedLibraryQueuesButSendsNothing sees
    // STATUS_TX_PENDING beside STATUS_CLOSED.
    EXPECT_EQ(g_api.get_status() & STATUS_CLOSED, STATUS_CLOSED);
    EXPECT_EQ(g_api.comm_open_str("/dev/does-not-exist-vexcom", 57600), -2);
    EXPECT_EQ(g_api.comm_open_str(pty_.slave_path().c_str(), 12345), -4);
    EXPECT_EQ(g_api.comm_is_open(), 0);
    EXPECT_TRUE(pty_.Read(1, 50).empty()) << "failed opens send nothing";

    ASSERT_EQ(g_api.comm_open_str(pty_.slave_path().c_str(), 57600), 0);
    EXPECT_EQ(pty_.Read(4, kWaitMs), (Bytes{0x24, 0x02, 0xBF, 0x41}));
    EXPECT_EQ(g_api.comm_is_open(), 1);
    // The RESET sent by the open is itself waiting for its ACK, and it counts as the one frame
    // sent.
    EXPECT_EQ(g_api.get_status(), STATUS_TX_PENDING);
    link_statistics s = Stats();
    EXPECT_EQ(s.frames_sent, 1u);
    EXPECT_EQ(s.retransmissions, 0u);
    EXPECT_EQ(s.frames_received, 0u);
    EXPECT_EQ(s.receive_errors, 0u);

    // The refused second open must leave the first connection working, which the handshake below
    // then proves.
    EXPECT_EQ(g_api.comm_open(1, 57600), -1) << "already open";
    EXPECT_EQ(g_api.comm_is_open(), 1);
    Exchange({0x24, 0x02, 0x1F, 0xE1}, 0);
    EXPECT_EQ(g_api.get_status(), 0);
    EXPECT_EQ(Stats().frames_received, 1u);

    g_api.comm_close();
    // The second close checks that closing twice is harmless.
    g_api.comm_close();
    EXPECT_EQ(g_api.comm_is_open(), 0);
    EXPECT_EQ(g_api.get_status(), STATUS_CLOSED);
    EXPECT_EQ(g_api.read_buffer(), -1);
    EXPECT_EQ(Stats().frames_received, 1u) << "closing keeps the counters";
    EXPECT_EQ(g_api.comm_open_str(pty_.slave_path().c_str(), 57600), 0) << "the device is free";
}

// A frame is 0x24, a length, a control byte, the payload and a checksum. The length counts
// control, payload and checksum before escaping. Control, payload and checksum add up to 0 modulo
// 256: 0xC0 + 0x0E + 0x32 = 0x100. The low five bits of the control byte hold the frame number, so
// the messages sent here run from 0xC0 to 0xC6.
TEST_F(Interface, ReferenceFramesOnTheLine) {
    OpenSettled();
    // Sending: each message is acknowledged by the peer before the next.
    SendChecked({0x0E}, {0x24, 0x03, 0xC0, 0x0E, 0x32});
    EXPECT_EQ(g_api.get_status(), STATUS_TX_PENDING);
    Exchange({0x24, 0x02, 0x00, 0x00}, 0);
    EXPECT_EQ(g_api.get_status(), 0);
    SendChecked({0x05}, {0x24, 0x03, 0xC1, 0x05, 0x3A});
    Exchange(EncodeFrame(0x01, {}), 0);
    SendChecked({0x11}, EncodeFrame(0xC2, {0x11}));
    Exchange(EncodeFrame(0x02, {}), 0);
    // The payload byte 0x24 would look like a frame start, so it goes out as 0xAA 0xFE. The length
    // stays 3 and the checksum uses the unescaped byte: 0xC3 + 0x24 + 0x19 = 0x100.
    SendChecked({0x24}, {0x24, 0x03, 0xC3, 0xAA, 0xFE, 0x19});
    Exchange(EncodeFrame(0x03, {}), 0);
    SendChecked({0x12}, EncodeFrame(0xC4, {0x12}));
    Exchange(EncodeFrame(0x04, {}), 0);
    // The escape byte must be escaped too: 0xAA goes out as 0xAA 0x22, while the length 4 still
    // counts it once.
    SendChecked({0xAA, 0x01}, {0x24, 0x04, 0xC5, 0xAA, 0x22, 0x01, 0x90});
    Exchange(EncodeFrame(0x05, {}), 0);
    // 34 bytes of payload: the length byte 0x24 goes out escaped.
    Bytes m34(34, 0x33);
    SendChecked(m34, EncodeFrame(0xC6, m34));
    // 34 payload bytes plus control and checksum make 36, which is 0x24. Looking at EncodeFrame's
    // own output shows that the comparison above really covered an escaped length.
    EXPECT_EQ(EncodeFrame(0xC6, m34)[1], 0xAA);
    EXPECT_EQ(EncodeFrame(0xC6, m34)[2], 0xFE);
    Exchange(EncodeFrame(0x06, {}), 0);
    EXPECT_EQ(g_api.get_status(), 0);

    // Receiving.
    std::uint8_t buf[64];
    EXPECT_EQ(Exchange({0x24, 0x03, 0xC0, 0x0E, 0x32}, 4), (Bytes{0x24, 0x02, 0x00, 0x00}));
    EXPECT_EQ(g_api.get_status(), STATUS_RX_DATA);
    ASSERT_EQ(g_api.get_message(buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 0x0E);
    EXPECT_EQ(Exchange({0x24, 0x03, 0xC1, 0x05, 0x3A}, 4), (Bytes{0x24, 0x02, 0x01, 0xFF}));
    ASSERT_EQ(g_api.get_message(buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 0x05);
    // Messages 2 to 5 are left unread on purpose, so that the loop below can check they were
    // queued in order.
    EXPECT_EQ(Exchange(EncodeFrame(0xC2, {0x77}), 4), EncodeFrame(0x02, {}));
    EXPECT_EQ(Exchange({0x24, 0x03, 0xC3, 0xAA, 0xFE, 0x19}, 4), EncodeFrame(0x03, {}));
    EXPECT_EQ(Exchange(EncodeFrame(0xC4, {0x78}), 4), EncodeFrame(0x04, {}));
    // rx_expected is 5 now: a bad checksum and a frame ahead are refused.
    const std::uint32_t errors = Stats().receive_errors;
    // 0xC5 + 0x01 needs checksum 0x3A, so 0x00 is wrong. The refusal 0x64 carries 4 in its low
    // five bits, the last number taken in order. So does 0x44, the answer to frame 6 arriving
    // while 5 is expected.
    EXPECT_EQ(Exchange({0x24, 0x03, 0xC5, 0x01, 0x00}, 4), (Bytes{0x24, 0x02, 0x64, 0x9C}));
    EXPECT_EQ(Exchange(EncodeFrame(0xC6, {0x01}), 4), (Bytes{0x24, 0x02, 0x44, 0xBC}));
    EXPECT_EQ(Stats().receive_errors, errors + 2);
    // Number 5 is still accepted after the two refusals, so neither of them moved the expected
    // number.
    EXPECT_EQ(Exchange({0x24, 0x04, 0xC5, 0xAA, 0x22, 0x01, 0x90}, 4), EncodeFrame(0x05, {}));
    const Bytes expected[] = {{0x77}, {0x24}, {0x78}, {0xAA, 0x01}};
    for (const Bytes& e : expected) {
        const std::uint16_t n = g_api.get_message(buf, sizeof buf);
        // Must come before the copy: 0xFFFF means no message, and used as a length it would run
        // far past buf.
        ASSERT_NE(n, 0xFFFF);
        EXPECT_EQ(Bytes(buf, buf + n), e);
    }
    EXPECT_EQ(g_api.get_message_size(), 0xFFFF);
    // A repeat is answered with the last number taken in order and not stored again.
    EXPECT_EQ(Exchange({0x24, 0x04, 0xC5, 0xAA, 0x22, 0x01, 0x90}, 4), EncodeFrame(0x05, {}));
    EXPECT_EQ(g_api.get_message_size(), 0xFFFF);
    // An ACK carrying a payload stores it and answers nothing.
    EXPECT_TRUE(Exchange(EncodeFrame(0x00, {0x07}), 0).empty());
    ASSERT_EQ(g_api.get_message(buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 0x07);

    // The peer's RESET 7 is answered with ACK 7; both directions go on at 8.
    EXPECT_EQ(Exchange(EncodeFrame(0xA7, {}), 4), (Bytes{0x24, 0x02, 0x07, 0xF9}));
    SendChecked({0x01}, EncodeFrame(0xC8, {0x01}));
    EXPECT_EQ(Exchange(EncodeFrame(0xC8, {0x02}), 4), EncodeFrame(0x08, {}));
    // The peer's RESET 31 answered with ACK 31; comm_reset sends RESET 31.
    EXPECT_EQ(Exchange({0x24, 0x02, 0xBF, 0x41}, 4), (Bytes{0x24, 0x02, 0x1F, 0xE1}));
    EXPECT_EQ(g_api.get_status(), 0) << "the unacknowledged message went with the reset";
    g_api.comm_reset();
    EXPECT_EQ(pty_.Read(4, kWaitMs), (Bytes{0x24, 0x02, 0xBF, 0x41}));
    EXPECT_EQ(g_api.get_status(), STATUS_TX_PENDING);
    // The 0x02 received as number 8 was never fetched, so 0xFFFF shows that received messages are
    // dropped by the resets as well.
    EXPECT_EQ(g_api.get_message_size(), 0xFFFF);
}

TEST_F(Interface, HeartbeatOnAQuietLink) {
    OpenSettled();
    SendChecked({0x0E}, {0x24, 0x03, 0xC0, 0x0E, 0x32});
    Exchange({0x24, 0x02, 0x00, 0x00}, 0);
    // Three seconds of a whole-second clock: between two and three of real time.
    Bytes got;
    Until(
        [&] {
            const Bytes more = pty_.Read(4 - got.size(), 3);
            got.insert(got.end(), more.begin(), more.end());
            return got.size() >= 4;
        },
        4500);
    // 0xE1 is 0xE0 | 1: message 0 was acknowledged, so the heartbeat carries the next number, 1.
    // The peer's ACK 1 below answers it.
    EXPECT_EQ(got, (Bytes{0x24, 0x02, 0xE1, 0x1F}));
    EXPECT_EQ(g_api.get_status(), 0) << "a lone heartbeat is not pending";
    Exchange(EncodeFrame(0x01, {}), 0);
    EXPECT_EQ(Stats().retransmissions, 0u);
}

TEST_F(Interface, LargestMessageAndReassembly) {
    OpenSettled();
    // 8064 is 32 * 252, one byte above the largest accepted message.
    Bytes big(8064);
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The i / 251 term shifts the pattern between pieces: piece k starts with 229 * k modulo
        // 256, which differs for all 32, so a piece from the wrong offset is caught.
        big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    EXPECT_EQ(g_api.put_message(big.data(), 8064), 0xFFFF);
    EXPECT_TRUE(pty_.Read(1, 30).empty()) << "a refused message sends nothing";
    const std::uint32_t sent = Stats().frames_sent;
    ASSERT_EQ(g_api.put_message(big.data(), 8063), 0);
    // 31 DATA_MORE of 252 and a DATA_LAST of 251, acknowledged one by one.
    for (int i = 0; i < 32; ++i) {
        const std::size_t off = static_cast<std::size_t>(i) * 252;
        const Bytes piece(big.begin() + static_cast<long>(off),
                          big.begin() + static_cast<long>(std::min<std::size_t>(off + 252, 8063)));
        // DATA_MORE is 0x80 | i and DATA_LAST is 0xC0 | i, so the final piece has control 0xC0 |
        // 31 = 0xDF.
        const Bytes line =
            EncodeFrame(static_cast<std::uint8_t>((i < 31 ? 0x80 : 0xC0) | i), piece);
        Bytes got;
        Until([&] {
            const Bytes more = pty_.Read(line.size() - got.size(), 3);
            got.insert(got.end(), more.begin(), more.end());
            return got.size() >= line.size();
        });
        ASSERT_EQ(got, line) << "frame " << i;
        // This ACK is taken in by the Until of the next round, or after the last piece by the one
        // below the loop.
        pty_.Write(EncodeFrame(static_cast<std::uint8_t>(i), {}));
    }
    EXPECT_TRUE(Until([] { return g_api.get_status() == 0; }));
    EXPECT_EQ(Stats().frames_sent, sent + 32);

    // The peer's two-piece message: the first piece shows as still being assembled.
    const Bytes first(big.begin(), big.begin() + 252);
    // The 32 frames sent above do not move the receive side, which still expects number 0.
    EXPECT_EQ(Exchange(EncodeFrame(0x80, first), 4), EncodeFrame(0x00, {}));
    // The top bit marks a message still being assembled and the rest is its size so far: 0x8000 |
    // 252 = 0x80FC.
    EXPECT_EQ(g_api.get_message_size(), 0x80FC);
    std::uint8_t buf[300];
    // Nothing is handed out before the last piece arrives, and the stored piece stays, as the
    // complete read of 253 shows.
    EXPECT_EQ(g_api.get_message(buf, sizeof buf), 0);
    EXPECT_EQ(g_api.get_status() & STATUS_RX_DATA, STATUS_RX_DATA);
    EXPECT_EQ(Exchange(EncodeFrame(0xC1, {0x5A}), 4), EncodeFrame(0x01, {}));
    EXPECT_EQ(g_api.get_message_size(), 253);
    // A buffer one byte too small is refused and the message is kept, so the next call can still
    // take it whole.
    EXPECT_EQ(g_api.get_message(buf, 252), 0xFFFF);
    ASSERT_EQ(g_api.get_message(buf, 253), 253);
    EXPECT_EQ(Bytes(buf, buf + 252), first);
    EXPECT_EQ(buf[252], 0x5A);
    // An empty message is taken with result 0.
    Exchange(EncodeFrame(0xC2, {}), 4);
    // Size 0 means an empty message is waiting, while 0xFFFF means there is none. get_message also
    // gave 0 for the unfinished message above, so the size call is what tells the two apart.
    EXPECT_EQ(g_api.get_message_size(), 0);
    EXPECT_EQ(g_api.get_message(buf, sizeof buf), 0);
    EXPECT_EQ(g_api.get_message_size(), 0xFFFF);
}

TEST_F(Interface, RawBytesAndTheTick) {
    OpenSettled();
    std::uint8_t byte = 0x3C;
    // With no input the result is 0 and the caller's byte is left as it was.
    EXPECT_EQ(g_api.get_raw_char(&byte), 0);
    EXPECT_EQ(byte, 0x3C);
    EXPECT_EQ(g_api.raw_char_waiting(), 0);
    pty_.Write({0x24, 0x02});
    // Waits without Until, because read_buffer would take these two bytes as the start of a frame
    // before get_raw_char could fetch them.
    for (int i = 0; i < 200 && g_api.raw_char_waiting() == 0; ++i) {
        ::poll(nullptr, 0, 2);
    }
    // Two bytes were written but 1 is expected: the result is a yes or no, not a count.
    EXPECT_EQ(g_api.raw_char_waiting(), 1);
    ASSERT_EQ(g_api.get_raw_char(&byte), 1);
    EXPECT_EQ(byte, 0x24);
    ASSERT_EQ(g_api.get_raw_char(&byte), 1);
    EXPECT_EQ(byte, 0x02);

    // Just the low byte, 0x24, goes out, and raw output does not escape it. The same holds for the
    // 0xAA in the string.
    g_api.put_raw_char(0x1124);
    g_api.put_raw_string("ATD\xAA");
    // The zero in the middle shows that put_raw_bytes goes by the given length and does not stop
    // as a string would.
    const std::uint8_t record[] = {0x31, 0x02, 0x00, 0x7F};
    g_api.put_raw_bytes(record, sizeof record);
    EXPECT_EQ(pty_.Read(9, kWaitMs), (Bytes{0x24, 'A', 'T', 'D', 0xAA, 0x31, 0x02, 0x00, 0x7F}));
    g_api.vantor_attention();
    EXPECT_EQ(pty_.Read(1320, kWaitMs), Bytes(1320, 0x55));

    // The tick callback reads and then times.
    pty_.Write(EncodeFrame(0xC0, {0x42}));
    Bytes ack;
    for (int i = 0; i < 500 && ack.size() < 4; ++i) {
        // The sole driver in this loop: if the callback left out the reading, no ACK would come
        // back.
        g_api.windll_link_timer(nullptr, 0x113, 1, 0);
        const Bytes more = pty_.Read(4 - ack.size(), 3);
        ack.insert(ack.end(), more.begin(), more.end());
    }
    EXPECT_EQ(ack, EncodeFrame(0x00, {}));
    EXPECT_EQ(g_api.get_message_size(), 1);

    // A long dial string and a change of connection type are expected to leave the open port open.
    const std::string dial(300, '9');
    g_api.comm_set_modem_dial_string(dial.c_str());
    g_api.comm_set_connection_type(0);
    EXPECT_EQ(g_api.comm_is_open(), 1);
}

TEST_F(Interface, ClosedLibraryQueuesButSendsNothing) {
    std::uint8_t byte = 0x11;
    EXPECT_EQ(g_api.get_raw_char(&byte), 0);
    EXPECT_EQ(byte, 0x11);
    EXPECT_EQ(g_api.raw_char_waiting(), 0);
    EXPECT_EQ(g_api.read_buffer(), -1);
    g_api.put_raw_char('x');
    g_api.comm_reset();
    const std::uint8_t m = 1;
    // A message is accepted with the port closed and stays queued, which is why both bits show in
    // the status below.
    EXPECT_EQ(g_api.put_message(&m, 1), 0);
    EXPECT_EQ(g_api.get_status(), STATUS_CLOSED | STATUS_TX_PENDING);
    EXPECT_EQ(g_api.comm_is_open(), 0);
}

// C++ names are listed in mangled form, since dlsym looks up the raw symbol. A name that no longer
// exists also gives null, so the list has to follow renames and signature changes.
TEST_F(Interface, InternalNamesAreNotVisible) {
    for (const char* name :
         {"g_link", "_ZN6vexcom6g_linkE", "_ZN6vexcom12receive_byteEh", "_ZN6vexcom8put_byteEh",
          "_ZN6serial10SerialPort4OpenESt17basic_string_viewIcSt11char_traitsIcEE"}) {
        EXPECT_EQ(::dlsym(g_handle, name), nullptr) << name;
    }
}

TEST_F(Interface, UnloadingClosesThePort) {
    // In a child, so this process keeps its copy of the library loaded.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A separate descriptor to watch the terminal settings through, independent of the
        // library's own. O_NOCTTY keeps the terminal from becoming the child's controlling
        // terminal.
        const int fd = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY);
        termios before{};
        ::tcgetattr(fd, &before);
        // Echo is switched on first, so that finding it off while open and on again after
        // unloading are both real changes.
        before.c_lflag |= ECHO;
        ::tcsetattr(fd, TCSANOW, &before);
        // The exit code carries the results to the parent, as a gtest failure recorded in the
        // child would be lost. The values are combined with OR, not added: 10 and 40 together give
        // 42. All four give 126, which fits an exit status.
        int code = g_api.comm_open_str(pty_.slave_path().c_str(), 57600) == 0 ? 0 : 10;
        termios during{};
        ::tcgetattr(fd, &during);
        code |= (during.c_lflag & ECHO) == 0 ? 0 : 20;
        ::dlclose(g_handle);
        termios after{};
        ::tcgetattr(fd, &after);
        code |= (after.c_lflag & ECHO) != 0 ? 0 : 40;  // settings put back
        const int again = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY);
        // flock conflicts between separate opens even within one process, so a lock still held by
        // the library would show here. LOCK_NB makes that fail at once instead of blocking.
        code |= again >= 0 && ::flock(again, LOCK_EX | LOCK_NB) == 0 ? 0 : 80;  // device free
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A crash while unloading ends the child by a signal, which is caught here before the exit
    // code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 open, 20 raw while open, 40 restored, 80 free";
}
