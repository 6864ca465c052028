/*
 * Shows an operation's progress on the error stream, either as one line redrawn in place or, with
 * --json, as one JSON event a line. Calls such as SetStatus, ProgressSetPos and TransferCount
 * store the new state and end in Redraw, which picks the form, keeps the pace and builds the
 * output from the stored fields. Other text for the same terminal needs a ClearLine first, or it
 * lands behind the drawn line.
 */
#include "cli/terminal_frontend.h"

#include <algorithm>

#include "cli/report.h"

namespace orvel::cli {
namespace {

constexpr int kBarWidth = 30;
// Redraws at most this often: a block every few milliseconds must not cost a write each.
constexpr std::uint64_t kRedrawMs = 100;

// Builds the number from its last digit forwards, with a comma before each further group of three:
// 1234567 gives "1,234,567" and -1500 gives "-1,500".
std::string Grouped(std::int64_t v) {
    std::string digits = std::to_string(v < 0 ? -v : v);
    std::string out;
    int n = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (n > 0 && n % 3 == 0) {
            out.insert(out.begin(), ',');
        }
        out.insert(out.begin(), *it);
        ++n;
    }
    return v < 0 ? "-" + out : out;
}

}  // namespace

TerminalFrontEnd::TerminalFrontEnd(Options options)
    : opt_(options), clock_(options.clock ? *options.clock : serial::DefaultClock()) {}

TerminalFrontEnd::~TerminalFrontEnd() {
    // Covers the early returns of a command, so the shell's prompt does not land on a drawn line.
    ClearLine();
}

void TerminalFrontEnd::SetStatus(const std::string& text) {
    // Only a status that appears or goes away is drawn at once; a change from one text to another
    // keeps to the pace.
    const bool changed_kind = status_.empty() != text.empty();
    status_ = text;
    Redraw(changed_kind);
}

void TerminalFrontEnd::ProgressSetRange(std::int32_t lower, std::int32_t upper) {
    lower_ = lower;
    upper_ = upper;
    Redraw(false);
}

void TerminalFrontEnd::ProgressSetPos(std::int32_t pos) {
    pos_ = pos;
    Redraw(false);
}

void TerminalFrontEnd::ProgressSetStep(std::int32_t step) {
    step_ = step;
}

void TerminalFrontEnd::ProgressStepIt() {
    pos_ += step_;
    // Counts the calls whatever the step size is; the JSON events use it for status words.
    ++unit_steps_;
    Redraw(false);
}

void TerminalFrontEnd::SetUnit(Unit unit) {
    unit_ = unit;
    unit_steps_ = 0;
}

void TerminalFrontEnd::TransferCount(std::uint64_t done, std::uint64_t total) {
    // From here on the JSON events count bytes instead of bar units, until the next SetSending.
    counting_bytes_ = true;
    bytes_done_ = done;
    bytes_total_ = total;
    if (!transfers_.empty()) {
        transfers_.back().done = done;
        transfers_.back().total = total;
    }
    // Forced at the end, so the last block is not lost to the redraw limit.
    Redraw(done == total);
}

bool TerminalFrontEnd::AbortRequested() {
    return opt_.abort && opt_.abort->load();
}

void TerminalFrontEnd::SetSending(bool on, const std::string& file) {
    transfer_ = on;
    // The previous file's byte counts must not show up under the new one.
    counting_bytes_ = false;
    if (on) {
        transfers_.push_back({file});
    }
    transfer_start_ms_ = clock_.NowMs();
    // The position is not put back to zero here, so the rate is measured from where the bar stands
    // now.
    transfer_start_pos_ = pos_;
    Redraw(true);
}

void TerminalFrontEnd::SetReceiving(bool on, const std::string& file) {
    SetSending(on, file);
}

void TerminalFrontEnd::ShowMessage(const std::string&, const std::string&, MsgIcon) {}

bool TerminalFrontEnd::AskYesNo(const std::string& text, const std::string&, MsgIcon) {
    // Never waits for an answer: the question is kept and the option decides.
    questions_.push_back(text);
    return opt_.assume_yes;
}

