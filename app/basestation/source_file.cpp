/*
 * Opens and reads regular files through POSIX descriptors. SourceFile::Open checks the path, then
 * OpenRegularFile checks the descriptor it opened. Reads go through ReadUpTo, which joins partial
 * reads until the buffer is full or the file ends, and the destructor closes the descriptor.
 */
#include "source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvel {

int OpenRegularFile(const std::string& path, std::uint64_t* size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    if (size != nullptr) {
        *size = static_cast<std::uint64_t>(st.st_size);
    }
    return fd;
}

long ReadUpTo(int fd, std::uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r == 0) {
            break;
        } else if (errno != EINTR) {
            // A read interrupted by a signal (EINTR) is tried again, keeping the bytes already
            // got; another error discards the count.
            return -1;
        }
    }
    return static_cast<long>(got);
}

SourceFile::~SourceFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool SourceFile::Open(const std::string& path, std::uint64_t* size) {
    struct stat before {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &before) != 0 ||
        !S_ISREG(before.st_mode)) {
        return false;
    }
    fd_ = OpenRegularFile(path, size);
    return fd_ >= 0;
}

}  // namespace orvel
