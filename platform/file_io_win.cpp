// The engine's file calls on Windows: wide-character paths converted from UTF-8, and the
// system's own texts for the reasons.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <system_error>

#include "platform/file_io.h"
#include "platform/win32_text.h"

namespace orvel {

namespace {

using serial::win32::SystemMessage;
using serial::win32::Widen;

HANDLE AsHandle(FileHandle f) {
    return reinterpret_cast<HANDLE>(f);
}

FileHandle FromHandle(HANDLE h) {
    return reinterpret_cast<FileHandle>(h);
}

// Others may read, write and remove a file while it is open, as on POSIX. Removing matters
// for a file being received: a console control handler removes it while it is written.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The largest piece one ReadFile or WriteFile call is given.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

std::uint64_t Size64(DWORD high, DWORD low) {
    return (std::uint64_t{high} << 32) | low;
}

}  // namespace

PathInfo LookAt(const std::string& path) {
    PathInfo info;
    const std::wstring wide = Widen(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (wide.empty() || !GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
        return info;
    }
    DWORD attributes = data.dwFileAttributes;
    std::uint64_t size = Size64(data.nFileSizeHigh, data.nFileSizeLow);
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A link: what it leads to counts, as stat(2) follows links. No access is asked for,
        // so looking opens nothing for reading or writing.
        const HANDLE h = CreateFileW(wide.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            return info;
        }
        BY_HANDLE_FILE_INFORMATION target{};
        const bool known = GetFileInformationByHandle(h, &target) != 0;
        CloseHandle(h);
        if (!known) {
            return info;
        }
        attributes = target.dwFileAttributes;
        size = Size64(target.nFileSizeHigh, target.nFileSizeLow);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        info.kind = PathKind::Folder;
    } else if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        info.kind = PathKind::Other;
    } else {
        info.kind = PathKind::File;
        info.size = size;
    }
    return info;
}

bool CanWrite(const std::string& path, std::string* why) {
    // The read-only attribute is how a file is protected here. It is looked at by itself too,
    // as an administrator's open for writing may pass over it where the file system keeps it
    // apart from the access rules (so under Wine).
    const std::wstring wide = Widen(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        *why = SystemMessage(ERROR_ACCESS_DENIED);
        return false;
    }
    // Opening for writing asks every other rule that could refuse it: the file's access list
    // and another program holding it.
    const HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *why = SystemMessage(GetLastError());
        return false;
    }
    CloseHandle(h);
    return true;
}

FileHandle CreateNewFile(const std::string& path, const PathInfo*, bool* taken, std::string* why) {
    *taken = false;
    const HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        *taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
        *why = SystemMessage(error);
        return kNoFile;
    }
    return FromHandle(h);
}

bool WriteAll(FileHandle f, const std::uint8_t* data, std::size_t n, std::string* why) {
    std::size_t off = 0;
    while (off < n) {
        const auto piece = static_cast<DWORD>(std::min(n - off, kMaxPiece));
        DWORD done = 0;
        if (!WriteFile(AsHandle(f), data + off, piece, &done, nullptr) || done == 0) {
            *why = SystemMessage(GetLastError());
            return false;
        }
        off += done;
    }
    return true;
}

bool SyncAndClose(FileHandle f, std::string* why) {
    const HANDLE h = AsHandle(f);
    DWORD error = FlushFileBuffers(h) ? 0 : GetLastError();
    if (!CloseHandle(h) && error == 0) {
        error = GetLastError();
    }
    if (error != 0) {
        *why = SystemMessage(error);
        return false;
    }
    return true;
}

void CloseFile(FileHandle f) {
    CloseHandle(AsHandle(f));
}

bool MoveIntoPlace(const std::string& from, const std::string& to, std::string* why) {
    // Write-through: the call returns once the new name is on the disk.
    if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *why = SystemMessage(GetLastError());
        return false;
    }
    return true;
}

bool RemoveFile(const char* path) noexcept {
    try {
        return DeleteFileW(Widen(path).c_str()) != 0;
    } catch (...) {
        return false;
    }
}

unsigned long ProcessId() {
    return GetCurrentProcessId();
}

FileHandle OpenRegularFile(const std::string& path, std::uint64_t* size) {
    const HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return kNoFile;
    }
    BY_HANDLE_FILE_INFORMATION opened{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &opened) ||
        (opened.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(h);
        return kNoFile;
    }
    if (size != nullptr) {
        *size = Size64(opened.nFileSizeHigh, opened.nFileSizeLow);
    }
    return FromHandle(h);
}

long ReadUpTo(FileHandle f, std::uint8_t* buf, std::size_t n) {
    // The count comes back as a long, 32 bits here.
    n = std::min<std::size_t>(n, LONG_MAX);
    std::size_t got = 0;
    while (got < n) {
        const auto piece = static_cast<DWORD>(std::min(n - got, kMaxPiece));
        DWORD r = 0;
        if (!ReadFile(AsHandle(f), buf + got, piece, &r, nullptr)) {
            return -1;
        }
        if (r == 0) {
            break;
        }
        got += r;
    }
    return static_cast<long>(got);
}

std::FILE* OpenForReading(const std::string& path) {
    // The narrow fopen would read the name in the ANSI code page.
    return _wfopen(Widen(path).c_str(), L"rb");
}

std::FILE* StandardInputForReading() {
    _setmode(_fileno(stdin), _O_BINARY);
    return stdin;
}

std::ptrdiff_t ReadSome(std::FILE* f, void* buf, std::size_t n, const std::atomic<bool>* stop) {
    if (stop != nullptr && stop->load()) {
        return kReadStopped;
    }
    const int fd = _fileno(f);
    if (fd < 0) {
        const std::size_t got = std::fread(buf, 1, n, f);
        return got == 0 && std::ferror(f) ? -1 : static_cast<std::ptrdiff_t>(got);
    }
    // The console's Ctrl-C stops the program at the other end of a pipe too, which ends the
    // wait; a second one ends this program at once.
    const int got = _read(fd, buf, static_cast<unsigned>(std::min<std::size_t>(n, INT_MAX)));
    if (got <= 0 && stop != nullptr && stop->load()) {
        return kReadStopped;
    }
    return got;
}

bool SeekTo(FileHandle f, std::uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(AsHandle(f), to, nullptr, FILE_BEGIN) != 0;
}

std::size_t LastSeparator(std::string_view path) {
    return path.find_last_of("/\\");
}

bool IsAbsolutePath(std::string_view path) {
    if (!path.empty() && (path.front() == '/' || path.front() == '\\')) {
        return true;
    }
    // "C:\x", and also "C:x", which names a place on that drive rather than in a list's folder.
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

std::string CurrentFolder() {
    std::error_code failed;
    const std::filesystem::path here = std::filesystem::current_path(failed);
    return failed ? std::string(".") : serial::win32::Narrow(here.native());
}

std::string HomeFolder() {
    const wchar_t* home = ::_wgetenv(L"USERPROFILE");
    return home != nullptr ? serial::win32::Narrow(home) : std::string();
}

std::string FolderPrefix(const std::string& folder) {
    return folder.back() == '/' || folder.back() == '\\' ? folder : folder + "\\";
}

}  // namespace orvel
