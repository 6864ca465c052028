// main_window.h: the native Windows view of the main window. It builds the dialog from the
// logic's template, implements the window operations with the platform's own controls and
// common dialogs, and hands every command to the logic's handlers. Threads reach the window
// as posted messages; a call that must be answered first is a sent message.
#pragma once

#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ui/orvel_updater_dlg.h"
#include "ui/window_ops.h"
#include "ui_win/dialog_controls.h"

namespace orvel::ui::win {

// Window messages of the view's own.
inline constexpr UINT WM_APP_POSTED = WM_APP + 1;  // run the queued calls
inline constexpr UINT WM_APP_SENT = WM_APP + 2;    // lParam: std::function<void()>* to run

class CWinUpdaterView : public IWindowOps {
  public:
    CWinUpdaterView(HINSTANCE instance, MainLayout layout = MainLayout::Delivered);
    ~CWinUpdaterView() override;
    CWinUpdaterView(const CWinUpdaterView&) = delete;
    CWinUpdaterView& operator=(const CWinUpdaterView&) = delete;

    COrvelUpdaterDlg& logic() { return *dlg_; }
    // Runs the window modally until it ends; its result (IDOK or IDCANCEL), or -1 when the
    // window could not be made.
    INT_PTR Run();

    // IControls
    void EnableControl(int id, bool enable) override { controls_.EnableControl(id, enable); }
    bool IsControlEnabled(int id) override { return controls_.IsControlEnabled(id); }
    void SetControlText(int id, const std::string& text) override {
        controls_.SetControlText(id, text);
    }
    std::string GetControlText(int id) override { return controls_.GetControlText(id); }
    void SetCheck(int id, bool checked) override { controls_.SetCheck(id, checked); }
    bool GetCheck(int id) override { return controls_.GetCheck(id); }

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
    void EndDialog(int result) override;
    void RunAboutBox() override;
    int RunComSettings(std::string* port) override;
    void ProgressSetRange(std::int32_t lower, std::int32_t upper) override;
    void ProgressSetPos(std::int32_t pos) override;
    void ProgressSetStep(std::int32_t step) override;
    void ProgressStepIt() override;
    void ListReset() override;
    void ListAdd(const std::string& text) override;
    int ListCurSel() override;
    std::string ListText(int index) override;
    void StartBackgroundJob(std::function<void(IFrontEnd&)> job) override;
    void PostToWindowThread(std::function<void()> call) override;
    void PumpMessages() override;
    void SleepMs(int ms) override;

    // Runs call on the window's thread and returns when it has run; from another thread.
    void SendToWindowThread(const std::function<void()>& call);

  private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wp, LPARAM lp);
    INT_PTR Handle(UINT message, WPARAM wp, LPARAM lp);
    void OnInitDialog(HWND window);
    void OnCommand(int id, int code);
    void RunPosted();
    // The close request of the title bar, Escape or Enter: the logic may keep the window.
    void OnCloseRequest(int result);
    void EndWindow(int result);
    // Tells a running background job to stop and waits for it, handling the calls it sends
    // meanwhile.
    void WaitForBackgroundJob();
    HWND Owner() const;

    HINSTANCE instance_;
    MainLayout layout_;
    std::vector<DWORD> template_;
    DialogControls controls_;
    std::unique_ptr<COrvelUpdaterDlg> dlg_;
    std::map<int, std::function<void()>> commands_;

    // Calls posted from any thread; the window's handle while it can take them.
    std::mutex posted_mutex_;
    std::deque<std::function<void()>> posted_;
    HWND window_ = nullptr;

    bool closing_ = false;
    std::thread job_thread_;
    std::atomic<bool> job_stop_{false};
    HANDLE job_done_ = nullptr;  // set by the job's thread as its last act
    unsigned job_generation_ = 0;
};

}  // namespace orvel::ui::win
