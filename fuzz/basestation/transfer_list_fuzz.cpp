// The File Transfer List reader on arbitrary list files. Every listed path is only probed
// (opened read-only and closed), so arbitrary paths are harmless here.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "basestation/software.h"
#include "tests/support/quiet_frontend.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const auto lines = orvel::SplitTransferList(content);
    std::size_t line_ends = 0;
    for (char c : content) {
        line_ends += c == '\n';
    }
    if (lines.size() > line_ends + 1) {
        std::abort();
    }
    for (const std::string& line : lines) {
        if (line.empty() || line.find('\n') != std::string::npos) {
            std::abort();  // an empty line kept, or a line end left in an entry
        }
    }

    // One scratch list file per process, removed when the fuzzer exits.
    static const struct ScratchFile {
        std::string path = "/tmp/orvel-list-fuzz-" + std::to_string(::getpid()) + ".ftl";
        ~ScratchFile() { ::unlink(path.c_str()); }
    } scratch;
    const std::string& path = scratch.path;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    testing_support::QuietFrontEnd fe;
    orvel::Outcome out;
    orvel::Reporter report(fe, out);
    std::vector<std::string> entries;
    const bool ok = orvel::ReadTransferList(path, &entries, report);
    if (ok == entries.empty() || ok != out.messages.empty()) {
        std::abort();  // success must name files and show nothing; failure must say why
    }
    return 0;
}
