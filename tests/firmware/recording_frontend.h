// recording_frontend.h: a front end that records every call in order, for checking the
// texts and the progress and control sequence of the firmware and version flows.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "frontend.h"

namespace fwtest {

// Keeps the caption and icon of a message, which the call log leaves out.
struct Shown {
    std::string text;
    std::string caption;
    orvel::MsgIcon icon;
};

// Each logged call becomes one string such as "pos:40" in a single list, so a test can check the
// order across different kinds of call. The lock lets flows call from other threads; statuses and
// messages are public and read without it, so look at them once the flow has ended.
class RecordingFrontEnd : public orvel::IFrontEnd {
  public:
    void SetStatus(const std::string& text) override {
        // Log takes the same non-recursive mutex, so it has to run before the lock below is taken;
        // the other way round would deadlock.
        Log("status:" + text);
        std::lock_guard<std::mutex> l(mu_);
        statuses.push_back(text);
    }
    void ProgressSetRange(std::int32_t lower, std::int32_t upper) override {
        Log("range:" + std::to_string(lower) + ".." + std::to_string(upper));
    }
    void ProgressSetPos(std::int32_t pos) override { Log("pos:" + std::to_string(pos)); }
    void ProgressSetStep(std::int32_t step) override { Log("step:" + std::to_string(step)); }
    void ProgressStepIt() override { Log("stepit"); }
    void PumpMessages() override {}
    // With abort_after_checks at 3, two calls return false and the third turns the flag on, where
    // it stays. At 0 nothing is counted and only a test that sets abort itself stops the flow.
    // Polls are not logged.
    bool AbortRequested() override {
        if (abort_after_checks > 0 && ++abort_checks_ >= abort_after_checks) {
            abort = true;
        }
        return abort.load();
    }
    void EnableControls() override { Log("enable"); }
    void DisableControls() override { Log("disable"); }
    void SetSending(bool on, const std::string&) override {
        Log(on ? "sending:on" : "sending:off");
    }
    void SetReceiving(bool on, const std::string&) override {
        Log(on ? "receiving:on" : "receiving:off");
    }
    void ShowMessage(const std::string& text, const std::string& caption,
                     orvel::MsgIcon icon) override {
        Log("message:" + text);
        std::lock_guard<std::mutex> l(mu_);
        messages.push_back({text, caption, icon});
    }
    bool AskYesNo(const std::string& text, const std::string&, orvel::MsgIcon) override {
        Log("question:" + text);
        // The answer is always no, so a flow under test follows its refusal path.
        return false;
    }

    // The recorded calls that start with prefix, in order.
    std::vector<std::string> Calls(const std::string& prefix = "") const {
        std::lock_guard<std::mutex> l(mu_);
        std::vector<std::string> out;
        for (const auto& c : calls_) {
            // Looking backwards from position 0 can match only at the start, which makes this a
            // prefix test; an empty prefix matches every call.
            if (c.rfind(prefix, 0) == 0) {
                out.push_back(c);
            }
        }
        return out;
    }
    // Compares whole strings, so "pos:1" does not count "pos:10". Calls() does the locking and
    // hands back a copy.
    std::size_t Count(const std::string& call) const {
        std::size_t n = 0;
        for (const auto& c : Calls()) {
            n += c == call;
        }
        return n;
    }

    // Atomic because a test may set it from one thread while the flow polls it on another.
    std::atomic<bool> abort{false};
    // Non-zero: the abort flag turns on at this call of AbortRequested().
    int abort_after_checks = 0;
    std::vector<std::string> statuses;
    std::vector<Shown> messages;

  private:
    void Log(const std::string& call) {
        std::lock_guard<std::mutex> l(mu_);
        calls_.push_back(call);
    }
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
    int abort_checks_ = 0;
};

}  // namespace fwtest
