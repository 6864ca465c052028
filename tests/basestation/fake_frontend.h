// fake_frontend.h: a front end that records every call in order and answers questions
// from a script, for checking the texts and the control/progress sequence of a dialogue.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "frontend.h"

namespace basestation_test {

// Stands in for the user interface and keeps what a dialogue sends to it. The setters store the
// latest value in a field and add a "name:value" line to events, so a test can check both the
// final state and the order of calls. Stepping, pumping and the abort query add no event. In the
// other direction the test steers the dialogue through answers, abort and on_pump. Message holds
// the three arguments of one message box or one question.
struct Message {
    std::string text;
    std::string caption;
    orvel::MsgIcon icon;
};

class RecordingFrontEnd : public orvel::IFrontEnd {
  public:
    void SetStatus(const std::string& text) override {
        statuses.push_back(text);
        Log("status:" + text);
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
        // The parameter hides the member of the same name, so this-> is needed for the value to be
        // kept.
        this->step = step;
        Log("step:" + std::to_string(step));
    }
    void ProgressStepIt() override {
        // Position starts at -1 and step at 0, so the bar moves only once a step has been set:
        // after a position of 0 and a step of 1, three calls leave position at 3 and steps at 3.
        position += step;
        ++steps;
    }
    void PumpMessages() override {
        // Counted before the callback, so the first pump passes 1. A callback can set abort at a
        // chosen pump, and the next AbortRequested then returns it.
        ++pumps;
        if (on_pump) {
            on_pump(pumps);
        }
    }
    bool AbortRequested() override { return abort; }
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
        // Shared with SetReceiving and also overwritten when a transfer is switched off, so it
        // holds the name from the last call of either.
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
        messages.push_back({text, caption, icon});
        Log("message:" + text);
    }
    bool AskYesNo(const std::string& text, const std::string& caption,
                  orvel::MsgIcon icon) override {
        // Recorded before an answer is looked up, so a question without a scripted answer still
        // shows in the list.
        questions.push_back({text, caption, icon});
        Log("question:" + text);
        if (answers.empty()) {
            return false;
        }
        // The value is copied first because pop_front destroys the element that front refers to.
        const bool yes = answers.front();
        answers.pop_front();
        return yes;
    }

    // Status texts that are not empty, in order.
    std::vector<std::string> ProgressTexts() const {
        std::vector<std::string> out;
        for (const auto& s : statuses) {
            if (!s.empty()) {
                out.push_back(s);
            }
        }
        return out;
    }

    std::vector<std::string> statuses;
    std::vector<Message> messages;
    std::vector<Message> questions;
    std::deque<bool> answers;  // answers to questions in order; none left means No
    std::vector<std::string> events;
    std::function<void(int)> on_pump;  // called with the pump count
    std::int32_t range_lower = 0, range_upper = 0, position = -1, step = 0;
    int steps = 0, pumps = 0, enables = 0, disables = 0;
    bool controls_enabled = true, sending = false, receiving = false, abort = false;
    std::string transfer_file;

  private:
    void Log(std::string e) { events.push_back(std::move(e)); }
};

}  // namespace basestation_test
