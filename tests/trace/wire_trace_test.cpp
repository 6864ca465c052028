// The wire trace recorder: the line of each event, device names, the bounded buffer and its
// lost line, the flush on Stop, a sink that fails; then the serial port's own hooks over a
// pseudo-terminal.
#include "trace/wire_trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serial/serial_port.h"
#include "tests/support/pty_pair.h"
#include "tests/support/scratch_dir.h"
#include "tests/trace/text_lines.h"

namespace wt = serial::wire_trace;
using testing_support::PtyPair;
using testing_support::ReadFile;
using testing_support::ScratchDir;

namespace {

// Checks the wire trace recorder from the outside: tests start a recording, note events, stop it,
// then read back what reached the file or FIFO. The recorder is one process-wide recording reached
// through free functions, so the fixture stops it after each test. Output is complete only once
// Stop has returned, which is why files are read after it. Times vary from run to run, so the
// helpers check that they are digits and strip them, leaving text that can be compared exactly.
// The last test drives a real SerialPort over a pseudo-terminal instead of calling the note
// functions itself.
constexpr const char* kHeader =
    "# orvel wire trace 1: microseconds of CLOCK_MONOTONIC, event, device, details";

// An event line without its time; fails the test when the time is not a plain number.
std::string WithoutTime(const std::string& line) {
    const std::size_t space = line.find(' ');
    EXPECT_NE(space, std::string::npos) << line;
    // EXPECT does not end the function, and ASSERT cannot be used where a value is returned.
    // Without this return the digit loop would run to npos, far past the end of the line.
    if (space == std::string::npos) {
        return line;
    }
    for (std::size_t i = 0; i < space; ++i) {
        EXPECT_TRUE(line[i] >= '0' && line[i] <= '9') << line;
    }
    return line.substr(space + 1);
}

// The event lines (header checked and dropped) without their times.
std::vector<std::string> Events(const std::string& path) {
    std::vector<std::string> lines = Lines(ReadFile(path));
    EXPECT_FALSE(lines.empty());
    // Keeps lines[0] below from reading an empty vector, since the failed EXPECT above lets
    // execution go on.
    if (lines.empty()) {
        return lines;
    }
    EXPECT_EQ(lines[0], kHeader);
    std::vector<std::string> events;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        events.push_back(WithoutTime(lines[i]));
    }
    return events;
}

class WireTraceTest : public ::testing::Test {
  protected:
    // Runs even when an ASSERT has left the test early, so a recording cannot leak into the next
    // test, whose Start would be refused. It also comes before dir_ is destroyed. Stopping twice
    // is harmless: the second Stop just reports was_running as false.
    void TearDown() override { wt::Stop(); }
    std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
    ScratchDir dir_;
};

// Mixes printable and unprintable bytes: 0x24 is '$' and 0x41 is 'A', while 0x02 and 0xBF show as
// dots, giving the text column |$..A|.
const std::uint8_t kAckFrame[] = {0x24, 0x02, 0xBF, 0x41};

}  // namespace

TEST_F(WireTraceTest, EachEventHasItsLine) {
    struct Case {
        const char* what;
        std::function<void()> note;
        const char* line;
    };
    serial::LineSettings odd;
    odd.baud = 57600;
    odd.data_bits = 7;
    odd.parity = serial::Parity::Even;
    odd.stop_bits = 2;
    odd.dtr = true;
    odd.rts = true;
    // The edges of the text column: space and '|' stand as themselves, while 0x00, 0x7f and 0xff
    // become dots. The column can therefore contain its own delimiter, as in |.A |..|, and a
    // parser has to rely on the byte count, here 6, rather than search for the closing bar.
    const std::uint8_t mixed[] = {0x00, 'A', ' ', '|', 0x7f, 0xff};
    const Case cases[] = {
        {"open ok", [] { wt::NoteOpen("/dev/pts/3", 0); }, "open /dev/pts/3 ok"},
        {"open failed", [] { wt::NoteOpen("/dev/ttyUSB0", EACCES); },
         "open /dev/ttyUSB0 failed Permission denied"},
        {"settings", [] { wt::NoteSettings("/dev/pts/3", serial::LineSettings{}); },
         "settings /dev/pts/3 115200 8N1 dtr=0 rts=0"},
        {"settings, all fields", [&] { wt::NoteSettings("/dev/pts/3", odd); },
         "settings /dev/pts/3 57600 7E2 dtr=1 rts=1"},
        {"tx", [] { wt::NoteTx("/dev/pts/3", kAckFrame, sizeof kAckFrame); },
         "tx /dev/pts/3 4 24 02 bf 41 |$..A|"},
        {"rx, text column", [&] { wt::NoteRx("/dev/pts/3", mixed, sizeof mixed); },
         "rx /dev/pts/3 6 00 41 20 7c 7f ff |.A |..|"},
        {"purge input", [] { wt::NotePurge("/dev/pts/3", wt::kInputQueue); },
         "purge /dev/pts/3 input"},
        {"purge output", [] { wt::NotePurge("/dev/pts/3", wt::kOutputQueue); },
         "purge /dev/pts/3 output"},
        {"purge both", [] { wt::NotePurge("/dev/pts/3", wt::kInputQueue | wt::kOutputQueue); },
         "purge /dev/pts/3 input+output"},
        {"close", [] { wt::NoteClose("/dev/pts/3"); }, "close /dev/pts/3"},
    };
    const std::string path = Path("events.trace");
    ASSERT_TRUE(wt::Start(path, wt::FileMode::Truncate));
    // One note gives one line, so event i belongs to case i. A new case must note exactly one
    // event or the comparison below goes out of step.
    for (const Case& c : cases) {
        c.note();
    }
    const wt::StopReport report = wt::Stop();
    EXPECT_TRUE(report.was_running);
    EXPECT_EQ(report.error, "");
    EXPECT_EQ(report.lost_events, 0u);
    const std::vector<std::string> events = Events(path);
    ASSERT_EQ(events.size(), std::size(cases));
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i], cases[i].line) << cases[i].what;
    }
}

