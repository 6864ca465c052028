// fake_window.h: a recording fake of the window operations. It keeps control state by id,
// logs every call in order and answers message boxes from a script.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ui/resource.h"
#include "ui/window_ops.h"

namespace orvel::ui::testing {

struct Box {
    std::string text;
    std::string caption;
    MsgButtons buttons;
    MsgIcon icon;
};

// The public members are both script and record: a test fills the answer queues and results
// beforehand, then reads the maps, the log and the counters afterwards. Apart from posted, nothing
// here is locked, so the rest belongs to one thread at a time.
class FakeWindow : public IWindowOps {
  public:
    std::map<int, bool> enabled;
    std::map<int, std::string> texts;
    std::map<int, bool> checks;
    // Not a full trace: setting a text, a check or the progress bar adds no entry, so the order of
    // those calls cannot be checked here.
    std::vector<std::string> log;  // "enable 1007 1", "box <text>", "timer 2 500", ...
    std::vector<Box> boxes;
    std::deque<int> answers;  // answers to Yes/No boxes; IDNO when empty
    std::vector<std::string> opened_documents;
    bool document_viewer = true;  // whether OpenDocument finds a handler
    std::string program_path = "/opt/orvel/bin/OrvelUpdater";
    int com_result = IDCANCEL;
    std::string com_port_typed;
    std::vector<int> slept;
    int progress_pos = 0, progress_lo = 0, progress_hi = 100, progress_step = 10;
    int steps_taken = 0;

