/*
 * Turns a fault option such as "pause@block#3:250" into a PhaseFault and decides, while a dialogue
 * runs, when it is due. ParsePhaseFault fills the fault from the text; a PhaseFaultTrigger holding
 * it is then told of the phases reached and answers with the kind at the chosen occurrence, one
 * time. One name table serves both parsing and the log text.
 */
#include "sim/common/phase_fault.h"

#include "sim/common/cli_numbers.h"

namespace simcommon {
namespace {

struct KindEntry {
    const char* name;
    PhaseFault::Kind kind;
};
constexpr KindEntry kKinds[] = {
    {"hangup", PhaseFault::Kind::HangUp},
    {"silence", PhaseFault::Kind::Silence},
    {"garbage", PhaseFault::Kind::Garbage},
    {"pause", PhaseFault::Kind::Pause},
};

bool Excluded(std::uint8_t b) {
    switch (b) {
        case 0x00:
        case 0x24:  // link frame start
        case '@':
        case '~':
        case '!':
        case 'U':
        case '+':
        case '-':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::vector<std::uint8_t> GarbageBytes() {
    std::vector<std::uint8_t> out;
    std::uint32_t x = 0x2545F491;  // fixed seed: every run sends the same noise
    // Excluded bytes are skipped without counting, so the result still has its full length. The
    // seed must not be zero: xorshift would stay at zero, which is excluded, and the loop would
    // never end.
    while (out.size() < kGarbageBytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const auto b = static_cast<std::uint8_t>(x >> 24);
        if (!Excluded(b)) {
            out.push_back(b);
        }
    }
    return out;
}

const char* KindName(PhaseFault::Kind kind) {
    for (const KindEntry& e : kKinds) {
        if (e.kind == kind) {
            return e.name;
        }
    }
    // Kind::None has no row in the table, so the parser refuses "none" as a kind as well.
    return "none";
}

// *out is reset first and filled step by step, so use it only after true.
bool ParsePhaseFault(std::string_view text, PhaseFault* out, std::string* error) {
    *out = PhaseFault{};
    auto bad = [&](const char* why) {
        *error = "bad fault \"" + std::string(text) + "\": " + why;
        return false;
    };
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos) {
        return bad("expected KIND@PHASE");
    }
    const std::string_view kind = text.substr(0, at);
    std::string_view rest = text.substr(at + 1);
    bool known = false;
    for (const KindEntry& e : kKinds) {
        if (kind == e.name) {
            out->kind = e.kind;
            known = true;
        }
    }
    if (!known) {
        return bad("the kind is hangup, silence, garbage or pause");
    }
    // The suffixes come off from the right. "block#3:250" gives 250 ms and leaves "block#3", which
    // gives occurrence 3 and phase "block". Looking for '#' first would hand "3:250" to the number
    // parser.
    if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
        std::uint64_t ms = 0;
        if (out->kind != PhaseFault::Kind::Pause ||
            !ParseUnsigned(rest.substr(colon + 1), 600000, &ms)) {
            return bad("only a pause takes :MS, at most 600000");
        }
        out->pause_ms = static_cast<std::uint32_t>(ms);
        rest = rest.substr(0, colon);
    }
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        std::uint64_t n = 0;
        if (!ParseUnsigned(rest.substr(hash + 1), 1000000, &n) || n == 0) {
            return bad("the occurrence counts from 1");
        }
        out->occurrence = static_cast<int>(n);
        rest = rest.substr(0, hash);
    }
    if (rest.empty()) {
        return bad("no phase");
    }
    out->phase = std::string(rest);
    return true;
}

PhaseFault::Kind PhaseFaultTrigger::Reach(std::string_view phase) {
    if (fired_ || !fault_.armed() || phase != fault_.phase) {
        return PhaseFault::Kind::None;
    }
    // Only visits to the fault's own phase count. With occurrence 3, the first two return None and
    // the third fires.
    if (++seen_ != fault_.occurrence) {
        return PhaseFault::Kind::None;
    }
    fired_ = true;
    return fault_.kind;
}

std::string PhaseFaultTrigger::FiredText() const {
    return std::string("fault ") + KindName(fault_.kind) + " at " + fault_.phase + "#" +
           std::to_string(fault_.occurrence);
}

}  // namespace simcommon
