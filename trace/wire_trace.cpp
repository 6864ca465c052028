// The wire trace recorder: callers format lines into a bounded buffer, a writer thread of
// its own opens the file and writes the lines out in batches. The buffer, the batching and the
// line formats are shared; the sink (opening, writing and closing the file, waking the writer),
// the clock and the environment plumbing are each system's own (wire_trace_posix.cpp,
// wire_trace_win.cpp).
#include "trace/wire_trace.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "trace/wire_trace_recorder.h"

namespace serial::wire_trace {
namespace detail {

std::atomic<Recorder*> g_active{nullptr};

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The writer lets lines gather this long before a batch, unless the buffer fills past half:
// fewer, larger writes, and fewer wake-ups competing with the transfer for the processor.
constexpr int kGatherMs = 20;

bool NeedsEscape(unsigned char c) {
    return c <= 0x20 || c == '%' || c >= 0x7f;
}

// Appends to a buffer known to have room (the caller reserves an upper bound).
struct Out {
    char* p;
    void Put(char c) { *p++ = c; }
    void Put(std::string_view s) {
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    }
    void Number(std::uint64_t v) {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0) {
            Put(digits[--n]);
        }
    }
    void Device(std::string_view d) {
        if (d.empty()) {
            Put('-');
            return;
        }
        for (char ch : d) {
            const auto c = static_cast<unsigned char>(ch);
            if (NeedsEscape(c)) {
                Put('%');
                Put("0123456789ABCDEF"[c >> 4]);
                Put("0123456789ABCDEF"[c & 15]);
            } else {
                Put(ch);
            }
        }
    }
};

constexpr std::size_t kNumberMax = 20;

std::size_t DeviceMax(std::string_view d) {
    return d.empty() ? 1 : 3 * d.size();
}

}  // namespace

template <typename Fill>
void Recorder::Record(std::size_t bound, Fill&& fill) {
    bound += kNumberMax + 2;  // time, its space and the line end
    std::unique_lock<std::mutex> lock(m_);
    if (!accepting_) {
        return;
    }
    if (bound > cap_ - used_) {
        ++lost_;
        return;
    }
    const std::size_t before = used_;
    Out out{front_.get() + used_};
    out.Number(NowUs());
    out.Put(' ');
    fill(out);
    out.Put('\n');
    used_ = static_cast<std::size_t>(out.p - front_.get());
    // The writer sleeps only on an empty buffer, or gathers until it is half full.
    const bool wake = before == 0 || (before < cap_ / 2 && used_ >= cap_ / 2);
    lock.unlock();
    if (wake) {
        cv_.notify_one();
    }
}

bool Recorder::Start(const std::string& path, FileMode mode, const Options& options) {
    std::lock_guard<std::mutex> lock(m_);
    if (running_) {
        return false;
    }
    if (!OpenWake()) {
        return false;
    }
    // A floor that still holds a short line; the tests use small buffers to see drops.
    cap_ = options.buffer_bytes < 256 ? 256 : options.buffer_bytes;
    front_ = std::make_unique<char[]>(cap_);
    back_ = std::make_unique<char[]>(cap_);
    used_ = 0;
    lost_ = 0;
    lost_total_ = 0;
    error_.clear();
    stop_ = false;
    stop_requested_.store(false);
    path_ = path;
    mode_ = mode;
    file_ = orvel::kNoFile;
    writer_ = StartWriter();
    running_ = true;
    accepting_ = true;
    g_active.store(this, std::memory_order_release);
    return true;
}

StopReport Recorder::Stop() {
    StopReport report;
    {
        std::lock_guard<std::mutex> lock(m_);
        // One stop at a time: a second caller leaves the first to finish.
        if (!running_ || stop_) {
            return report;
        }
        Recorder* self = this;
        g_active.compare_exchange_strong(self, nullptr);
        accepting_ = false;
        stop_ = true;
    }
    cv_.notify_one();
    stop_requested_.store(true);
    Wake();
    writer_.join();
    std::lock_guard<std::mutex> lock(m_);
    CloseWake();
    running_ = false;
    report.was_running = true;
    report.lost_events = lost_total_;
    report.error = error_;
    front_.reset();
    back_.reset();
    return report;
}

void Recorder::Fail(const std::string& what, SysError err) {
    std::lock_guard<std::mutex> lock(m_);
    if (error_.empty()) {
        error_ = path_ + ": " + what + ": " + SystemText(err);
    }
    // Nothing more can reach the file: callers stop paying for lines.
    Recorder* self = this;
    g_active.compare_exchange_strong(self, nullptr);
    accepting_ = false;
}

// Writes whole lines in as few calls as the sink allows: a pipe's writes are whole only up
// to PIPE_BUF, so another recorder's lines never land inside one of ours.
bool Recorder::WriteLines(const char* p, std::size_t n) {
    const std::size_t limit = whole_write_;
    while (n > 0) {
        std::size_t take = n;
        if (take > limit) {
            // Every line ends in '\n', so one is always found; a line longer than the limit
            // goes in a write of its own.
            const std::size_t nl = std::string_view(p, limit).rfind('\n');
            take = (nl != std::string_view::npos ? nl : std::string_view(p, n).find('\n')) + 1;
        }
        if (!WriteAll(p, take)) {
            return false;
        }
        p += take;
        n -= take;
    }
    return true;
}

