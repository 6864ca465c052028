#include "firmware/dsp_access.h"

#include <string>

#include "errors/errors.h"
#include "platform/text.h"
#include "wire/outstation.h"

namespace orvel::firmware {
namespace {

using namespace orvel::outwire;

// More than any boot loader sends unasked; past this the handshake drops the rest anyway.
constexpr int kDiscardLimit = 65536;
// Longest single fixed pause before the cancel flag is looked at again.
constexpr std::uint32_t kPauseSliceMs = 50;

// A whole frame, as one write.
template <std::size_t N>
void WriteRaw(OutStationContext& ctx, const std::uint8_t (&bytes)[N]) {
    ctx.link.put_raw_bytes(bytes, static_cast<std::uint16_t>(N));
}

}  // namespace

std::int32_t StopCode(const OutStationContext& ctx, std::int32_t phase_code) {
    return Cancelled(ctx) ? ERR_USER_ABORT : phase_code;
}

bool PauseMs(OutStationContext& ctx, std::uint32_t ms) {
    while (ms > 0) {
        // A look at the input lets a port that has gone show; nothing is taken.
        (void)ctx.link.raw_char_waiting();
        if (Cancelled(ctx) || ConnectionLost(ctx)) {
            return false;
        }
        const std::uint32_t slice = ms < kPauseSliceMs ? ms : kPauseSliceMs;
        ctx.clock.SleepMs(slice);
        ms -= slice;
    }
    (void)ctx.link.raw_char_waiting();
    return !Cancelled(ctx) && !ConnectionLost(ctx);
}

void RouteToDsp(OutStationContext& ctx) {
    WriteRaw(ctx, ROUTE_RESET_FRAME);
    PauseMs(ctx, ctx.timings.route_reset_pause_ms);
    WriteRaw(ctx, ROUTE_START_FRAME);
    PauseMs(ctx, ctx.timings.route_start_pause_ms);
}

bool DspHandshake(OutStationContext& ctx) {
    const std::uint64_t start = ctx.clock.NowMs();
    std::uint64_t last_poke = start;
    bool poking = true;
    bool answered = false;
    for (;;) {
        bool took = false;
        if (ctx.link.raw_char_waiting()) {
            std::uint8_t b = 0;
            took = ctx.link.get_raw_char(&b);
            if (took && b == BL_HELLO) {
                poking = false;
                answered = true;
            }
        }
        const std::uint64_t now = ctx.clock.NowMs();
        // An answer read in the pass that finds the budget spent is too late.
        if (now - start > ctx.timings.handshake_limit_ms || Cancelled(ctx) || ConnectionLost(ctx)) {
            return false;
        }
        if (poking && now - last_poke > ctx.timings.poke_interval_ms) {
            ctx.link.put_raw_char(BL_POKE);
            last_poke = ctx.clock.NowMs();
        }
        if (answered) {
            return true;
        }
        if (!took) {
            PauseBriefly(ctx);
        }
    }
}

bool DspHandshake(OutStationContext& ctx, std::int32_t* code) {
    if (DspHandshake(ctx)) {
        return true;
    }
    *code = StopCode(ctx, ERR_HANDSHAKE);
    return false;
}

void DiscardInput(OutStationContext& ctx) {
    for (int n = 0; n < kDiscardLimit && ctx.link.raw_char_waiting(); ++n) {
        std::uint8_t b = 0;
        if (!ctx.link.get_raw_char(&b)) {
            break;
        }
    }
}

bool ReadBootVersion(OutStationContext& ctx, std::int32_t* code) {
    ctx.session.SetBootVersion("");
    RouteToDsp(ctx);
    if (!DspHandshake(ctx, code)) {
        return false;
    }
    ctx.link.put_raw_string(BL_READ_VERSION);
    if (!PauseMs(ctx, ctx.timings.after_read_version_ms)) {
        *code = StopCode(ctx, ERR_HANDSHAKE);
        return false;
    }

    std::string text;
    bool seen_end = false;
    const std::uint64_t start = ctx.clock.NowMs();
    std::uint64_t last_byte = start;
    for (;;) {
        const std::uint64_t now = ctx.clock.NowMs();
        // A line that never stops talking ends the read too; after the '+' what came is kept.
        if (now - start > ctx.timings.version_limit_ms) {
            if (seen_end) {
                break;
            }
            *code = ERR_HANDSHAKE;
            ctx.failure_text = kBootVersionUnendedText;
            return false;
        }
        std::uint8_t b = 0;
        if (ctx.link.get_raw_char(&b)) {
            last_byte = now;
            if (b == BL_VERSION_END) {
                seen_end = true;
            } else if (text.size() < kBootVersionMaxChars) {
                text.push_back(static_cast<char>(b));
            }
            continue;
        }
        if (seen_end) {
            break;
        }
        if (Cancelled(ctx) || ConnectionLost(ctx)) {
            *code = StopCode(ctx, ERR_HANDSHAKE);
            return false;
        }
        if (now - last_byte > ctx.timings.version_silence_ms) {
            *code = ERR_HANDSHAKE;
            ctx.failure_text = kBootVersionUnendedText;
            return false;
        }
        PauseBriefly(ctx);
    }
    // The text ends at a zero byte, as the equipment's strings do.
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    ctx.session.SetBootVersion(Latin1ToUtf8(text));
    *code = ERR_NONE;
    return true;
}

}  // namespace orvel::firmware
