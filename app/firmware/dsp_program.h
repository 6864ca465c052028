// dsp_program.h: writing a firmware image into the Out Station's DSP through its boot loader,
// in two stages: the first erases (asked with "@ld") and programs section 2, the second
// (a fresh handshake, no routing, an unprompted erase result) programs section 1. Each record
// is forwarded as it stands in the file and acknowledged with '~'. Worker thread only; each
// stage reopens the image its command carries and checks it is still the one validated.
#pragma once

#include <cstdint>
#include <cstdio>

#include "firmware/image.h"
#include "firmware/outstation_context.h"

namespace orvel::firmware {

// Both stages. Nothing is sent of an image that no longer matches image.identity:
// it fails with the validator's code for it (ERR_IDENTIFIER, ERR_RECORD_TYPE, ERR_CHECKSUM,
// with ctx.failure_text where the code's own text says less; kImageChangedText for an image
// that still validates but is another one). Other failures: ERR_OPEN_FILE (the image cannot
// be opened), ERR_HANDSHAKE, ERR_ERASE ('-'), ERR_ERASE_TIMEOUT, ERR_PROGRAM_RECORD (no '~'
// in time), ERR_CHECKSUM with ctx.failure_text set (the file ends before its announced
// records: nothing of the cut record is sent), ERR_USER_ABORT (cancelled between records or in
// a wait). A connection lost on the way ends the stage at once with the code of the step it
// was in and ctx.failure_text = kConnectionLostText. ctx.step runs once per acknowledged record.
bool ProgramFirstStage(OutStationContext& ctx, const ValidatedImage& image, std::int32_t* code);
bool ProgramSecondStage(OutStationContext& ctx, const ValidatedImage& image, std::int32_t* code);

// Waits for the erase result: true on '!'; false with ERR_ERASE on '-', ERR_ERASE_TIMEOUT after
// the erase limit or when the connection is lost, ERR_USER_ABORT when cancelled. Other bytes
// are dropped.
bool WaitEraseResult(OutStationContext& ctx, std::int32_t* code);

// Waits for a record's '~'; other bytes are dropped. False after the record limit, when
// cancelled or when the connection is lost. A '~' read in the pass that finds the limit
// passed still counts.
bool WaitRecordAck(OutStationContext& ctx);

// Reads the next record (type, length L, L bytes) and forwards it as type + 0x30, L and the L
// bytes, in one write; *sent (may be null) receives how many bytes went out. False, with
// nothing written, when the file ends inside the record.
bool SendRecord(OutStationContext& ctx, std::FILE* file, std::size_t* sent = nullptr);

}  // namespace orvel::firmware