TEST_F(WireTraceTest, DeviceNamesAlwaysSplitOnSpaces) {
    struct Case {
        std::string device;
        const char* written;
    };
    // Space, control characters, DEL and bytes above ASCII become %XX with upper-case digits, byte
    // by byte, so a two-byte UTF-8 letter gives two escapes. '%' is escaped too, or a literal
    // "%20" in a name would look like a space. An empty name becomes "-" so that the device field
    // never vanishes from the line.
    const Case cases[] = {
        {"/dev/serial/by-id/usb-FTDI_FT232R-if00", "/dev/serial/by-id/usb-FTDI_FT232R-if00"},
        {"/tmp/my port", "/tmp/my%20port"},
        {"100%", "100%25"},
        {std::string("a\tb\nc\x7f", 6), "a%09b%0Ac%7F"},
        {"/dev/\xc3\xa9t\xc3\xa9", "/dev/%C3%A9t%C3%A9"},
        {"", "-"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wt::EncodeDevice(c.device), c.written) << c.written;
    }
    const std::string path = Path("names.trace");
    ASSERT_TRUE(wt::Start(path, wt::FileMode::Truncate));
    // The same names again through a real event, which shows that the note functions apply the
    // encoding themselves and callers pass the raw name.
    for (const Case& c : cases) {
        wt::NoteClose(c.device);
    }
    wt::Stop();
    const std::vector<std::string> events = Events(path);
    ASSERT_EQ(events.size(), std::size(cases));
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i], std::string("close ") + cases[i].written);
    }
}

TEST_F(WireTraceTest, AChunkIsOneLineWhateverItsLength) {
    std::vector<std::uint8_t> big(3000);
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<std::uint8_t>(i);
    }
    const std::string path = Path("big.trace");
    ASSERT_TRUE(wt::Start(path, wt::FileMode::Truncate));
    wt::NoteTx("/dev/pts/1", big.data(), big.size());
    wt::Stop();
    const std::vector<std::string> events = Events(path);
    ASSERT_EQ(events.size(), 1u);
    // Each byte costs four characters, "xx " in the hex part and one in the text column, and the
    // two bars add 2. With the 19-character prefix that makes 19 + 12000 + 2 = 12021.
    EXPECT_EQ(events[0].size(), std::string("tx /dev/pts/1 3000 ").size() + 4 * 3000 + 2);
    EXPECT_EQ(events[0].substr(0, 28), "tx /dev/pts/1 3000 00 01 02 ");
}