void Recorder::Run() {
    bool ok = OpenSink();
    for (;;) {
        std::size_t n = 0;
        std::uint64_t lost = 0;
        bool last = false;
        {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait(lock, [&] { return used_ > 0 || lost_ > 0 || stop_; });
            if (!stop_) {
                cv_.wait_for(lock, std::chrono::milliseconds(kGatherMs),
                             [&] { return stop_ || used_ >= cap_ / 2; });
            }
            std::swap(front_, back_);
            n = used_;
            used_ = 0;
            lost = lost_;
            lost_total_ += lost_;
            lost_ = 0;
            last = stop_;
        }
        if (ok && n > 0) {
            ok = WriteLines(back_.get(), n);
        }
        if (ok && lost > 0) {
            char line[96];
            Out out{line};
            out.Number(NowUs());
            out.Put(" lost ");
            out.Number(lost);
            out.Put(" events: the trace could not keep up\n");
            ok = WriteAll(line, static_cast<std::size_t>(out.p - line));
        }
        // After stop_ no event is taken, so this batch held everything.
        if (last) {
            break;
        }
    }
    CloseSink();
}

void Open(Recorder* r, std::string_view device, int error) {
    const std::string why = error != 0 ? OpenFailureText(error) : std::string();
    r->Record(5 + DeviceMax(device) + 8 + why.size(), [&](Out& o) {
        o.Put("open ");
        o.Device(device);
        if (error == 0) {
            o.Put(" ok");
            return;
        }
        o.Put(" failed ");
        for (char c : why) {
            o.Put(c >= 0x20 && c < 0x7f ? c : '?');
        }
    });
}

void Close(Recorder* r, std::string_view device) {
    r->Record(6 + DeviceMax(device), [&](Out& o) {
        o.Put("close ");
        o.Device(device);
    });
}

void Settings(Recorder* r, std::string_view device, const LineSettings& s) {
    r->Record(9 + DeviceMax(device) + 64, [&](Out& o) {
        o.Put("settings ");
        o.Device(device);
        o.Put(' ');
        o.Number(s.baud);
        o.Put(' ');
        o.Number(static_cast<std::uint64_t>(s.data_bits < 0 ? 0 : s.data_bits) % 100);
        static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
        const auto pi = static_cast<std::size_t>(s.parity);
        o.Put(pi < sizeof kParity ? kParity[pi] : '?');
        o.Number(static_cast<std::uint64_t>(s.stop_bits < 0 ? 0 : s.stop_bits) % 100);
        o.Put(s.dtr ? " dtr=1" : " dtr=0");
        o.Put(s.rts ? " rts=1" : " rts=0");
    });
}

void Purge(Recorder* r, std::string_view device, unsigned queues) {
    r->Record(6 + DeviceMax(device) + 14, [&](Out& o) {
        o.Put("purge ");
        o.Device(device);
        if ((queues & kInputQueue) && (queues & kOutputQueue)) {
            o.Put(" input+output");
        } else if (queues & kOutputQueue) {
            o.Put(" output");
        } else {
            o.Put(" input");
        }
    });
}

void Bytes(Recorder* r, bool tx, std::string_view device, const std::uint8_t* p, std::size_t n) {
    // "tx " device ' ' count ' ' then "hh " per byte, '|', a character per byte, '|'.
    r->Record(3 + DeviceMax(device) + 1 + kNumberMax + 1 + 3 * n + 2 + n, [&](Out& o) {
        o.Put(tx ? "tx " : "rx ");
        o.Device(device);
        o.Put(' ');
        o.Number(n);
        o.Put(' ');
        for (std::size_t i = 0; i < n; ++i) {
            o.Put(kHex[p[i] >> 4]);
            o.Put(kHex[p[i] & 15]);
            o.Put(' ');
        }
        o.Put('|');
        for (std::size_t i = 0; i < n; ++i) {
            o.Put(p[i] >= 0x20 && p[i] < 0x7f ? static_cast<char>(p[i]) : '.');
        }
        o.Put('|');
    });
}

}  // namespace detail

bool Start(const std::string& path, FileMode mode, const Options& options) {
    return detail::Recorder::Instance().Start(path, mode, options);
}

StopReport Stop() {
    return detail::Recorder::Instance().Stop();
}

bool Running() {
    return detail::Recorder::Instance().Running();
}

Recording::Recording(const std::string& path, StopHandler on_stop)
    : on_stop_(std::move(on_stop)), started_(!path.empty() && StartForProgram(path)) {}

Recording::~Recording() {
    if (!started_) {
        return;
    }
    const StopReport report = Stop();
    if (on_stop_) {
        on_stop_(report);
    }
}

void StartFromEnvironmentOnce() {
    static std::once_flag once;
    std::call_once(once, [] { StartFromEnvironment(); });
}

std::string EncodeDevice(std::string_view device) {
    std::string s(detail::DeviceMax(device), '\0');
    detail::Out out{s.data()};
    out.Device(device);
    s.resize(static_cast<std::size_t>(out.p - s.data()));
    return s;
}

}  // namespace serial::wire_trace
