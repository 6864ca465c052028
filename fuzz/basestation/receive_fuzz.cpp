// The block receiver with arbitrary blocks from the Base Station, into a scratch folder:
// whatever arrives, either the complete file is in place or nothing is, and no temporary
// file stays behind.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "basestation/receive.h"
#include "fuzz/basestation/fuzz_channel.h"
#include "tests/support/quiet_frontend.h"
#include "wire/basestation.h"

namespace {

int CountEntries(const std::string& dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
        }
        ::closedir(d);
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One scratch folder per process, removed when the fuzzer exits.
    static const struct ScratchDir {
        std::string path = [] {
            char pattern[] = "/tmp/orvel-receive-fuzz-XXXXXX";
            const char* made = ::mkdtemp(pattern);
            return std::string(made != nullptr ? made : "/tmp");
        }();
        ~ScratchDir() {
            ::unlink((path + "/received.bin").c_str());
            ::rmdir(path.c_str());
        }
    } scratch;
    const std::string& dir = scratch.path;
    const std::string dest = dir + "/received.bin";
    ::unlink(dest.c_str());

    // The expected file, by the block format alone.
    std::string expected;
    bool complete = false;
    for (std::size_t off = 0; off + orvel::wire::BLOCK_SIZE <= size;
         off += orvel::wire::BLOCK_SIZE) {
        std::size_t count = 0;
        const orvel::BlockKind kind = orvel::ParseReceivedBlock(data + off, &count);
        if (kind == orvel::BlockKind::End) {
            complete = true;
            break;
        }
        if (kind == orvel::BlockKind::Bad || count > orvel::wire::BLOCK_DATA_SIZE) {
            break;
        }
        expected.append(reinterpret_cast<const char*>(data + off + 2), count);
    }

    fuzz_support::InputChannel link(data, size);
    testing_support::QuietFrontEnd fe;
    const orvel::Outcome out = orvel::ReceiveFile(link, fe, dest, 1000);
    struct stat st {};
    const bool exists = ::stat(dest.c_str(), &st) == 0;
    if (out.ok != complete || exists != complete || CountEntries(dir) != (complete ? 1 : 0)) {
        std::abort();
    }
    if (complete && static_cast<std::size_t>(st.st_size) != expected.size()) {
        std::abort();
    }
    return 0;
}
