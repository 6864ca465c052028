// send.h: what every file stored on the Base Station (software and firmware) goes through:
// the command's opening, the data phase (the file in acknowledged 50-byte blocks, then an end
// block) and the messages for its failures. It also owns FormatThousands, used by every
// progress text. The link check and the texts that name the file's kind are the caller's.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "basestation/channel.h"
#include "basestation/direct_port.h"
#include "basestation/frontend.h"
#include "basestation/state.h"
#include "wire/basestation.h"

namespace orvel {

// The digits of value with ',' after every third digit from the right, whatever the locale:
// 0 -> "0", 1000 -> "1,000", 1234567 -> "1,234,567".
std::string FormatThousands(std::int64_t value);

// Set while a transfer list is written: every progress text of the block loop then starts
// with "Transferring file <index> of <count> (<name>).  ".
struct ListPrefix {
    int index = 0;  // 1-based
    int count = 0;
    std::string name;  // bare file name of the entry
};

// Pauses of the opening: after the command byte, after ACK_BYTE, after the name field.
inline constexpr std::uint32_t kAfterCommandMs = 100;
inline constexpr std::uint32_t kAfterAckMs = 100;
inline constexpr std::uint32_t kAfterNameMs = 200;

// What comes before a stored file's first byte: the port must be open (false, no message, the
// outcome's detail says so) and `name` must fit the name field (false, and the message is the
// reason followed by "  " and `not_started`). On true, *field holds the name field.
bool PrepareStoreName(IDirectChannel& link, const std::string& name, const char* not_started,
                      std::array<std::uint8_t, wire::NAME_FIELD_SIZE>* field, Reporter& report);

// The opening of a stored file: `command` (CMD_WRITE_SOFTWARE or CMD_WRITE_FIRMWARE), ACK_BYTE,
// then the name field, each followed by its pause. After a failed write the rest is not
// written, but every pause is still kept. False when a write failed (link.LastError() says why).
bool WriteStoreOpening(IDirectChannel& link, std::uint8_t command,
                       const std::array<std::uint8_t, wire::NAME_FIELD_SIZE>& name_field);

// How long the sender waits for the acknowledgement of one block.
inline constexpr std::uint32_t kBlockAckWaitMs = 5000;

// Streams the file at `path` over `link`.
//
// Before the call the caller has written the command byte, ACK_BYTE and the name field,
// set the progress bar's range to 0 .. size - 1 and run DisableControls.
// During the call: status texts "Transferring <sent> of <total> bytes.  <p>% complete...",
// one progress step per block, PumpMessages once per block; fe.AbortRequested() is looked
// at after every block, which then ends the transfer (with an end block if that block was
// acknowledged). fe.SetSending(true, path) while the source file is open.
// After the call: the status line is empty, the progress bar at 0, SetSending(false, "").
// No message box is shown: the caller turns *code into its own message.
//
// *code: ERR_NONE when every block and the end block were acknowledged (returns true);
// ERR_OPEN_FILE when the source cannot be opened or read (nothing was sent if it could not
// be opened); ERR_NO_DATA_ACK when a block or the end block was not acknowledged in time;
// ERR_USER_ABORT when fe.AbortRequested() stopped it. After a false return,
// link.HadHardError() tells a failed port (a message of HardErrorText) from a silent device.
//
// An empty file sends no data block, only the end block; its acknowledgement decides.
bool SendFile(IDirectChannel& link, IFrontEnd& fe, const std::string& path, std::int32_t* code,
              const ListPrefix* list = nullptr);

// The texts of a failed data phase that name what was being updated.
struct SendFailureTexts {
    const char* aborted;   // ERR_USER_ABORT: the window was closed
    const char* no_ack;    // ERR_NO_DATA_ACK, under kCaptionTransferFailed
    const char* unopened;  // ERR_OPEN_FILE, under kCaptionTransferFailed
};

// Shows the message for a SendFile that returned false with `code`: the closed-window text,
// HardErrorText when the port failed, or the no-acknowledgement or unopened-source text. Any
// other code shows nothing and is left in the outcome's detail.
void ReportSendFailure(IDirectChannel& link, std::int32_t code, const SendFailureTexts& texts,
                       Reporter& report);

// The percentage shown for done of total, truncated toward zero, computed in 32-bit
// floating point as the equipment's original sender does. Returns false when total is 0:
// 0 / 0 has no value to show.
bool SendPercentage(std::uint64_t done, std::uint64_t total, int* percent);

}  // namespace orvel
