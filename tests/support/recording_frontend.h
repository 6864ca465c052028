// recording_frontend.h: a front end that records every call in order and answers questions
// from a script, for checking the texts and the progress and control sequence of the engine's
// operations. An operation may run on another thread while the test reads the calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "basestation/frontend.h"

namespace testing_support {

struct Shown {
    std::string text;
    std::string caption;
    orvel::MsgIcon icon;
};

class RecordingFrontEnd : public orvel::IFrontEnd {
  public:
    void SetStatus(const std::string& text) override {
        Log("status:" + text);
        std::lock_guard<std::mutex> l(mu_);
        statuses.push_back(text);
    }
    void ProgressSetRange(std::int32_t lower, std::int32_t upper) override {
        range_lower = lower;
        range_upper = upper;
        Log("range:" + std::to_string(lower) + ".." + std::to_string(upper));
    }
    void ProgressSetPos(std::int32_t pos) override {
        position = pos;
        Log("pos:" + std::to_string(pos));
    }
    void ProgressSetStep(std::int32_t step) override {
        this->step = step;
        Log("step:" + std::to_string(step));
    }
    void ProgressStepIt() override {
        position += step;
        ++steps;
        Log("stepit");
    }
    void PumpMessages() override {
        ++pumps;
        if (on_pump) {
            on_pump(pumps);
        }
    }
    bool AbortRequested() override {
        if (abort_after_checks > 0 && ++abort_checks_ >= abort_after_checks) {
            abort = true;
        }
        return abort.load();
    }
    void EnableControls() override {
        ++enables;
        controls_enabled = true;
        Log("enable");
    }
    void DisableControls() override {
        ++disables;
        controls_enabled = false;
        Log("disable");
    }
    void SetSending(bool on, const std::string& file) override {
        sending = on;
        transfer_file = file;
        Log(std::string("sending:") + (on ? "on:" : "off:") + file);
    }
    void SetReceiving(bool on, const std::string& file) override {
        receiving = on;
        transfer_file = file;
        Log(std::string("receiving:") + (on ? "on:" : "off:") + file);
    }
    void ShowMessage(const std::string& text, const std::string& caption,
                     orvel::MsgIcon icon) override {
        Log("message:" + text);
        std::lock_guard<std::mutex> l(mu_);
        messages.push_back({text, caption, icon});
    }
    bool AskYesNo(const std::string& text, const std::string& caption,
                  orvel::MsgIcon icon) override {
        Log("question:" + text);
        std::lock_guard<std::mutex> l(mu_);
        questions.push_back({text, caption, icon});
        if (answers.empty()) {
            return false;
        }
        const bool yes = answers.front();
        answers.pop_front();
        return yes;
    }

    // The recorded calls that start with prefix, in order.
    std::vector<std::string> Calls(const std::string& prefix = "") const {
        std::lock_guard<std::mutex> l(mu_);
        std::vector<std::string> out;
        for (const auto& c : calls_) {
            if (c.rfind(prefix, 0) == 0) {
                out.push_back(c);
            }
        }
        return out;
    }
    std::size_t Count(const std::string& call) const {
        std::size_t n = 0;
        for (const auto& c : Calls()) {
            n += c == call;
        }
        return n;
    }

    // Status texts that are not empty, in order.
    std::vector<std::string> ProgressTexts() const {
        std::lock_guard<std::mutex> l(mu_);
        std::vector<std::string> out;
        for (const auto& s : statuses) {
            if (!s.empty()) {
                out.push_back(s);
            }
        }
        return out;
    }

    std::vector<std::string> statuses;
    std::vector<Shown> messages;
    std::vector<Shown> questions;
    std::deque<bool> answers;          // answers to questions in order; none left means No
    std::function<void(int)> on_pump;  // called with the pump count
    std::atomic<bool> abort{false};
    // Non-zero: the abort flag turns on at this call of AbortRequested().
    int abort_after_checks = 0;
    std::int32_t range_lower = 0, range_upper = 0, position = -1, step = 0;
    int steps = 0, pumps = 0, enables = 0, disables = 0;
    bool controls_enabled = true, sending = false, receiving = false;
    std::string transfer_file;

  private:
    void Log(const std::string& call) {
        std::lock_guard<std::mutex> l(mu_);
        calls_.push_back(call);
    }
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
    int abort_checks_ = 0;
};

}  // namespace testing_support
