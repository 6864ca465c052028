// The wire trace recorder on Windows: only a file on a disk, opened for appending, whose
// writes always finish, so there is nothing to wake; the performance counter for the times,
// the system's messages for the reasons.
#include <windows.h>

#include "platform/win32_text.h"
#include "trace/wire_trace.h"
#include "trace/wire_trace_recorder.h"

namespace serial::wire_trace {
namespace detail {
namespace {

HANDLE AsHandle(orvel::FileHandle f) {
    return reinterpret_cast<HANDLE>(f);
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

}  // namespace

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

bool Recorder::OpenWake() {
    return true;
}

void Recorder::Wake() {}

void Recorder::CloseWake() {}

std::thread Recorder::StartWriter() {
    return std::thread([this] { Run(); });
}

bool Recorder::OpenSink() {
    if (mode_ == FileMode::Truncate) {
        TruncateFile(path_);
    }
    // Append-only access: every write lands whole at the end, beside the lines of the link
    // library's recorder that shares the file. No pipes: a write to one could wait for ever,
    // and a pipe's server could act as the user.
    const HANDLE file = CreateFileW(
        win32::Widen(path_).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
        nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        Fail("cannot open the trace", GetLastError());
        return false;
    }
    file_ = reinterpret_cast<orvel::FileHandle>(file);
    if (GetFileType(file) != FILE_TYPE_DISK) {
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
        if (!WriteFile(AsHandle(file_), p, chunk, &w, nullptr)) {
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
    if (file_ != orvel::kNoFile) {
        CloseHandle(AsHandle(file_));
        file_ = orvel::kNoFile;
    }
}

}  // namespace detail

bool StartForProgram(const std::string& path) {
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
    return true;
}

bool StartFromEnvironment() {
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
}

}  // namespace serial::wire_trace
