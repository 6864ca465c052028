// terminal_frontend.h: the engine's front end on a terminal. It answers questions from
// --yes, maps Ctrl-C to the abort flag and draws a progress line (status text, bar, rate)
// on stderr when asked to, or writes the progress as JSON lines. Messages are not printed
// here: the engine returns them in its Outcome with their role, and the command prints them
// on the right stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "basestation/frontend.h"
#include "platform/clock.h"

namespace orvel::cli {

class TerminalFrontEnd final : public IFrontEnd {
  public:
    // What the bar's steps count, for the JSON progress lines. A file transfer counts bytes
    // by itself (TransferCount), whatever is set here.
    enum class Unit {
        Steps,        // the steps of a dialogue (the default)
        Records,      // firmware records acknowledged
        StatusWords,  // progress words of a firmware verification; no total is known
    };

    struct Options {
        std::FILE* out = stdout;
        std::FILE* err = stderr;
        // Draw the progress line on err (only sensible when err is a terminal).
        bool progress = false;
        // The answer to every Yes/No question.
        bool assume_yes = false;
        // Set from outside (a signal handler) to stop a transfer at its next block.
        const std::atomic<bool>* abort = nullptr;
        serial::Clock* clock = nullptr;  // null: the real clock
        // Progress as JSON lines on err ({"type":"progress",...}), terminal or not, in
        // place of the drawn line.
        bool json = false;
    };

    explicit TerminalFrontEnd(Options options);
    ~TerminalFrontEnd() override;

    void SetStatus(const std::string& text) override;
    void ProgressSetRange(std::int32_t lower, std::int32_t upper) override;
    void ProgressSetPos(std::int32_t pos) override;
    void ProgressSetStep(std::int32_t step) override;
    void ProgressStepIt() override;
    void PumpMessages() override {}
    bool AbortRequested() override;
    void EnableControls() override {}
    void DisableControls() override {}
    void SetSending(bool on, const std::string& file) override;
    void SetReceiving(bool on, const std::string& file) override;
    void TransferCount(std::uint64_t done, std::uint64_t total) override;
    void ShowMessage(const std::string& text, const std::string& caption, MsgIcon icon) override;
    bool AskYesNo(const std::string& text, const std::string& caption, MsgIcon icon) override;

    // What the steps from now on count.
    void SetUnit(Unit unit);

    // The progress line as it would be drawn now (empty when there is nothing to show).
    std::string ProgressLine();
    // Removes the progress line, so that the next output starts on a clean line.
    void ClearLine();
    // The questions asked so far.
    const std::vector<std::string>& questions() const { return questions_; }

    // Each file sent or received so far, in order, with the bytes the engine counted.
    struct Transfer {
        std::string file;
        std::uint64_t done = 0;
        std::uint64_t total = 0;
    };
    const std::vector<Transfer>& transfers() const { return transfers_; }

  private:
    void Redraw(bool force);
    void EmitJsonProgress(bool force);

    Options opt_;
    serial::Clock& clock_;
    std::vector<std::string> questions_;
    std::vector<Transfer> transfers_;
    std::string status_;
    std::int32_t lower_ = 0;
    std::int32_t upper_ = 100;
    std::int32_t pos_ = 0;
    std::int32_t step_ = 10;
    bool transfer_ = false;
    std::uint64_t transfer_start_ms_ = 0;
    std::int64_t transfer_start_pos_ = 0;
    std::uint64_t last_draw_ms_ = 0;
    bool line_shown_ = false;
    std::string last_json_;
    Unit unit_ = Unit::Steps;
    std::int64_t unit_steps_ = 0;  // steps since SetUnit
    // The transfer's exact count, once the engine has told it.
    bool counting_bytes_ = false;
    std::uint64_t bytes_done_ = 0;
    std::uint64_t bytes_total_ = 0;
};

}  // namespace orvel::cli