TEST_F(WireTraceTest, OffRecordsNothingAndStopFlushesEverythingInOrder) {
    wt::NoteClose("/dev/before");  // off: goes nowhere
    const std::string path = Path("order.trace");
    ASSERT_TRUE(wt::Start(path, wt::FileMode::Truncate));
    EXPECT_TRUE(wt::Running());
    // The refused Start must leave the first recording running; the full event count checked below
    // depends on it.
    EXPECT_FALSE(wt::Start(path, wt::FileMode::Truncate)) << "one recording at a time";
    constexpr int kEvents = 20000;
    for (int i = 0; i < kEvents; ++i) {
        // The event's number is its payload, high byte first, so a line tells its place in the
        // sequence. Two bytes are enough because kEvents is below 65536.
        const std::uint8_t b[2] = {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        wt::NoteTx("/dev/x", b, 2);
    }
    const wt::StopReport report = wt::Stop();
    EXPECT_FALSE(wt::Running());
    EXPECT_EQ(report.lost_events, 0u);
    wt::NoteClose("/dev/after");
    const std::vector<std::string> events = Events(path);
    // The exact count also proves that the notes made before Start and after Stop were not
    // recorded.
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kEvents));
    // Samples events 0, 4999, 9998, 14997 and 19996. For 4999, which is 0x1387, the line begins
    // "tx /dev/x 2 13 87 |". Those 19 characters stop at the first bar because the text column
    // changes with the bytes.
    for (int i = 0; i < kEvents; i += 4999) {
        char want[64];
        std::snprintf(want, sizeof want, "tx /dev/x 2 %02x %02x |", (i >> 8) & 0xff, i & 0xff);
        EXPECT_EQ(events[static_cast<std::size_t>(i)].substr(0, 19), want);
    }
    EXPECT_FALSE(wt::Stop().was_running);
}

// The window's thread and the Out Station worker note events at once: every line stays whole
// and each thread's lines keep their order.
TEST_F(WireTraceTest, LinesFromSeveralThreadsStayWholeAndInOrder) {
    const std::string path = Path("threads.trace");
    ASSERT_TRUE(wt::Start(path, wt::FileMode::Truncate));
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([t] {
            const std::string device = "/dev/t" + std::to_string(t);
            for (int i = 0; i < kEach; ++i) {
                const std::uint8_t b[2] = {static_cast<std::uint8_t>(i >> 8),
                                           static_cast<std::uint8_t>(i)};
                wt::NoteRx(device, b, 2);
            }
        });
    }
    // All threads must be done before Stop, since an event noted after it is not recorded and the
    // counts would fall short.
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(wt::Stop().lost_events, 0u);
    int next[kThreads] = {};
    for (const std::string& e : Events(path)) {
        // The length check comes first because the offsets below are fixed: the thread digit at 9,
        // the two hex bytes at 13 and 16. It holds for every payload, as each byte takes one
        // character in the text column, but needs kThreads to stay at 10 or less.
        ASSERT_EQ(e.size(), std::string("rx /dev/t0 2 00 00 |..|").size()) << e;
        const int t = e[9] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << e;
        const int i = std::stoi(e.substr(13, 2) + e.substr(16, 2), nullptr, 16);
        // Lines of different threads may interleave freely; within one thread the numbers must run
        // 0, 1, 2 without a gap or repeat.
        EXPECT_EQ(i, next[t]++) << e;
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(next[t], kEach);
    }
}

TEST_F(WireTraceTest, TruncateReplacesAndAppendKeeps) {
    const std::string path = Path("modes.trace");
    // The temporary stream is closed at the end of this statement, so the old line is in the file
    // before the recorder opens it.
    std::ofstream(path) << "old line\n";
    ASSERT_TRUE(wt::Start(path, wt::FileMode::Append));
    wt::NoteClose("/dev/a");
    wt::Stop();
    std::vector<std::string> lines = Lines(ReadFile(path));
    // Append writes a fresh header after the old content: old line, header, event. Events() does
    // not fit here, as it expects the header on the first line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "old line");
    EXPECT_EQ(lines[1], kHeader);

    ASSERT_TRUE(wt::Start(path, wt::FileMode::Truncate));
    wt::NoteClose("/dev/b");
    wt::Stop();
    lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(WithoutTime(lines[1]), "close /dev/b");
}

