// wire_trace.h: the wire trace, a process-wide recorder of what the serial binding does to
// its devices (opens, closes, line settings, purges, and every byte written and read), kept
// as text that a technician can send to an engineer. It records and writes; reading a trace
// back is orvel-cli decode-trace's work. Off until Start().
//
// Cost. Off, each hook is one relaxed atomic load and a branch. On, the calling thread only
// formats its line into an in-memory buffer under a short lock; a writer thread of the
// recorder opens the file and writes batches of whole lines, so a slow disk, a pipe or a
// slow network file system never holds up a transfer. The buffer is bounded: when it is
// full, events are dropped and counted, and the writer records how many were lost.
//
// Format, version 1. Each recorder starts its output with the line
//   # orvel wire trace 1: microseconds of CLOCK_MONOTONIC, event, device, details
// and then writes one event per line, fields separated by single spaces:
//   TIME open DEVICE ok
//   TIME open DEVICE failed REASON         the system's reason in English; the rest of the line
//   TIME close DEVICE
//   TIME settings DEVICE BAUD FRAME dtr=D rts=R
//                                          FRAME: data bits, parity (N O E M S), stop bits,
//                                          as in 8N1; D and R: 1 asserted, 0 not
//   TIME purge DEVICE QUEUES               input, output or input+output: what was discarded
//   TIME tx DEVICE COUNT HEX... |TEXT|     bytes written, one line per write that took any
//   TIME rx DEVICE COUNT HEX... |TEXT|     bytes read, one line per read that returned any
//   TIME lost COUNT events: the trace could not keep up
// TIME is microseconds of CLOCK_MONOTONIC (on Windows, of the performance counter: the header
// line is the same), so lines of several processes on one machine compare. DEVICE is the path with
// every byte <= 0x20, '%' and >= 0x7f written as %XX (upper case hex), so a line always splits on
// spaces; an empty name is written as "-". HEX is two lower-case digits per byte, COUNT of them;
// TEXT shows printable ASCII as itself and '.' for the rest. Every line is printable ASCII. A chunk
// is one line, whatever its length. Lines starting with '#' are comments. Several recorders may
// append to one file (a program and the link library each hold one); each writes whole lines with
// single write() calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "serial/serial_port.h"

namespace serial::wire_trace {

enum class FileMode {
    Truncate,  // a fresh file: the program's own --trace
    Append,    // add to what is there: a second recorder writing into the same file
};

// 4 MiB of formatted lines: at the fastest line this project drives (115200 baud both ways,
// about 6 characters of trace per byte) that is over two seconds of a stalled disk.
inline constexpr std::size_t kDefaultBufferBytes = 4u << 20;

struct Options {
    std::size_t buffer_bytes = kDefaultBufferBytes;
};

// Starts recording into path. Returns at once: the writer thread opens the file (a FIFO
// without a reader yet is retried until Stop). False when a recording is already running.
bool Start(const std::string& path, FileMode mode, const Options& options = {});

struct StopReport {
    bool was_running = false;
    std::uint64_t lost_events = 0;  // dropped because the buffer was full
    std::string error;              // why the file could not be opened or written; empty: none
};

// Stops taking events, writes out what is buffered and joins the writer. A sink that takes
// nothing for a couple of seconds while stopping is given up on. Safe when not running.
StopReport Stop();

bool Running();

// The environment variable that names a trace file for copies of this binding that a
// program does not reach itself: the link library carries its own.
inline constexpr char kFileVariable[] = "ORVEL_TRACE";

// A program's --trace: starts recording into path, truncating it, and names it in the
// environment so the link library appends its lines to the same file. Call it before the
// program starts threads (it sets an environment variable).
bool StartForProgram(const std::string& path);

// A program's --trace for the length of a scope: records into path (StartForProgram) from
// construction to destruction when path is not empty, and hands the stop report to on_stop,
// so that the program says in its own words why the trace is incomplete. Constructed before
// the program starts threads.
class Recording {
  public:
    using StopHandler = std::function<void(const StopReport&)>;
    Recording(const std::string& path, StopHandler on_stop);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // False when no path was given or the recording could not be started.
    bool started() const { return started_; }

  private:
    StopHandler on_stop_;
    bool started_;
};

// Starts recording (appending) into the file the environment names; false when it names
// none or a recording is already running.
bool StartFromEnvironment();

// For the link library: the first call starts recording (appending) into the file the
// environment names, if it names one; later calls do nothing.
void StartFromEnvironmentOnce();

// Queues discarded by a purge.
inline constexpr unsigned kInputQueue = 1;
inline constexpr unsigned kOutputQueue = 2;

namespace detail {

class Recorder;
// Set while a recording takes events. The recorder it points to is never freed, so a hook
// that loaded it just before Stop still finds a live object (which then drops the event).
extern std::atomic<Recorder*> g_active;

void Open(Recorder* r, std::string_view device, int error);
void Close(Recorder* r, std::string_view device);
void Settings(Recorder* r, std::string_view device, const LineSettings& s);
void Purge(Recorder* r, std::string_view device, unsigned queues);
void Bytes(Recorder* r, bool tx, std::string_view device, const std::uint8_t* p, std::size_t n);

}  // namespace detail

// The hooks SerialPort calls. error is the errno (on Windows, the GetLastError() code) of a
// failed open, 0 when it succeeded.
inline void NoteOpen(std::string_view device, int error) {
    if (detail::Recorder* r = detail::g_active.load(std::memory_order_relaxed)) [[unlikely]] {
        detail::Open(r, device, error);
    }
}
inline void NoteClose(std::string_view device) {
    if (detail::Recorder* r = detail::g_active.load(std::memory_order_relaxed)) [[unlikely]] {
        detail::Close(r, device);
    }
}
inline void NoteSettings(std::string_view device, const LineSettings& s) {
    if (detail::Recorder* r = detail::g_active.load(std::memory_order_relaxed)) [[unlikely]] {
        detail::Settings(r, device, s);
    }
}
inline void NotePurge(std::string_view device, unsigned queues) {
    if (detail::Recorder* r = detail::g_active.load(std::memory_order_relaxed)) [[unlikely]] {
        detail::Purge(r, device, queues);
    }
}
inline void NoteTx(std::string_view device, const std::uint8_t* p, std::size_t n) {
    if (detail::Recorder* r = detail::g_active.load(std::memory_order_relaxed)) [[unlikely]] {
        detail::Bytes(r, true, device, p, n);
    }
}
inline void NoteRx(std::string_view device, const std::uint8_t* p, std::size_t n) {
    if (detail::Recorder* r = detail::g_active.load(std::memory_order_relaxed)) [[unlikely]] {
        detail::Bytes(r, false, device, p, n);
    }
}

// The device field of a line: see the format above.
std::string EncodeDevice(std::string_view device);

}  // namespace serial::wire_trace
