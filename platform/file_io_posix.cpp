// The engine's file calls on POSIX.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_io.h"

namespace orvel {

PathInfo LookAt(const std::string& path) {
    PathInfo info;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // A link whose target is gone fails stat() too, so it counts as Missing.
        return info;
    }
    info.kind = S_ISREG(st.st_mode)   ? PathKind::File
                : S_ISDIR(st.st_mode) ? PathKind::Folder
                                      : PathKind::Other;
    // Drops the file type bits: a regular file's mode 0100644 becomes 0644.
    info.permissions = st.st_mode & 07777;
    info.size = static_cast<std::uint64_t>(st.st_size);
    return info;
}

bool CanWrite(const std::string& path, std::string* why) {
    if (::access(path.c_str(), W_OK) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    return true;
}

FileHandle CreateNewFile(const std::string& path, const PathInfo* replacing, bool* taken,
                         std::string* why) {
    *taken = false;
    // O_EXCL makes the test for the name and the creation one step, and a link of that name counts
    // as taken even when it leads nowhere. The umask narrows 0666, so 022 gives 0644.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        *taken = errno == EEXIST;
        *why = std::strerror(errno);
        return kNoFile;
    }
    // fchmod() ignores the umask: replacing a 0664 file asks for 0664 even where open() gave 0644.
    if (replacing != nullptr) {
        ::fchmod(fd, replacing->permissions);
    }
    return fd;
}

bool WriteAll(FileHandle f, const std::uint8_t* data, std::size_t n, std::string* why) {
    std::size_t off = 0;
    // write() may take only part: if it takes 4 of 10 bytes, the next round offers the remaining
    // 6. A result of 0 counts as failure, so the loop cannot spin without progress.
    while (off < n) {
        const ssize_t r = ::write(static_cast<int>(f), data + off, n - off);
        if (r > 0) {
            off += static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            *why = std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool SyncAndClose(FileHandle f, std::string* why) {
    const bool synced = ::fsync(static_cast<int>(f)) == 0;
    // Closes whatever fsync() gave, so the caller must not use or close f again, even after false.
    const bool closed = ::close(static_cast<int>(f)) == 0;
    if (!synced || !closed) {
        *why = std::strerror(errno);
        return false;
    }
    return true;
}

void CloseFile(FileHandle f) {
    ::close(static_cast<int>(f));
}

bool MoveIntoPlace(const std::string& from, const std::string& to, std::string* why) {
    // rename() does not copy between file systems; it fails there and leaves `from` where it was.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    return true;
}

bool RemoveFile(const char* path) noexcept {
    return ::unlink(path) == 0;
}

unsigned long ProcessId() {
    return static_cast<unsigned long>(::getpid());
}

FileHandle OpenRegularFile(const std::string& path, std::uint64_t* size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return kNoFile;
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so the answer is about the very file that will be
    // read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return kNoFile;
    }
    if (size != nullptr) {
        *size = static_cast<std::uint64_t>(st.st_size);
    }
    return fd;
}

long ReadUpTo(FileHandle f, std::uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    // A short read is not taken for the end; only a read of 0 bytes is. After an error the bytes
    // already in buf go uncounted.
    while (got < n) {
        const ssize_t r = ::read(static_cast<int>(f), buf + got, n - got);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r == 0) {
            break;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return static_cast<long>(got);
}

std::FILE* OpenForReading(const std::string& path) {
    return std::fopen(path.c_str(), "rb");
}

std::FILE* StandardInputForReading() {
    return stdin;
}

std::ptrdiff_t ReadSome(std::FILE* f, void* buf, std::size_t n, const std::atomic<bool>* stop) {
    const int fd = ::fileno(f);
    // A stream kept in memory has no descriptor. fread() then waits for n bytes or the end, and
    // *stop is not looked at.
    if (fd < 0) {
        const std::size_t got = std::fread(buf, 1, n, f);
        return got == 0 && std::ferror(f) ? -1 : static_cast<std::ptrdiff_t>(got);
    }
    // The stop signals wait outside, and come in only inside ppoll(), which they then end.
    sigset_t stops;
    sigset_t before;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stops, sig);
    }
    // Blocked before the first look at *stop: a signal arriving after that look stays pending
    // until ppoll() puts the old mask back for its wait, runs its handler there and ends the wait
    // with EINTR. Only this thread's mask changes.
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    std::ptrdiff_t result = -1;
    for (;;) {
        if (stop != nullptr && stop->load()) {
            result = kReadStopped;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::ppoll(&p, 1, nullptr, &before) < 0) {
            if (errno == EINTR) {
                // Back to the look at *stop, so a signal that did not set it merely starts the
                // wait again.
                continue;
            }
            break;
        }
        // ppoll() also returns on a hang-up or an error, which read() then reports as 0 or -1.
        const ssize_t got = ::read(fd, buf, n);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        result = got;
        break;
    }
    // Restoring the mask may let a pending signal's handler run, which could change the errno a
    // caller reads after -1. Bytes already read are still returned; the next call sees the stop.
    const int saved = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = saved;
    return result;
}

bool SeekTo(FileHandle f, std::uint64_t offset) {
    return ::lseek(static_cast<int>(f), static_cast<off_t>(offset), SEEK_SET) != -1;
}

std::size_t LastSeparator(std::string_view path) {
    return path.rfind('/');
}

bool IsAbsolutePath(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

std::string CurrentFolder() {
    char buf[4096];
    // A path that does not fit in buf with its closing zero makes getcwd() fail and gives "." as
    // well.
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? std::string(home) : std::string();
}

std::string FolderPrefix(const std::string& folder) {
    // back() needs a folder that is not empty. "/" stays "/", and "a" becomes "a/".
    return folder.back() == '/' ? folder : folder + "/";
}

}  // namespace orvel
