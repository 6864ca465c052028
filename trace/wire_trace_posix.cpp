// The wire trace recorder on POSIX: a file or a FIFO opened without blocking, written by a
// writer thread that takes no signals, woken through an eventfd; CLOCK_MONOTONIC for the
// times, errno's texts for the reasons.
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

#include <cerrno>
#include <cstring>

#include "trace/wire_trace.h"
#include "trace/wire_trace_recorder.h"

namespace serial::wire_trace {
namespace detail {
namespace {

// A FIFO nobody reads yet refuses a non-blocking open; it is tried again this often.
constexpr int kReopenMs = 50;
// While stopping, a sink that takes nothing for this long is given up on.
constexpr int kStopStallMs = 2000;

// Waits until the pipe fd takes more, or Stop wakes the writer through wake_fd; while
// stopping, only for the pipe and not longer than kStopStallMs. False after such a stall.
bool WaitWritable(int fd, int wake_fd, bool stopping) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(p, stopping ? 1 : 2, stopping ? kStopStallMs : -1);
    if (n == 0) {
        return false;
    }
    if (n > 0 && (p[1].revents & POLLIN)) {
        std::uint64_t v = 0;
        (void)!::read(wake_fd, &v, sizeof v);
    }
    return true;
}

}  // namespace

std::uint64_t NowUs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::string SystemText(SysError err) {
    return std::strerror(static_cast<int>(err));
}

// The English text whatever the locale (a window program sets one), so every line of a
// trace is plain ASCII.
std::string OpenFailureText(int error) {
    const char* desc = ::strerrordesc_np(error);
    return desc != nullptr ? desc : "error " + std::to_string(error);
}

bool Recorder::OpenWake() {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        return false;
    }
    wake_ = wake;
    return true;
}

void Recorder::Wake() {
    const std::uint64_t one = 1;
    (void)!::write(static_cast<int>(wake_), &one, sizeof one);
}

void Recorder::CloseWake() {
    ::close(static_cast<int>(wake_));
    wake_ = orvel::kNoFile;
}

std::thread Recorder::StartWriter() {
    // The writer takes no signals: handlers (Ctrl-C in orvel-cli) stay with the program's
    // own threads, and a FIFO whose reader left gives EPIPE rather than killing the process.
    sigset_t all;
    sigset_t old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread writer([this] { Run(); });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return writer;
}

bool Recorder::OpenSink() {
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK |
                      (mode_ == FileMode::Truncate ? O_TRUNC : 0);
    int fd = -1;
    for (;;) {
        fd = ::open(path_.c_str(), flags, 0644);
        if (fd >= 0) {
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
        pollfd p{static_cast<int>(wake_), POLLIN, 0};
        ::poll(&p, 1, kReopenMs);
    }
    file_ = fd;
    struct stat st {};
    const bool fifo = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    whole_write_ = fifo ? PIPE_BUF : kFileBatch;
    if (!fifo) {
        // A regular file's writes may block; only a pipe needs waiting for by poll().
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return WriteAll(kHeader, sizeof kHeader - 1);
}

bool Recorder::WriteAll(const char* p, std::size_t n) {
    const int fd = static_cast<int>(file_);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w < 0 && errno == EAGAIN) {
            if (!WaitWritable(fd, static_cast<int>(wake_), StopRequested())) {
                Fail("the reader stopped taking the trace", ETIMEDOUT);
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
    if (file_ != orvel::kNoFile) {
        ::close(static_cast<int>(file_));
        file_ = orvel::kNoFile;
    }
}

}  // namespace detail

bool StartForProgram(const std::string& path) {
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
    return true;
}

bool StartFromEnvironment() {
    const char* path = ::getenv(kFileVariable);
    if (path == nullptr || *path == '\0') {
        return false;
    }
    return Start(path, FileMode::Append);
}

}  // namespace serial::wire_trace
