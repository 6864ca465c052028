// listing.h: the List Files dialogue, which fills the import list and its size records, and
// the selection rule that proposes a destination path. Receiving a file is receive.h.
#pragma once

#include <cstdint>
#include <string>

#include "basestation/channel.h"
#include "basestation/frontend.h"
#include "basestation/state.h"

namespace orvel {

// Bytes 4-7 of a size record: the file's size, 32-bit little-endian.
std::uint32_t SizeFromRecord(const SizeRecord& record);

// The name in a 50-byte name record: the 8-bit characters from byte 2 up to the first zero,
// widened as Latin-1 into UTF-8. A name without a zero in the 48-byte data area is cut at
// the end of the record.
std::string NameFromRecord(const std::uint8_t* record);

// OnListFiles. Purges the port, empties the import list (selection: none), writes
// CMD_LIST_FILES and ACK_BYTE, reads the count, then for each file ACK_BYTE + 8-byte size
// record and ACK_BYTE + 50-byte name record. A failed read stops the listing, keeps the
// items listed so far and shows its text (exclamation icon, product name). More than 128
// files: the dialogue is completed so the Base Station is not left waiting, the first 128
// are kept and a warning says so. Pumps no messages and leaves the controls alone.
// Leaves m_strImportName and m_strImportPath unchanged.
// ok: the whole listing arrived (also with the warning).
Outcome ListFiles(IDirectChannel& link, IFrontEnd& fe, BaseStationState& state);

// OnImportSelChange for item `index` (-1 or out of range: no selection, nothing changes).
// Sets the selection and m_strImportName to the item's text, and m_strImportPath to its own
// text up to and including its last '/' followed by that name.
void SelectImportItem(BaseStationState& state, int index);

}  // namespace orvel
