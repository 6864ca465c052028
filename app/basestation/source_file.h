// source_file.h: opening the files the engine reads from disk (software files, transfer lists,
// firmware images). Only regular files: a folder or a device opens on POSIX but holds no file
// that could be sent. It reads; it neither writes nor sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvel {

// Opens path for reading when the open descriptor is a regular file; the descriptor, or -1.
// O_NONBLOCK keeps a FIFO from blocking the open, and the descriptor keeps that flag (it does
// not change reads of a regular file). *size, when size is not null, receives the file's size.
int OpenRegularFile(const std::string& path, std::uint64_t* size);

// Reads up to n bytes from fd; short only at the end of the file, -1 on a read error.
long ReadUpTo(int fd, std::uint8_t* buf, std::size_t n);

// A file that is sent or read whole, closed on every path out.
class SourceFile {
  public:
    SourceFile() = default;
    ~SourceFile();
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    // The path is looked at before it is opened, as opening a device can have effects of its
    // own; it is checked again once open, in case it was replaced in between. A path holding
    // a zero byte names no file. *size, when size is not null, receives the file's size.
    bool Open(const std::string& path, std::uint64_t* size);
    // ReadUpTo on the open file.
    long Read(std::uint8_t* buf, std::size_t n) { return ReadUpTo(fd_, buf, n); }

  private:
    int fd_ = -1;
};

}  // namespace orvel
