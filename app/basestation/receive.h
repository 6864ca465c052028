// receive.h: importing one listed file from the Base Station: the request dialogue
// ('E', ACK_BYTE, position byte) and the block receiver. A file is received into a
// temporary file beside the destination and renamed over it only once the end block has
// arrived, so a failed or stopped import leaves no partial file and an existing file
// survives it. Listing the files is listing.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "basestation/channel.h"
#include "basestation/frontend.h"
#include "basestation/state.h"

namespace orvel {

// What a received 50-byte block is: its count (signed 16-bit) is 1..48 for data, 0 for the
// end of the file; anything else is no valid block.
enum class BlockKind { Data, End, Bad };
BlockKind ParseReceivedBlock(const std::uint8_t* raw, std::size_t* count);

// A listed name can be used as a file name in the chosen folder: not empty, not "." or "..",
// no '/' or '\\', no drive prefix such as "C:". On Windows also none of the names that do not
// name a plain file there: a ':' anywhere, a trailing '.' or ' ', control characters, or a
// device name such as CON, NUL or COM1 (with any extension).
bool IsPlainImportName(const std::string& name);

// For a program that must end at once in the middle of an import (a second Ctrl-C): removes
// the temporary file of the import in progress, if there is one, so that no partly received
// file stays behind. Async-signal-safe: a signal handler may call it; on Windows a console
// control handler, which runs on a thread of its own.
void RemovePartialImportNow() noexcept;

// Progress pause after each received block.
inline constexpr std::uint32_t kReceivePauseMs = 100;
// OnImportFile's pause after looking for an existing destination.
inline constexpr std::uint32_t kExistsPauseMs = 500;

// Receives the file already requested into `destination`; `size` is the listed size, used
// only for the progress texts "Received <n> of <size> bytes.  <p>% complete...". The caller
// has run DisableControls and set the progress range 0 .. size + 48 with step 48. Every
// data block is acknowledged with ACK_BYTE on arrival; the end block is not.
// Shows "<destination> is successfully received" (caption "File Received") on success,
// "An error occurred while receiving file <destination>." (caption "File Transfer Error")
// when a block is missing for 5 s or is malformed, the closed-window text when
// fe.AbortRequested() stopped it, HardErrorText when the port failed. A destination that
// cannot be created shows nothing (outcome.detail says why). On return the status line is
// empty, EnableControls has run and the progress bar is at 0, whatever the outcome.
Outcome ReceiveFile(IDirectChannel& link, IFrontEnd& fe, const std::string& destination,
                    std::uint32_t size);

// OnImportFile. Destination: m_strImportPath, plus m_strImportName when the path is exactly
// import_root. No selection: the no-selection message. A selected name that is not a plain
// file name: refused with a message, nothing sent or written. An existing destination:
// the question "<destination> Exists. Overwrite?"; anything but Yes stops with nothing sent
// (ok false, detail set). Then DisableControls, the request dialogue for the selected
// position, and ReceiveFile.
Outcome ImportFile(IDirectChannel& link, IFrontEnd& fe, BaseStationState& state);

// ImportToPath: as ImportFile without the overwrite question and without the pause (the
// save dialog has asked). Does nothing when the list is empty or nothing is selected.
Outcome ImportToPath(IDirectChannel& link, IFrontEnd& fe, BaseStationState& state,
                     const std::string& path);

// OnSetImportPath after its save dialog. The window does nothing when m_strImportName is
// empty; otherwise it shows a save dialog proposing m_strImportName (asking before an
// existing file is chosen), and when it is confirmed calls this with the full path chosen:
// m_strImportPath becomes `chosen`, then ImportToPath(chosen).
Outcome ImportToChosenPath(IDirectChannel& link, IFrontEnd& fe, BaseStationState& state,
                           const std::string& chosen);

}  // namespace orvel
