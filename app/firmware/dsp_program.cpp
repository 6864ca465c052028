#include "firmware/dsp_program.h"

#include <array>
#include <memory>

#include "errors/errors.h"
#include "firmware/dsp_access.h"
#include "firmware/image.h"
#include "platform/file_io.h"
#include "wire/basestation.h"
#include "wire/outstation.h"

namespace orvel::firmware {
namespace {

using namespace orvel::outwire;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool FailShort(OutStationContext& ctx, std::int32_t* code) {
    *code = ERR_CHECKSUM;
    ctx.failure_text = kShortImageText;
    return false;
}

// Opens the image the command carries and makes sure it still holds what was validated, before
// anything is sent: an image replaced or cut since is refused with the validator's words for
// it. False with the stage's failure code.
bool OpenImage(OutStationContext& ctx, const ValidatedImage& image, File* file,
               std::int32_t* code) {
    file->reset(image.path.empty() ? nullptr : OpenForReading(image.path));
    if (!*file) {
        *code = ERR_OPEN_FILE;
        return false;
    }
    ImageIdentity now;
    if (IdentifyStream(file->get(), &now) && now == image.identity) {
        // Taken as it stands only after a validation; the magic is still the first thing
        // the boot loader's programmer relies on.
        if (wire::GetU32(image.header.data()) != kImageMagic) {
            *code = ERR_IDENTIFIER;
            return false;
        }
        return true;
    }
    FirmwareHeader ignored{};
    int found = ERR_NONE;
    ImageCheck check;
    if (ValidateFirmwareImage(image.path, &ignored, &found, &check)) {
        check.code = ERR_IDENTIFIER;
        check.reason = kImageChangedText;
    }
    *code = check.code;
    // The code's own text where it says it all; the validator's words where they say more.
    if (check.reason != ErrorText(check.code)) {
        ctx.failure_text = check.reason;
    }
    return false;
}

// Forwards count records from the file's position, each acknowledged before the next.
bool SendSection(OutStationContext& ctx, std::FILE* file, std::uint32_t offset, std::uint16_t count,
                 std::int32_t* code) {
    if (count > 0 && std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) {
        return FailShort(ctx, code);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (Cancelled(ctx)) {
            *code = ERR_USER_ABORT;
            return false;
        }
        std::size_t sent = 0;
        if (!SendRecord(ctx, file, &sent)) {
            return FailShort(ctx, code);
        }
        // The record and its answer cross the line before the answer can be read.
        ctx.clock.SleepUs(static_cast<std::uint32_t>((sent + 1) * ctx.timings.line_byte_us));
        if (!WaitRecordAck(ctx)) {
            *code = StopCode(ctx, ERR_PROGRAM_RECORD);
            return false;
        }
        if (ctx.step) {
            ctx.step();
        }
    }
    *code = ERR_NONE;
    return true;
}

}  // namespace

bool SendRecord(OutStationContext& ctx, std::FILE* file, std::size_t* sent) {
    // Type, length and up to 255 bytes: read whole before any of it goes out.
    std::array<std::uint8_t, 2 + 255> record{};
    if (std::fread(record.data(), 1, 2, file) != 2) {
        return false;
    }
    const std::size_t length = record[1];
    if (std::fread(record.data() + 2, 1, length, file) != length) {
        return false;
    }
    // One write for the whole record: a system call per byte was most of a write's CPU.
    record[0] = static_cast<std::uint8_t>(record[0] + BL_RECORD_TYPE_BIAS);
    ctx.link.put_raw_bytes(record.data(), static_cast<std::uint16_t>(2 + length));
    if (sent != nullptr) {
        *sent = 2 + length;
    }
    return true;
}

bool WaitEraseResult(OutStationContext& ctx, std::int32_t* code) {
    const std::uint64_t start = ctx.clock.NowMs();
    for (;;) {
        if (ctx.clock.NowMs() - start > ctx.timings.erase_limit_ms) {
            *code = ERR_ERASE_TIMEOUT;
            return false;
        }
        if (Cancelled(ctx)) {
            *code = ERR_USER_ABORT;
            return false;
        }
        std::uint8_t b = 0;
        if (ctx.link.raw_char_waiting() && ctx.link.get_raw_char(&b)) {
            if (b == BL_ERASED) {
                *code = ERR_NONE;
                return true;
            }
            if (b == BL_ERASE_FAILED) {
                *code = ERR_ERASE;
                return false;
            }
            continue;
        }
        if (ConnectionLost(ctx)) {
            *code = ERR_ERASE_TIMEOUT;
            return false;
        }
        PauseBriefly(ctx);
    }
}

bool WaitRecordAck(OutStationContext& ctx) {
    const std::uint64_t start = ctx.clock.NowMs();
    for (;;) {
        const bool late = ctx.clock.NowMs() - start > ctx.timings.record_limit_ms;
        std::uint8_t b = 0;
        const bool took = ctx.link.raw_char_waiting() && ctx.link.get_raw_char(&b);
        if (took && b == BL_RECORD_OK) {
            return true;
        }
        if (late || Cancelled(ctx) || (!took && ConnectionLost(ctx))) {
            return false;
        }
        if (!took) {
            PauseBriefly(ctx);
        }
    }
}

bool ProgramFirstStage(OutStationContext& ctx, const ValidatedImage& image, std::int32_t* code) {
    DiscardInput(ctx);
    File file;
    if (!OpenImage(ctx, image, &file, code)) {
        return false;
    }
    const FirmwareHeader& header = image.header;
    RouteToDsp(ctx);
    if (!DspHandshake(ctx, code)) {
        return false;
    }
    ctx.link.put_raw_string(BL_LOAD);
    if (!PauseMs(ctx, ctx.timings.after_load_ms)) {
        *code = StopCode(ctx, ERR_ERASE_TIMEOUT);
        return false;
    }
    if (!WaitEraseResult(ctx, code)) {
        return false;
    }
    return SendSection(ctx, file.get(), Section2Offset(header), Section2Count(header), code);
}

bool ProgramSecondStage(OutStationContext& ctx, const ValidatedImage& image, std::int32_t* code) {
    if (!PauseMs(ctx, ctx.timings.second_stage_pause_ms)) {
        *code = StopCode(ctx, ERR_HANDSHAKE);
        return false;
    }
    DiscardInput(ctx);
    File file;
    if (!OpenImage(ctx, image, &file, code)) {
        return false;
    }
    const FirmwareHeader& header = image.header;
    // The boot loader is still routed to and starts its second erase unasked.
    if (!DspHandshake(ctx, code)) {
        return false;
    }
    if (!WaitEraseResult(ctx, code)) {
        return false;
    }
    return SendSection(ctx, file.get(), kSection1Start, Section1Count(header), code);
}

}  // namespace orvel::firmware
