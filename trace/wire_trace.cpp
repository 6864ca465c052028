// The wire trace recorder: callers format lines into a bounded buffer, a writer thread of
// its own opens the file and writes the lines out in batches. The sink (opening, writing and
// closing the file, waking the writer) and the clock differ between POSIX and Windows; the
// buffer, the batching and the line formats are shared.
#include "trace/wire_trace.h"

#ifndef _WIN32
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#else
#include <windows.h>

#include "platform/win32_text.h"
#endif

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace serial::wire_trace {
namespace detail {

std::atomic<Recorder*> g_active{nullptr};

namespace {

constexpr char kHeader[] =
    "# orvel wire trace 1: microseconds of CLOCK_MONOTONIC, event, device, details\n";
constexpr char kHex[] = "0123456789abcdef";

#ifndef _WIN32
// A FIFO nobody reads yet refuses a non-blocking open; it is tried again this often.
constexpr int kReopenMs = 50;
#endif
// The writer lets lines gather this long before a batch, unless the buffer fills past half:
// fewer, larger writes, and fewer wake-ups competing with the transfer for the processor.
constexpr int kGatherMs = 20;
#ifndef _WIN32
// While stopping, a sink that takes nothing for this long is given up on.
constexpr int kStopStallMs = 2000;
#endif
// Longest write to a regular file; a FIFO takes at most PIPE_BUF at once whole.
constexpr std::size_t kFileBatch = 1u << 16;

#ifndef _WIN32
using SysError = int;  // errno

std::uint64_t NowUs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::string SystemText(SysError err) {
    return std::strerror(err);
}

// The English text whatever the locale (a window program sets one), so every line of a
// trace is plain ASCII.
std::string OpenFailureText(int error) {
    const char* desc = ::strerrordesc_np(error);
    return desc != nullptr ? desc : "error " + std::to_string(error);
}
#else
using SysError = unsigned long;  // GetLastError()

// The performance counter runs on for every process of the machine alike, as
// CLOCK_MONOTONIC does on POSIX, so lines of several processes still compare.
std::uint64_t NowUs() {
    static const std::uint64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return static_cast<std::uint64_t>(f.QuadPart > 0 ? f.QuadPart : 1);
    }();
    LARGE_INTEGER c{};
    QueryPerformanceCounter(&c);
    const auto count = static_cast<std::uint64_t>(c.QuadPart);
    return count / frequency * 1000000u + count % frequency * 1000000u / frequency;
}

std::string SystemText(SysError err) {
    return win32::SystemMessage(err);
}

// English where the system has that text, so a trace reads the same on every machine; the
// line writer replaces whatever is not printable ASCII.
std::string OpenFailureText(int error) {
    return win32::EnglishSystemMessage(static_cast<unsigned long>(error));
}

// Emptied before the writer opens it for appending: an append-only handle cannot truncate.
void TruncateFile(const std::string& path) {
    HANDLE h = CreateFileW(win32::Widen(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return;
    }
    if (GetFileType(h) == FILE_TYPE_DISK) {
        SetEndOfFile(h);
    }
    CloseHandle(h);
}
#endif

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
    void Record(std::size_t bound, Fill&& fill) {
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

  private:
    Recorder() = default;

    void Run();
    bool OpenSink();
    void CloseSink();
    bool WriteAll(const char* p, std::size_t n);
    bool WriteLines(const char* p, std::size_t n);
#ifndef _WIN32
    bool WaitWritable();
#endif
    void Fail(const std::string& what, SysError err);
    bool StopRequested() const {
        return stop_requested_.load(std::memory_order_relaxed);
    }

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
#ifndef _WIN32
    int fd_ = -1;
    bool fifo_ = false;
    int wake_fd_ = -1;  // eventfd: Stop wakes a writer waiting for its sink
#else
    // Only files on a disk are taken, whose writes always finish: nothing to wake.
    HANDLE file_ = INVALID_HANDLE_VALUE;
#endif
    std::atomic<bool> stop_requested_{false};
    std::thread writer_;
};

bool Recorder::Start(const std::string& path, FileMode mode, const Options& options) {
    std::lock_guard<std::mutex> lock(m_);
    if (running_) {
        return false;
    }
#ifndef _WIN32
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        return false;
    }
#endif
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
#ifndef _WIN32
    fd_ = -1;
    wake_fd_ = wake;
    // The writer takes no signals: handlers (Ctrl-C in orvel-cli) stay with the program's
    // own threads, and a FIFO whose reader left gives EPIPE rather than killing the process.
    sigset_t all;
    sigset_t old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    writer_ = std::thread([this] { Run(); });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
#else
    file_ = INVALID_HANDLE_VALUE;
    writer_ = std::thread([this] { Run(); });
#endif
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
#ifndef _WIN32
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
#endif
    writer_.join();
    std::lock_guard<std::mutex> lock(m_);
#ifndef _WIN32
    ::close(wake_fd_);
    wake_fd_ = -1;
#endif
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

#ifndef _WIN32
bool Recorder::OpenSink() {
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK |
                      (mode_ == FileMode::Truncate ? O_TRUNC : 0);
    for (;;) {
        fd_ = ::open(path_.c_str(), flags, 0644);
        if (fd_ >= 0) {
            break;
        }
        const int err = errno;
        if (err == EINTR) {
            continue;
        }
        // ENXIO: a FIFO without a reader. Wait for one until told to stop.
        if (err != ENXIO || StopRequested()) {
            Fail("cannot open the trace", err == ENXIO ? EPIPE : err);
            return false;
        }
        pollfd p{wake_fd_, POLLIN, 0};
        ::poll(&p, 1, kReopenMs);
    }
    struct stat st {};
    fifo_ = ::fstat(fd_, &st) == 0 && S_ISFIFO(st.st_mode);
    if (!fifo_) {
        // A regular file's writes may block; only a pipe needs waiting for by poll().
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
    return WriteAll(kHeader, sizeof kHeader - 1);
}

// Waits until a pipe takes more. While stopping, gives up after a stall.
bool Recorder::WaitWritable() {
    pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(p, StopRequested() ? 1 : 2, StopRequested() ? kStopStallMs : -1);
    if (n == 0) {
        Fail("the reader stopped taking the trace", ETIMEDOUT);
        return false;
    }
    if (n > 0 && (p[1].revents & POLLIN)) {
        std::uint64_t v = 0;
        (void)!::read(wake_fd_, &v, sizeof v);
    }
    return true;
}

bool Recorder::WriteAll(const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd_, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w < 0 && errno == EAGAIN) {
            if (!WaitWritable()) {
                return false;
            }
            continue;
        }
        const int err = w < 0 ? errno : EIO;
        if (err == EPIPE) {
            // The blocked SIGPIPE stays pending on this thread; take it.
            sigset_t pipe_set;
            ::sigemptyset(&pipe_set);
            ::sigaddset(&pipe_set, SIGPIPE);
            const timespec none{};
            ::sigtimedwait(&pipe_set, nullptr, &none);
        }
        Fail("cannot write the trace", err);
        return false;
    }
    return true;
}

void Recorder::CloseSink() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}
#else
bool Recorder::OpenSink() {
    if (mode_ == FileMode::Truncate) {
        TruncateFile(path_);
    }
    // Append-only access: every write lands whole at the end, beside the lines of the link
    // library's recorder that shares the file. No pipes: a write to one could wait for ever,
    // and a pipe's server could act as the user.
    file_ = CreateFileW(win32::Widen(path_).c_str(), FILE_APPEND_DATA,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                        nullptr);
    if (file_ == INVALID_HANDLE_VALUE) {
        Fail("cannot open the trace", GetLastError());
        return false;
    }
    if (GetFileType(file_) != FILE_TYPE_DISK) {
        CloseSink();
        Fail("cannot open the trace", ERROR_BAD_PIPE);
        return false;
    }
    return WriteAll(kHeader, sizeof kHeader - 1);
}

bool Recorder::WriteAll(const char* p, std::size_t n) {
    while (n > 0) {
        const DWORD chunk = static_cast<DWORD>(n < kFileBatch ? n : kFileBatch);
        DWORD w = 0;
        if (!WriteFile(file_, p, chunk, &w, nullptr)) {
            Fail("cannot write the trace", GetLastError());
            return false;
        }
        if (w == 0) {
            Fail("cannot write the trace", ERROR_WRITE_FAULT);
            return false;
        }
        p += w;
        n -= w;
    }
    return true;
}

void Recorder::CloseSink() {
    if (file_ != INVALID_HANDLE_VALUE) {
        CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
    }
}
#endif

// Writes whole lines in as few calls as the sink allows: a pipe's writes are whole only up
// to PIPE_BUF, so another recorder's lines never land inside one of ours.
bool Recorder::WriteLines(const char* p, std::size_t n) {
#ifndef _WIN32
    const std::size_t limit = fifo_ ? PIPE_BUF : kFileBatch;
#else
    const std::size_t limit = kFileBatch;
#endif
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

bool StartForProgram(const std::string& path) {
#ifndef _WIN32
    // Emptied here, before the link library can append its first lines: left to the writer
    // thread, a late truncation could wipe them. O_NONBLOCK: a FIFO without a reader fails
    // at once instead of waiting, and the writer retries it as usual.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
    }
    if (!Start(path, FileMode::Append)) {
        return false;
    }
    ::setenv(kFileVariable, path.c_str(), 1);
#else
    // Emptied here, for the same reason as on POSIX: the link library may append first.
    detail::TruncateFile(path);
    if (!Start(path, FileMode::Append)) {
        return false;
    }
    // The process's environment block, which the link library reads, and this C runtime's
    // copy of it, for any code of the program that asks the runtime.
    const std::wstring name = win32::Widen(kFileVariable);
    const std::wstring value = win32::Widen(path);
    SetEnvironmentVariableW(name.c_str(), value.c_str());
    _wputenv_s(name.c_str(), value.c_str());
#endif
    return true;
}

bool StartFromEnvironment() {
#ifndef _WIN32
    const char* path = ::getenv(kFileVariable);
    if (path == nullptr || *path == '\0') {
        return false;
    }
    return Start(path, FileMode::Append);
#else
    // The environment block itself: a copy of the C runtime (the link library may carry its
    // own) would not see what the program set after it started.
    const std::wstring name = win32::Widen(kFileVariable);
    const DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (size <= 1) {
        return false;
    }
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(name.c_str(), value.data(), size);
    if (length == 0 || length >= size) {
        return false;
    }
    value.resize(length);
    return Start(win32::Narrow(value), FileMode::Append);
#endif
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
