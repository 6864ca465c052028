/*
 * Runs the List Files dialogue with the Base Station and turns a chosen list entry into an import
 * name and path. ListFiles reads a count, then a size record and a name record per file, and
 * stores them in the shared state under the same index. SelectImportItem later uses that index to
 * pick the name. Failures inside the dialogue are held as text and reported once, after the loop
 * has ended.
 */
#include "basestation/listing.h"

#include <algorithm>
#include <cstring>

#include "platform/file_io.h"
#include "platform/text.h"
#include "wire/basestation.h"

namespace orvel {

namespace {

constexpr const char* kCountReadFailed =
    "Serial communications error while reading number of import files.";
constexpr const char* kSizeReadFailed =
    "A serial communications error has occurred while receiving import file size details.";
constexpr const char* kNameReadFailed =
    "A serial communications error has occurred while receiving import file name details.";

}  // namespace

std::string HardErrorText(const std::string& reason) {
    return "The serial port failed (" + (reason.empty() ? std::string("no reason given") : reason) +
           ").  The operation was stopped.";
}

std::uint32_t SizeFromRecord(const SizeRecord& record) {
    // Bytes 10 27 00 00 at offset 4 give 10000.
    return wire::GetU32(record.data() + 4);
}

std::string NameFromRecord(const std::uint8_t* record) {
    const char* start = reinterpret_cast<const char*>(record + 2);
    // The search is bounded to the data area, since a name that fills it has no terminating zero.
    const void* zero = std::memchr(start, 0, wire::BLOCK_DATA_SIZE);
    const std::size_t len = zero != nullptr
                                ? static_cast<std::size_t>(static_cast<const char*>(zero) - start)
                                : wire::BLOCK_DATA_SIZE;
    return Latin1ToUtf8(std::string_view(start, len));
}

Outcome ListFiles(IDirectChannel& link, IFrontEnd& fe, BaseStationState& state) {
    Outcome out;
    Reporter report(fe, out);
    link.ClearError();
    std::string error;

    // Stale input must go before the request, or an old byte would be taken for the file count.
    link.Purge();
    state.import_items.clear();
    state.import_selection = -1;
    fe.ImportListCleared();

    unsigned total = 0;
    std::uint8_t count = 0;
    // The chain stops at the first failure, so a failed write gives the same text as a missing
    // count.
    if (!link.WriteByte(wire::CMD_LIST_FILES) || !link.WriteByte(wire::ACK_BYTE) ||
        !link.ReadExact(&count, 1)) {
        error = kCountReadFailed;
    } else {
        total = count;
        for (unsigned i = 0; i < total; ++i) {
            SizeRecord size{};
            if (!link.WriteByte(wire::ACK_BYTE) || !link.ReadExact(size.data(), size.size())) {
                error = kSizeReadFailed;
                break;
            }
            std::uint8_t name[wire::BLOCK_SIZE] = {};
            if (!link.WriteByte(wire::ACK_BYTE) || !link.ReadExact(name, sizeof name)) {
                error = kNameReadFailed;
                break;
            }
            // Beyond 128 the records are still read, so the dialogue ends where the Base
            // Station expects, but there is no size record to keep them in.
            if (i < kMaxImportFiles) {
                // Stored only once both records have arrived, so a size and its name share an
                // index. Old sizes are not cleared: only entries below import_items.size() belong
                // to this listing.
                state.m_importSizes[i] = size;
                state.import_items.push_back(NameFromRecord(name));
                fe.ImportListAdded(state.import_items.back());
            }
        }
    }

    // A port failure takes precedence over the text of the step it interrupted.
    if (link.HadHardError()) {
        report.Show(HardErrorText(link.LastError()), "", MsgIcon::Exclamation,
                    MessageRole::Failure);
        return out;
    }
    if (!error.empty()) {
        report.Show(error, "", MsgIcon::Exclamation, MessageRole::Failure);
        return out;
    }
    if (total > kMaxImportFiles) {
        report.Show("The Base Station offers " + std::to_string(total) + " files; only the first " +
                        std::to_string(kMaxImportFiles) + " are listed.",
                    "", MsgIcon::Exclamation, MessageRole::Warning);
    }
    out.ok = true;
    return out;
}

void SelectImportItem(BaseStationState& state, int index) {
    // The sign is tested first because a negative index would become huge in the cast.
    if (index < 0 || static_cast<std::size_t>(index) >= state.import_items.size()) {
        return;
    }
    state.import_selection = index;
    state.m_strImportName = state.import_items[static_cast<std::size_t>(index)];
    const std::size_t slash = LastSeparator(state.m_strImportPath);
    // With "/home/a/old.dat" the separator is at 7, so "/home/a/" is kept and "new.dat" gives
    // "/home/a/new.dat".
    const std::string folder =
        slash == std::string::npos ? std::string() : state.m_strImportPath.substr(0, slash + 1);
    state.m_strImportPath = folder + state.m_strImportName;
}

}  // namespace orvel
