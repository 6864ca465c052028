// file_io.h: the engine's calls to the file system, in one form for POSIX and Windows
// (file_io_posix.cpp and file_io_win.cpp hold a body for each, file_io.cpp what they share):
// looking at a path, reading the files the engine sends (software files, transfer lists,
// firmware images), and writing a received file beside its destination and moving it into
// place. Paths are UTF-8 on both systems. Only regular files are read: a folder or a device
// opens on POSIX but holds no file that could be sent.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace orvel {

// An open file: a descriptor on POSIX, a HANDLE's value on Windows. Both systems use -1 for
// "none" (INVALID_HANDLE_VALUE).
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

enum class PathKind { Missing, File, Folder, Other };

struct PathInfo {
    PathKind kind = PathKind::Missing;
    // The mode's permission bits (07777) on POSIX. 0 on Windows, where a new file takes the
    // access rules of its folder.
    unsigned permissions = 0;
    std::uint64_t size = 0;
};

// What path names, following links; Missing also when it cannot be looked at.
PathInfo LookAt(const std::string& path);

// Whether this process may write the existing file at path; when not, *why is the system's
// reason.
bool CanWrite(const std::string& path, std::string* why);

// Creates path for writing; an existing file of that name is never opened. `replacing`, when
// not null, describes the file the new one will replace, whose permissions it takes. On
// failure kNoFile, *taken tells whether the name was in use already and *why gives the
// system's reason.
FileHandle CreateNewFile(const std::string& path, const PathInfo* replacing, bool* taken,
                         std::string* why);

// Writes all n bytes; false with the system's reason in *why when that failed.
bool WriteAll(FileHandle f, const std::uint8_t* data, std::size_t n, std::string* why);

// Puts the file's data on the disk and closes it; the file is closed in any case. False with
// the system's reason in *why when either step failed.
bool SyncAndClose(FileHandle f, std::string* why);

void CloseFile(FileHandle f);

// Moves the file `from` to the name `to`, replacing a file there, in one step when both are
// on one file system.
bool MoveIntoPlace(const std::string& from, const std::string& to, std::string* why);

// Removes a file. On POSIX it is async-signal-safe: a signal handler may call it; on Windows
// a console control handler (a thread of its own) may.
bool RemoveFile(const char* path) noexcept;

// This process's number, for names no other running copy uses.
unsigned long ProcessId();

// Where the last folder separator of path is ('/', and '\\' on Windows), or npos.
std::size_t LastSeparator(std::string_view path);

// Whether path names a place without the current folder's help: it starts at the root ('/';
// on Windows also '\\', or a drive letter and a colon).
bool IsAbsolutePath(std::string_view path);

// The process's current folder, UTF-8; "." when it cannot be told.
std::string CurrentFolder();

// The operator's own folder, UTF-8 ($HOME; %USERPROFILE% on Windows); empty when unset.
std::string HomeFolder();

// A folder's path (not empty) with a separator at its end, ready for a name: unchanged when it
// ends in one ('/', and '\\' on Windows), else with the system's own added.
std::string FolderPrefix(const std::string& folder);

// Opens path for reading when it is a regular file; the file, or kNoFile. On POSIX
// O_NONBLOCK keeps a FIFO from blocking the open, and the descriptor keeps that flag (it does
// not change reads of a regular file). *size, when size is not null, receives the file's size.
FileHandle OpenRegularFile(const std::string& path, std::uint64_t* size);

// Reads up to n bytes from f; short only at the end of the file, -1 on a read error.
long ReadUpTo(FileHandle f, std::uint8_t* buf, std::size_t n);

// Sets the position of the next read; a position past the end reads nothing.
bool SeekTo(FileHandle f, std::uint64_t offset);

// std::fopen(path, "rb") for a UTF-8 path on both systems, for readers that want a stream.
std::FILE* OpenForReading(const std::string& path);

// Standard input for readers that want its bytes as written: on Windows it is switched to
// binary mode, which would otherwise turn line ends and stop at a Ctrl-Z.
std::FILE* StandardInputForReading();

// ReadSome's answer once *stop is set.
inline constexpr std::ptrdiff_t kReadStopped = -2;

// Up to n bytes of f as soon as some are there (of a pipe or a terminal: what has arrived),
// for a reader that stops on request: the count, 0 at the end, -1 on a failure (errno), or
// kReadStopped once *stop is set (null: never). On POSIX the signals that ask for a stop
// (SIGINT, SIGTERM, SIGHUP) are let in only while it waits, so a stop that their handler
// sets cannot slip in between its look at *stop and the wait. A stream without a descriptor
// is read as fread reads it. Nothing may have been read from f through its buffer before.
std::ptrdiff_t ReadSome(std::FILE* f, void* buf, std::size_t n, const std::atomic<bool>* stop);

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
    long Read(std::uint8_t* buf, std::size_t n) { return ReadUpTo(file_, buf, n); }

  private:
    FileHandle file_ = kNoFile;
};

}  // namespace orvel
