// phase_fault.h: one fault that a simulator plays once, at a named point of a dialogue:
// drop the line, fall silent, answer with garbage, or hold still for a while. The point is
// the phase's name and its occurrence ("block#3": the third time the dialogue reaches a
// block), so a test can aim a fault at any step without an option of its own for each.
// Parsing and matching only; each simulator plays the fault on its own line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace simcommon {

struct PhaseFault {
    enum class Kind {
        None,
        HangUp,   // drop the line as an unplugged adapter would and stop serving
        Silence,  // answer nothing more until the line has been quiet for a while
        Garbage,  // send kGarbageBytes of noise in place of the answer, then as Silence
        Pause,    // hold the answer back pause_ms, then go on as if nothing happened
    };

    Kind kind = Kind::None;
    std::string phase;
    int occurrence = 1;  // counted from 1 over the simulator's whole run
    std::uint32_t pause_ms = 500;

    bool armed() const { return kind != Kind::None; }
};

// Noise that no dialogue step of either station takes for an answer by chance: it holds no
// zero byte, acknowledgement ('@', '~', '!', 'U', '+', '-') or frame start.
std::vector<std::uint8_t> GarbageBytes();
inline constexpr std::size_t kGarbageBytes = 64;

// "KIND@PHASE[#N][:MS]", KIND one of hangup, silence, garbage, pause; MS only for pause.
// False with *error set when the text is malformed.
bool ParsePhaseFault(std::string_view text, PhaseFault* out, std::string* error);

const char* KindName(PhaseFault::Kind kind);

// Counts the phases a simulator reaches and tells when the armed fault is due.
class PhaseFaultTrigger {
  public:
    PhaseFaultTrigger() = default;
    explicit PhaseFaultTrigger(PhaseFault fault) : fault_(std::move(fault)) {}

    // The simulator has reached `phase`: the fault's kind when it is due here (once only),
    // otherwise None.
    PhaseFault::Kind Reach(std::string_view phase);
    const PhaseFault& fault() const { return fault_; }
    // The log line a simulator writes when the fault fires; tests wait for it.
    std::string FiredText() const;

  private:
    PhaseFault fault_;
    int seen_ = 0;
    bool fired_ = false;
};

}  // namespace simcommon
