// window_ops.h: what the window logic needs from the window system. The Qt view
// implements it; tests implement it with a recording fake. No Qt type appears here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "basestation/frontend.h"

// Windows' headers make MessageBox a macro for its narrow or wide function; here it is the
// window operation's name.
#ifdef MessageBox
#undef MessageBox
#endif

namespace orvel::ui {

enum class MsgButtons { Ok, YesNo };

struct FileFilter {
    std::string description;  // "Sonivar Digital Firmware File (*.zfw)"
    std::string pattern;      // "*.zfw"
};

// Controls of one dialog, by id.
class IControls {
  public:
    virtual ~IControls() = default;
    virtual void EnableControl(int id, bool enable) = 0;
    virtual bool IsControlEnabled(int id) = 0;
    virtual void SetControlText(int id, const std::string& text) = 0;
    virtual std::string GetControlText(int id) = 0;
    virtual void SetCheck(int id, bool checked) = 0;
    virtual bool GetCheck(int id) = 0;
};

class IWindowOps : public IControls {
  public:
    // Returns the id of the button pressed (IDOK, IDYES, IDNO). Empty caption: product name.
    virtual int MessageBox(const std::string& text, const std::string& caption, MsgButtons buttons,
                           MsgIcon icon) = 0;
    // Open-file dialog; the first filter is selected. Nothing when cancelled.
    virtual std::optional<std::string> OpenFileDialog(const std::vector<FileFilter>& filters) = 0;
    // Save-file dialog proposing a name; asks before an existing file is chosen.
    virtual std::optional<std::string> SaveFileDialog(const std::string& proposed_name) = 0;

    // The About item of the window's menu, below a separator.
    virtual void AppendAboutMenuItem(const std::string& text, int command_id) = 0;
    virtual void SetWindowIcon() = 0;
    virtual void RepaintControl(int id) = 0;
    virtual void StartTimer(int id, int period_ms) = 0;
    // Opens a document with the desktop's handler; false when no handler could be started.
    // What the handler does with it afterwards is not known here.
    virtual bool OpenDocument(const std::string& path) = 0;
    // Full path of the running program.
    virtual std::string ProgramPath() = 0;
    virtual void EndDialog(int result) = 0;
    virtual void RunAboutBox() = 0;
    // Runs the COM port settings dialog on *port; returns IDOK or IDCANCEL.
    virtual int RunComSettings(std::string* port) = 0;

    // The progress bar (1019).
    virtual void ProgressSetRange(std::int32_t lower, std::int32_t upper) = 0;
    virtual void ProgressSetPos(std::int32_t pos) = 0;
    virtual void ProgressSetStep(std::int32_t step) = 0;
    virtual void ProgressStepIt() = 0;

    // The import list box (1018).
    virtual void ListReset() = 0;
    virtual void ListAdd(const std::string& text) = 0;
    virtual int ListCurSel() = 0;  // -1 when nothing is selected
    virtual std::string ListText(int index) = 0;

    // Runs job on a thread of its own. The front end it is handed marshals every call to the
    // window's thread; its AbortRequested() turns true when the window is closing, and the
    // window waits for the job to end before it goes.
    virtual void StartBackgroundJob(std::function<void(IFrontEnd&)> job) = 0;

    // Runs call on the window's thread once it handles its events again; callable from any
    // thread, never waits. A call still queued when the window goes is dropped.
    virtual void PostToWindowThread(std::function<void()> call) = 0;

    // Handles pending window events once, without waiting.
    virtual void PumpMessages() = 0;
    virtual void SleepMs(int ms) = 0;
};

}  // namespace orvel::ui
