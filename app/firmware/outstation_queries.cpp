#include "firmware/outstation_queries.h"

#include <array>
#include <cstdio>

#include "errors/errors.h"
#include "platform/text.h"
#include "trans/trans.h"
#include "wire/outstation.h"

namespace orvel::firmware {
namespace {

using namespace orvel::outwire;

// The bytes of a text field up to its first zero; the whole field when it holds none.
std::string FieldText(std::span<const std::uint8_t> field) {
    std::size_t n = 0;
    while (n < field.size() && field[n] != 0) {
        ++n;
    }
    return Latin1ToUtf8(std::string_view(reinterpret_cast<const char*>(field.data()), n));
}

}  // namespace

std::string VersionTextFromReply(std::span<const std::uint8_t, 32> reply) {
    const unsigned revision = reply[kVersionRevisionOffset];
    const char letter = static_cast<char>(revision <= 25 ? revision + 'A' : revision);
    char numbers[16];
    std::snprintf(numbers, sizeof numbers, "V%u.%02u.",
                  static_cast<unsigned>(reply[kVersionMajorOffset]),
                  static_cast<unsigned>(reply[kVersionMinorOffset]));
    return std::string(numbers) + Latin1ToUtf8(std::string_view(&letter, 1)) + " - " +
           FieldText(reply.subspan(kVersionText1Offset, kVersionText1Size)) + " - " +
           FieldText(reply.subspan(kVersionText2Offset, kVersionText2Size));
}

namespace {

// One transaction in a buffer that takes the request and then the reply. False with the
// query's failure code: ERR_TRANS (ctx.failure_text set when the connection was lost), or
// ERR_USER_ABORT when the command was cancelled.
template <std::size_t N>
bool Request(OutStationContext& ctx, std::array<std::uint8_t, N>& buffer, std::size_t request_size,
             std::uint32_t timeout_ms, std::int32_t* code) {
    if (trans::trans_request(ctx.link, ctx.clock, buffer.data(),
                             static_cast<std::uint16_t>(request_size), buffer.data(),
                             static_cast<std::uint16_t>(N), static_cast<std::int32_t>(timeout_ms),
                             ctx.session.CancelFlag())) {
        return true;
    }
    *code = Cancelled(ctx) ? ERR_USER_ABORT : ERR_TRANS;
    (void)ConnectionLost(ctx);  // the words for a port that went away
    return false;
}

}  // namespace

bool QueryFirmwareVersion(OutStationContext& ctx, std::int32_t* code) {
    ctx.session.SetFirmwareVersion("");
    // One buffer for the request and the reply, as the equipment's requests are built.
    std::array<std::uint8_t, kVersionReplySize> buffer{};
    static_assert(kVersionRequestSize == kVersionReplySize);
    buffer[0] = REQ_VERSION;
    if (!Request(ctx, buffer, kVersionRequestSize, ctx.timings.version_reply_ms, code)) {
        return false;
    }
    ctx.session.SetFirmwareVersion(VersionTextFromReply(std::span<const std::uint8_t, 32>(buffer)));
    ctx.link.comm_reset();
    *code = ERR_NONE;
    return true;
}

bool QueryCharger(OutStationContext& ctx, bool* charger, std::int32_t* code) {
    std::array<std::uint8_t, kChargerReplySize> buffer{};
    buffer[0] = REQ_CHARGER;
    if (!Request(ctx, buffer, kChargerRequestSize, ctx.timings.charger_reply_ms, code)) {
        return false;
    }
    if (buffer[kChargerFlagOffset] == 0) {
        *charger = false;
        *code = ERR_NO_CHARGER;
        return true;
    }
    *charger = true;
    return true;
}

}  // namespace orvel::firmware