    void EnableControl(int id, bool enable) override {
        enabled[id] = enable;
        log.push_back("enable " + std::to_string(id) + " " + (enable ? "1" : "0"));
    }
    // An id never set counts as enabled. The count test comes first because operator[] alone would
    // insert false and make the control look disabled from then on.
    bool IsControlEnabled(int id) override { return enabled.count(id) ? enabled[id] : true; }
    void SetControlText(int id, const std::string& text) override { texts[id] = text; }
    std::string GetControlText(int id) override { return texts[id]; }
    void SetCheck(int id, bool c) override { checks[id] = c; }
    bool GetCheck(int id) override { return checks[id]; }
    // An Ok box returns at once and uses up no scripted answer. Other boxes take answers from the
    // front: with answers holding one IDYES, the first question gets IDYES and the second gets
    // IDNO.
    int MessageBox(const std::string& text, const std::string& caption, MsgButtons buttons,
                   MsgIcon icon) override {
        boxes.push_back({text, caption, buttons, icon});
        log.push_back("box " + text);
        if (buttons == MsgButtons::Ok) {
            return IDOK;
        }
        if (answers.empty()) {
            return IDNO;
        }
        const int a = answers.front();
        answers.pop_front();
        return a;
    }
    // The filters are recorded before the queue is looked at, so a test can check them even for a
    // cancelled dialog. An empty queue means cancel; a queued nullopt cancels one dialog while
    // later ones still get a path.
    std::optional<std::string> OpenFileDialog(const std::vector<FileFilter>& filters) override {
        last_filters = filters;
        if (open_answers.empty()) {
            return std::nullopt;
        }
        auto a = open_answers.front();
        open_answers.pop_front();
        return a;
    }
    std::optional<std::string> SaveFileDialog(const std::string& proposed) override {
        log.push_back("save " + proposed);
        if (save_answers.empty()) {
            return std::nullopt;
        }
        auto a = save_answers.front();
        save_answers.pop_front();
        return a;
    }
    void AppendAboutMenuItem(const std::string& text, int id) override {
        log.push_back("menu " + text + " " + std::to_string(id));
    }
    void SetWindowIcon() override { log.push_back("icon"); }
    void RepaintControl(int id) override { log.push_back("repaint " + std::to_string(id)); }
    // The timer is logged but never fires; a test that needs the tick has to call the handler
    // itself.
    void StartTimer(int id, int ms) override {
        log.push_back("timer " + std::to_string(id) + " " + std::to_string(ms));
    }
    bool OpenDocument(const std::string& path) override {
        opened_documents.push_back(path);
        return document_viewer;
    }
    std::string ProgramPath() override { return program_path; }
    void EndDialog(int r) override { log.push_back("end " + std::to_string(r)); }
    void RunAboutBox() override { log.push_back("about"); }
    // The port passed in is logged before it can change, so it must not be null. It is overwritten
    // only when com_result is IDOK; on cancel the caller keeps its old value.
    int RunComSettings(std::string* port) override {
        log.push_back("settings " + *port);
        if (com_result == IDOK) {
            *port = com_port_typed;
        }
        return com_result;
    }
    void ProgressSetRange(std::int32_t lo, std::int32_t hi) override {
        progress_lo = lo;
        progress_hi = hi;
    }
    void ProgressSetPos(std::int32_t p) override { progress_pos = p; }
    void ProgressSetStep(std::int32_t s) override { progress_step = s; }
    // The position is not clamped to the range: from 95 with a step of 10 it becomes 105 even if
    // progress_hi is 100.
    void ProgressStepIt() override {
        progress_pos += progress_step;
        ++steps_taken;
    }
    void ListReset() override { list.clear(); }
    void ListAdd(const std::string& t) override { list.push_back(t); }
    int ListCurSel() override { return cur_sel; }
    // An index outside the list gives an empty string, which covers the -1 that ListCurSel returns
    // by default.
    std::string ListText(int i) override {
        return i >= 0 && i < static_cast<int>(list.size()) ? list[static_cast<std::size_t>(i)]
                                                           : std::string();
    }
    // The job is stored, not run. The test calls it from jobs with a front end of its own
    // choosing, and so decides when and on which thread it runs.
    void StartBackgroundJob(std::function<void(orvel::IFrontEnd&)> job) override {
        log.push_back("job");
        jobs.push_back(std::move(job));
    }
    // Calls posted from other threads wait here until the test runs them, as the window's
    // event loop would.
    void PostToWindowThread(std::function<void()> call) override {
        std::lock_guard<std::mutex> g(posted_lock);
        posted.push_back(std::move(call));
    }
    // Runs the calls posted so far, in order; returns how many ran.
    int RunPosted() {
        // The queue is swapped out under the lock and run after the lock is released. A call that
        // posts again would otherwise lock the same mutex twice; its new entry waits for the next
        // RunPosted and is not in this count.
        std::deque<std::function<void()>> now;
        {
            std::lock_guard<std::mutex> g(posted_lock);
            now.swap(posted);
        }
        for (auto& c : now) {
            c();
        }
        return static_cast<int>(now.size());
    }
    bool BoxShown(const std::string& text) const {
        for (const Box& b : boxes) {
            if (b.text == text) {
                return true;
            }
        }
        return false;
    }
    // Runs posted calls, as the window's event loop would, until pred holds; false after
    // timeout_ms.
    template <typename Pred>
    bool PumpUntil(Pred pred, int timeout_ms = 30000) {
        // The deadline is looked at only when a round ran nothing, so pending calls are run before
        // the wait is given up. pred is tested before each round, hence one that already holds
        // returns true without running anything.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!pred()) {
            if (RunPosted() == 0) {
                if (std::chrono::steady_clock::now() > end) {
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return true;
    }
    void PumpMessages() override {
        // Counted before the hook runs, so on_pump can act at a chosen moment, say when pumps
        // reaches 3. Posted calls are not run from here.
        ++pumps;
        if (on_pump) {
            on_pump();
        }
    }
    // Records the length and returns at once, so pauses cost the test no time.
    void SleepMs(int ms) override { slept.push_back(ms); }

    std::vector<std::string> list;
    int cur_sel = -1;
    std::vector<std::function<void(orvel::IFrontEnd&)>> jobs;
    std::deque<std::optional<std::string>> open_answers;
    std::deque<std::optional<std::string>> save_answers;
    std::vector<FileFilter> last_filters;
    std::function<void()> on_pump;  // runs as if the operator acted during a transfer
    std::mutex posted_lock;
    std::deque<std::function<void()>> posted;
    int pumps = 0;
};

}  // namespace orvel::ui::testing
