// thread_front_end.h: the front end a background job of the window runs with. Every call
// reaches the window logic on the window's thread: status and progress are posted, message
// boxes are sent and wait for the operator. Posted calls hold the window logic itself, not
// this object, which ends with the job. Each view supplies its own way to post and to send.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "basestation/frontend.h"
#include "ui/orvel_updater_dlg.h"

namespace orvel::ui {

class ThreadFrontEnd final : public IFrontEnd {
  public:
    using Post = std::function<void(std::function<void()>)>;
    using Send = std::function<void(const std::function<void()>&)>;

    ThreadFrontEnd(COrvelUpdaterDlg& dlg, const std::atomic<bool>& stop, Post post, Send send)
        : dlg_(dlg), stop_(stop), post_(std::move(post)), send_(std::move(send)) {}

    void SetStatus(const std::string& text) override {
        post_([d = &dlg_, text] { d->SetStatus(text); });
    }
    void ProgressSetRange(std::int32_t lo, std::int32_t hi) override {
        post_([d = &dlg_, lo, hi] { d->ProgressSetRange(lo, hi); });
    }
    void ProgressSetPos(std::int32_t pos) override {
        post_([d = &dlg_, pos] { d->ProgressSetPos(pos); });
    }
    void ProgressSetStep(std::int32_t step) override {
        post_([d = &dlg_, step] { d->ProgressSetStep(step); });
    }
    void ProgressStepIt() override {
        post_([d = &dlg_] { d->ProgressStepIt(); });
    }
    void PumpMessages() override {}
    bool AbortRequested() override { return stop_.load(); }
    void EnableControls() override {
        post_([d = &dlg_] { d->EnableControls(); });
    }
    void DisableControls() override {
        post_([d = &dlg_] { d->DisableControls(); });
    }
    void SetSending(bool on, const std::string& file) override {
        post_([d = &dlg_, on, file] { d->SetSending(on, file); });
    }
    void SetReceiving(bool on, const std::string& file) override {
        post_([d = &dlg_, on, file] { d->SetReceiving(on, file); });
    }
    void ImportListCleared() override {
        post_([d = &dlg_] { d->ImportListCleared(); });
    }
    void ImportListAdded(const std::string& name) override {
        post_([d = &dlg_, name] { d->ImportListAdded(name); });
    }
    void ShowMessage(const std::string& text, const std::string& caption, MsgIcon icon) override {
        if (stop_.load()) {
            return;  // the window is going: nobody is left to read it
        }
        send_([&] { dlg_.ShowMessage(text, caption, icon); });
    }
    bool AskYesNo(const std::string& text, const std::string& caption, MsgIcon icon) override {
        bool yes = false;
        if (!stop_.load()) {
            send_([&] { yes = dlg_.AskYesNo(text, caption, icon); });
        }
        return yes;
    }

  private:
    COrvelUpdaterDlg& dlg_;
    const std::atomic<bool>& stop_;
    Post post_;
    Send send_;
};

}  // namespace orvel::ui
