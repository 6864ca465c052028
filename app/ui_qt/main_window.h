// main_window.h: the Qt view of the main window. It builds template 102, implements the
// window operations for the logic class and forwards every event to its handlers; it holds
// no protocol, no parsing and no timers of its own.
#pragma once

#include <QDialog>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "ui/orvel_updater_dlg.h"
#include "ui/window_ops.h"
#include "ui_qt/dialog_form.h"

namespace orvel::ui {

class COrvelUpdaterView : public QDialog, public IWindowOps {
    Q_OBJECT
  public:
    using MessageHook = std::function<int(const std::string& text, const std::string& caption,
                                          MsgButtons buttons, MsgIcon icon)>;

    explicit COrvelUpdaterView(MainLayout layout = MainLayout::Delivered,
                               QWidget* parent = nullptr);
    ~COrvelUpdaterView() override;

    COrvelUpdaterDlg& logic() { return *dlg_; }
    DialogForm& form() { return *form_; }

    // Runs dialog initialisation; call once before showing the window.
    void Initialise();

    // Tests answer message boxes and dialogs here instead of showing them.
    void SetMessageHook(MessageHook hook) { message_hook_ = std::move(hook); }
    void SetComSettingsHook(std::function<int(std::string*)> hook) { com_hook_ = std::move(hook); }
    void SetOpenDocumentHook(std::function<bool(const std::string&)> hook) {
        open_hook_ = std::move(hook);
    }
    // Handlers of command ids; set by the application.
    void OnCommand(int id, std::function<void()> handler) { commands_[id] = std::move(handler); }
    void OnListSelectionChange(std::function<void()> handler) { sel_change_ = std::move(handler); }

    // IControls
    void EnableControl(int id, bool enable) override { form_->EnableControl(id, enable); }
    bool IsControlEnabled(int id) override { return form_->IsControlEnabled(id); }
    void SetControlText(int id, const std::string& text) override;
    std::string GetControlText(int id) override { return form_->GetControlText(id); }
    void SetCheck(int id, bool checked) override { form_->SetCheck(id, checked); }
    bool GetCheck(int id) override { return form_->GetCheck(id); }

    // IWindowOps
    int MessageBox(const std::string& text, const std::string& caption, MsgButtons buttons,
                   MsgIcon icon) override;
    std::optional<std::string> OpenFileDialog(const std::vector<FileFilter>& filters) override;
    std::optional<std::string> SaveFileDialog(const std::string& proposed_name) override;
    void AppendAboutMenuItem(const std::string& text, int command_id) override;
    void SetWindowIcon() override;
    void RepaintControl(int id) override;
    void StartTimer(int id, int period_ms) override;
    bool OpenDocument(const std::string& path) override;
    std::string ProgramPath() override;
    void EndDialog(int result) override { done(result); }
    void RunAboutBox() override;
    int RunComSettings(std::string* port) override;
    void ProgressSetRange(std::int32_t lower, std::int32_t upper) override;
    void ProgressSetPos(std::int32_t pos) override;
    void ProgressSetStep(std::int32_t step) override { progress_step_ = step; }
    void ProgressStepIt() override;
    void ListReset() override;
    void ListAdd(const std::string& text) override;
    int ListCurSel() override;
    std::string ListText(int index) override;
    void StartBackgroundJob(std::function<void(IFrontEnd&)> job) override;
    void PostToWindowThread(std::function<void()> call) override;
    void PumpMessages() override;
    void SleepMs(int ms) override;

    // Tells a running background job to stop and waits for it, handling window events
    // meanwhile so that its last calls to the window can still be delivered.
    void WaitForBackgroundJob();
    bool BackgroundJobRunning() const { return job_thread_.joinable(); }

    // The About item text (empty when none was added).
    const QString& about_item() const { return about_text_; }

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    void Dispatch(int id);
    void EndWindow(int result);

    std::unique_ptr<DialogForm> form_;
    std::unique_ptr<COrvelUpdaterDlg> dlg_;
    std::map<int, std::function<void()>> commands_;
    std::function<void()> sel_change_;
    MessageHook message_hook_;
    std::function<int(std::string*)> com_hook_;
    std::function<bool(const std::string&)> open_hook_;
    std::map<int, QTimer*> timers_;
    QString about_text_;
    int about_command_ = 0;
    std::int32_t progress_step_ = 10;
    bool closing_ = false;
    std::thread job_thread_;
    std::atomic<bool> job_stop_{false};
    bool job_finished_ = false;
    QEventLoop* job_wait_loop_ = nullptr;
};

}  // namespace orvel::ui