std::string TerminalFrontEnd::ProgressLine() {
    if (status_.empty() && !transfer_) {
        return {};
    }
    // Both ends belong to the range, so 0 to 199 is 200 units. Computed in 64 bits, as the
    // difference of two 32-bit limits may not fit in 32.
    const std::int64_t span = std::int64_t{upper_} - lower_ + 1;
    const std::int64_t done =
        std::clamp<std::int64_t>(std::int64_t{pos_} - lower_, 0, span > 0 ? span : 0);
    // Rounded down: 50 of 200 fills 50 * 30 / 200 = 7 places, and the bar is full only when done
    // reaches the span. An empty range leaves it empty.
    const int filled = span > 0 ? static_cast<int>(done * kBarWidth / span) : 0;
    const std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                            std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "]";
    // The engine's status texts carry the exact bytes and percentage; without one, the bar's
    // own figures stand in.
    const char* unit = unit_ == Unit::Records ? " records " : " steps ";
    std::string line = status_.empty()
                           ? Grouped(done) + " of " + Grouped(span > 0 ? span : 0) + unit + bar
                           : status_ + " " + bar;
    if (transfer_) {
        const std::uint64_t ms = clock_.NowMs() - transfer_start_ms_;
        // Too short a time gives no useful rate, and zero would divide by zero.
        if (ms >= 200) {
            // Bar units are bytes while a file moves (48 a block).
            const double rate = static_cast<double>(std::int64_t{pos_} - transfer_start_pos_) *
                                1000.0 / static_cast<double>(ms);
            char buf[32];
            // A bar set back below its starting position would give a negative rate, so it is
            // shown as 0. For example, 9600 units in 2000 ms give 4.8 KB/s.
            std::snprintf(buf, sizeof buf, "  %.1f KB/s", std::max(rate, 0.0) / 1000.0);
            line += buf;
        }
    }
    return line;
}

void TerminalFrontEnd::Redraw(bool force) {
    if (opt_.json) {
        EmitJsonProgress(force);
        return;
    }
    if (!opt_.progress) {
        return;
    }
    const std::uint64_t now = clock_.NowMs();
    // The limit applies only while a line is on the screen; after ClearLine the next call draws at
    // once.
    if (!force && line_shown_ && now - last_draw_ms_ < kRedrawMs) {
        return;
    }
    last_draw_ms_ = now;
    const std::string line = ProgressLine();
    if (line.empty()) {
        ClearLine();
        return;
    }
    std::fprintf(opt_.err, "\r%s\x1b[K", line.c_str());
    std::fflush(opt_.err);
    line_shown_ = true;
}

void TerminalFrontEnd::EmitJsonProgress(bool force) {
    const std::uint64_t now = clock_.NowMs();
    // Stays null for status words, which have no known total, and such a count is never taken as
    // finished.
    nlohmann::ordered_json total;
    std::int64_t done = 0;
    const char* unit = "steps";
    if (counting_bytes_) {
        done = static_cast<std::int64_t>(bytes_done_);
        total = bytes_total_;
        unit = "bytes";
    } else if (unit_ == Unit::StatusWords) {
        done = unit_steps_;
        unit = "status words";
    } else {
        const std::int64_t span = std::int64_t{upper_} - lower_ + 1;
        done = std::clamp<std::int64_t>(std::int64_t{pos_} - lower_, 0, span > 0 ? span : 0);
        total = span > 0 ? span : 0;
        unit = unit_ == Unit::Records ? "records" : "steps";
    }
    const bool finished = total.is_number() && done == total.get<std::int64_t>() && done > 0;
    // The same pace as the drawn line, but the end of a range always goes out.
    if (!force && !finished && now - last_draw_ms_ < kRedrawMs) {
        return;
    }
    // A bar at rest (set up or put back to zero) with no status says nothing.
    if (done == 0 && status_.empty()) {
        return;
    }
    nlohmann::ordered_json event = {{"type", "progress"},
                                    {"status", status_},
                                    {"done", done},
                                    {"total", total},
                                    {"unit", unit}};
    std::string line = DumpJson(event);
    // An event equal to the last one is dropped even when forced. The comparison comes before the
    // line end is added, as last_json_ is kept without it.
    if (line == last_json_) {
        return;
    }
    last_draw_ms_ = now;
    last_json_ = line;
    line += '\n';
    std::fputs(line.c_str(), opt_.err);
    std::fflush(opt_.err);
}

void TerminalFrontEnd::ClearLine() {
    // Does nothing when no line is shown, so it can be called repeatedly.
    if (opt_.progress && line_shown_) {
        std::fputs("\r\x1b[K", opt_.err);
        std::fflush(opt_.err);
        line_shown_ = false;
    }
}

}  // namespace orvel::cli
