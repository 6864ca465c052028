// What the engine's file calls share on both systems; each system's own calls are in
// file_io_posix.cpp and file_io_win.cpp.
#include "platform/file_io.h"

namespace orvel {

SourceFile::~SourceFile() {
    if (file_ != kNoFile) {
        CloseFile(file_);
    }
}

bool SourceFile::Open(const std::string& path, std::uint64_t* size) {
    if (path.find('\0') != std::string::npos || LookAt(path).kind != PathKind::File) {
        return false;
    }
    file_ = OpenRegularFile(path, size);
    return file_ != kNoFile;
}

}  // namespace orvel