// A FIFO nobody reads yet: the writer cannot even open it, so every event waits in the
// buffer, which fills; the rest are dropped and counted, and the writer says so once a
// reader comes.
TEST_F(WireTraceTest, AFullBufferDropsEventsAndTheLostLineCountsThem) {
    const std::string path = Path("slow.fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    wt::Options options;
    // Each event is 50 characters even without its time, so 1000 of them come to more than 50000
    // and cannot fit in 4096 bytes.
    options.buffer_bytes = 4096;
    ASSERT_TRUE(wt::Start(path, wt::FileMode::Append, options));
    constexpr int kEvents = 1000;
    const std::uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < kEvents; ++i) {
        wt::NoteRx("/dev/pts/9", b, sizeof b);
    }
    // O_NONBLOCK lets the open return at once whether or not a writer is there. It has to happen
    // before Stop, because the writer needs a reader to deliver what is buffered.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Nothing reads while Stop flushes, so the output has to fit in the pipe itself. The small
    // buffer above keeps it that way; a much larger one could leave the writer waiting for room.
    const wt::StopReport report = wt::Stop();
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(reader, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(reader);
    EXPECT_EQ(report.error, "");
    const std::vector<std::string> lines = Lines(text);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], kHeader);
    std::size_t kept = 0;
    // Skips the header at the front and the lost line at the back; everything between must be a
    // whole event.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(WithoutTime(lines[i]), "rx /dev/pts/9 8 01 02 03 04 05 06 07 08 |........|");
        ++kept;
    }
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, static_cast<std::size_t>(kEvents));
    // Kept and lost must add up to the 1000 noted, and the report and the lost line must both give
    // that number.
    const std::uint64_t lost = kEvents - kept;
    EXPECT_EQ(report.lost_events, lost);
    EXPECT_EQ(WithoutTime(lines.back()),
              "lost " + std::to_string(lost) + " events: the trace could not keep up");
}

TEST_F(WireTraceTest, ASinkThatCannotBeWrittenIsReportedAndCostsNothingMore) {
    const std::string path = Path("no-such-folder/x.trace");
    // Start succeeds although the folder is missing; the failure to open the file only shows in
    // the report from Stop, with the system's message and the path.
    ASSERT_TRUE(wt::Start(path, wt::FileMode::Truncate));
    wt::NoteClose("/dev/a");
    const wt::StopReport report = wt::Stop();
    EXPECT_TRUE(report.was_running);
    EXPECT_NE(report.error.find("No such file or directory"), std::string::npos) << report.error;
    EXPECT_NE(report.error.find(path), std::string::npos) << report.error;
}

// The reader goes away mid-trace: the writer gets EPIPE (not a signal that ends the
// process) and reports it.
TEST_F(WireTraceTest, AReaderThatLeavesIsAnErrorNotASignal) {
    const std::string path = Path("gone.fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(wt::Start(path, wt::FileMode::Append));
    // The header shows that the writer has opened the FIFO.
    pollfd p{reader, POLLIN, 0};
    // Closing the reader before the writer has opened the FIFO would test the case with no reader
    // yet, not a broken pipe. The wait is limited to five seconds so that a silent writer fails
    // the test instead of hanging it.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ::close(reader);
    wt::NoteClose("/dev/a");
    const wt::StopReport report = wt::Stop();
    EXPECT_NE(report.error.find("Broken pipe"), std::string::npos) << report.error;
}

TEST_F(WireTraceTest, TheSerialPortReportsWhatItDoesToTheDevice) {
    PtyPair pty;
    const std::string path = Path("port.trace");
    // Started before the port is used so that both opens, the failed one included, are in the
    // trace.
    ASSERT_TRUE(wt::Start(path, wt::FileMode::Truncate));
    serial::SerialPort port;
    EXPECT_FALSE(port.Open("/dev/does-not-exist-orvel"));
    ASSERT_TRUE(port.Open(pty.slave_path())) << port.LastError();
    ASSERT_TRUE(port.Configure(serial::LineSettings{}));
    ASSERT_EQ(port.Write(kAckFrame, sizeof kAckFrame), serial::IoResult::Ok);
    EXPECT_EQ(pty.Read(4, 2000).size(), 4u);
    pty.Write({'O', 'K', 0x00});
    std::uint8_t got[8] = {};
    std::size_t n = 0;
    ASSERT_EQ(port.Read(got, 3, &n, serial::ReadTimeouts{}), serial::IoResult::Ok);
    ASSERT_EQ(n, 3u);
    ASSERT_TRUE(port.Purge());
    ASSERT_TRUE(port.DiscardAll());
    port.Close();
    wt::Stop();

    // The trace holds the encoded name, so the expected lines are built from the same encoding and
    // not from the raw path.
    const std::string dev = wt::EncodeDevice(pty.slave_path());
    const std::vector<std::string> want = {
        "open /dev/does-not-exist-orvel failed No such file or directory",
        "open " + dev + " ok",
        "settings " + dev + " 115200 8N1 dtr=0 rts=0",
        "tx " + dev + " 4 24 02 bf 41 |$..A|",
        "rx " + dev + " 3 4f 4b 00 |OK.|",
        "purge " + dev + " input",
        "purge " + dev + " input+output",
        "close " + dev,
    };
    // Comparing the whole list also catches extra, missing or reordered events. The failed open
    // must leave one line and no close, and Purge and DiscardAll differ in the queues they name.
    EXPECT_EQ(Events(path), want);
}
