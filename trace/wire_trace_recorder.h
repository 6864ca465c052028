// wire_trace_recorder.h (private to the recorder): the recorder that wire_trace.cpp shares
// with each system's half, wire_trace_posix.cpp and wire_trace_win.cpp: the clock, the
// system's texts, the file sink (opening, writing and closing the file, waking the writer) and
// the environment plumbing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/file_io.h"
#include "trace/wire_trace.h"

namespace serial::wire_trace::detail {

inline constexpr char kHeader[] =
    "# orvel wire trace 1: microseconds of CLOCK_MONOTONIC, event, device, details\n";

// Longest write to a regular file; a FIFO takes at most PIPE_BUF at once whole.
inline constexpr std::size_t kFileBatch = 1u << 16;

// A system's error code: errno on POSIX, GetLastError() on Windows.
using SysError = unsigned long;

// Microseconds of CLOCK_MONOTONIC; on Windows, of the performance counter.
std::uint64_t NowUs();

// The system's text for err.
std::string SystemText(SysError err);

// The text of an open line's failure, in English where the system has it.
std::string OpenFailureText(int error);

class Recorder {
  public:
    // The single recorder of this process (of this copy of the binding). Never freed: see
    // g_active.
    static Recorder& Instance() {
        static Recorder* r = new Recorder;
        return *r;
    }

    bool Start(const std::string& path, FileMode mode, const Options& options);
    StopReport Stop();
    bool Running() {
        std::lock_guard<std::mutex> lock(m_);
        return running_;
    }

    // Formats one line: the time, then what `fill` writes, in at most `bound` characters. A
    // line that does not fit the buffer is dropped and counted.
    template <typename Fill>
    void Record(std::size_t bound, Fill&& fill);

  private:
    Recorder() = default;

    void Run();
    bool WriteLines(const char* p, std::size_t n);
    void Fail(const std::string& what, SysError err);
    bool StopRequested() const { return stop_requested_.load(std::memory_order_relaxed); }

    // Each system's own.
    // Takes what Stop wakes the writer with; false when it cannot be had.
    bool OpenWake();
    // Wakes a writer that waits for its sink.
    void Wake();
    void CloseWake();
    // Starts the writer thread on Run().
    std::thread StartWriter();
    // The writer's: opens path_ and writes the header line.
    bool OpenSink();
    void CloseSink();
    bool WriteAll(const char* p, std::size_t n);

    std::mutex m_;
    std::condition_variable cv_;
    // Under m_.
    bool running_ = false;    // a writer thread exists (until Stop joins it)
    bool accepting_ = false;  // events are taken
    bool stop_ = false;
    std::unique_ptr<char[]> front_;  // lines the callers fill
    std::size_t cap_ = 0;
    std::size_t used_ = 0;
    std::uint64_t lost_ = 0;  // dropped since the last lost line
    std::uint64_t lost_total_ = 0;
    std::string error_;

    // The writer thread's own.
    std::unique_ptr<char[]> back_;  // the batch being written
    std::string path_;
    FileMode mode_ = FileMode::Truncate;
    orvel::FileHandle file_ = orvel::kNoFile;
    // The longest write whose lines land whole: a pipe's writes are whole only up to PIPE_BUF.
    std::size_t whole_write_ = kFileBatch;
    // What Stop wakes a writer waiting for its sink with: an eventfd on POSIX. Windows takes
    // only files on a disk, whose writes always finish: nothing to wake there.
    orvel::FileHandle wake_ = orvel::kNoFile;
    std::atomic<bool> stop_requested_{false};
    std::thread writer_;
};

}  // namespace serial::wire_trace::detail
