// The listing dialogue with arbitrary replies from the Base Station: the count byte, size
// records and name records.
#include <cstdlib>

#include "basestation/listing.h"
#include "fuzz/basestation/fuzz_channel.h"
#include "tests/support/quiet_frontend.h"
#include "wire/basestation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_support::InputChannel link(data, size);
    testing_support::QuietFrontEnd fe;
    orvel::BaseStationState state;
    orvel::ListFiles(link, fe, state);
    if (state.import_items.size() > orvel::kMaxImportFiles) {
        std::abort();
    }
    for (const std::string& name : state.import_items) {
        // 48 bytes at most, each widened to at most two UTF-8 bytes, and never a zero.
        if (name.size() > 2 * orvel::wire::BLOCK_DATA_SIZE ||
            name.find('\0') != std::string::npos) {
            std::abort();
        }
    }
    if (size >= orvel::wire::BLOCK_SIZE) {
        const std::string direct = orvel::NameFromRecord(data);
        if (direct.size() > 2 * orvel::wire::BLOCK_DATA_SIZE) {
            std::abort();
        }
    }
    return 0;
}
