// Any bytes as a trace file: the decoder must end, and every line it prints must be one line
// of printable ASCII (it goes to a technician's terminal).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "trace/trace_decoder.h"

namespace {

void CheckLine(const std::string& line) {
    for (char c : line) {
        if (c < 0x20 || c >= 0x7f) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvel::trace::TraceDecoder decoder(CheckLine);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            if (start < text.size()) {
                decoder.Line(text.substr(start));
            }
            break;
        }
        decoder.Line(text.substr(start, end - start));
        start = end + 1;
    }
    decoder.Finish();
    return 0;
}
