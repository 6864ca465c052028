/*
 * Runs the updater's main window as a modal dialog and carries calls between it and the logic
 * object. Window messages enter through DialogProc, are sorted in Handle and OnCommand, and end in
 * the logic's handlers; the logic calls back through the window operations, which act on the
 * controls, the common dialogs and the two child dialogs. A background job runs on its own thread
 * and reaches the window either through a mutex-guarded queue, with a posted message for each
 * call, or through a blocking sent message. Closing keeps a fixed order: the logic is told, the
 * job is stopped and joined, and then the dialog ends, because the job uses both.
 */
#include "ui_win/main_window.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <algorithm>

#include "platform/win32_text.h"
#include "ui/resource.h"
#include "ui/thread_front_end.h"
#include "ui_win/dialog_template_win.h"
#include "ui_win/port_autocomplete.h"

namespace orvel::ui::win {
namespace {

using ::serial::win32::Narrow;
using ::serial::win32::Widen;

// Long enough for any path the file dialogs return.
constexpr DWORD kPathCapacity = 32768;

UINT IconFlag(MsgIcon icon) {
    switch (icon) {
        case MsgIcon::Information:
            return MB_ICONINFORMATION;
        case MsgIcon::Question:
            return MB_ICONQUESTION;
        case MsgIcon::Exclamation:
            return MB_ICONEXCLAMATION;
        case MsgIcon::Stop:
            return MB_ICONSTOP;
        case MsgIcon::None:
            // None yields 0, which changes nothing when MessageBox ORs it with the button flags.
            break;
    }
    return 0;
}

// "Description\0pattern\0...\0\0": each description names its pattern, as the Qt view does.
std::wstring FilterString(const std::vector<FileFilter>& filters) {
    std::wstring out;
    for (const FileFilter& f : filters) {
        std::string desc = f.description;
        // With description "Images" and pattern "*.bin" the entry becomes "Images (*.bin)"; a
        // description that already holds "(*.bin)" is kept as it is, so the pattern is not shown
        // twice.
        if (desc.find("(" + f.pattern + ")") == std::string::npos) {
            desc += " (" + f.pattern + ")";
        }
        out += Widen(desc);
        // The null is appended as a character of its own, because the string must carry embedded
        // nulls between its entries.
        out += L'\0';
        out += Widen(f.pattern);
        out += L'\0';
    }
    // This null follows the one that closed the last pattern and so ends the list. With no filters
    // it pairs with the string's own terminator, which still gives a properly ended, empty list.
    out += L'\0';
    return out;
}

// The About box: OK or Escape ends it.
INT_PTR CALLBACK AboutProc(HWND window, UINT message, WPARAM wp, LPARAM) {
    if (message == WM_INITDIALOG) {
        FitDialog(window, AboutDialogTemplate());
        return TRUE;
    }
    if (message == WM_COMMAND && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) {
        ::EndDialog(window, LOWORD(wp));
        return TRUE;
    }
    return FALSE;
}

// The COM port settings: the logic's own dialog class over the controls.
struct ComSettings {
    // An object of this type lives on the stack of RunComSettings, and its address travels to the
    // dialog procedure as the creation parameter. That holds because the dialog is modal: it has
    // ended before the object goes.
    CCOMSettingsDlg settings;
    DialogControls controls;
    PortAutoComplete completion;
};

INT_PTR CALLBACK ComSettingsProc(HWND window, UINT message, WPARAM wp, LPARAM lp) {
    if (message == WM_INITDIALOG) {
        ::SetWindowLongPtrW(window, DWLP_USER, lp);
        auto* s = reinterpret_cast<ComSettings*>(lp);
        FitDialog(window, ComSettingsTemplate());
        // The controls are bound to the window first, since OnInitDialog is handed them to work
        // with.
        s->controls.Attach(window);
        s->settings.OnInitDialog(s->controls);
        // The result is not needed: without suggestions the box still takes a typed name.
        s->completion.Attach(::GetDlgItem(window, IDC_COM_USER_NAME),
                             CCOMSettingsDlg::OfferedPortNames());
        return TRUE;
    }
    // Messages such as WM_SETFONT arrive before WM_INITDIALOG has stored the pointer. It reads as
    // null then, which is why it is tested before use.
    auto* s = reinterpret_cast<ComSettings*>(::GetWindowLongPtrW(window, DWLP_USER));
    if (message == WM_COMMAND && s != nullptr) {
        if (LOWORD(wp) == IDOK) {
            // OnOK gets the controls while the window still exists; RunComSettings picks up the
            // chosen port from the settings object after the dialog has ended.
            s->settings.OnOK(s->controls);
            ::EndDialog(window, IDOK);
            return TRUE;
        }
        if (LOWORD(wp) == IDCANCEL) {
            ::EndDialog(window, IDCANCEL);
            return TRUE;
        }
    }
    return FALSE;
}

}  // namespace

// The template is built once and kept as a member, because Run hands the system a pointer to its
// data. It is made from the layout that OnInitDialog later uses again to fit the window.
CWinUpdaterView::CWinUpdaterView(HINSTANCE instance, MainLayout layout)
    : instance_(instance),
      layout_(layout),
      template_(BuildDialogTemplate(MainDialogTemplate(layout))) {
    dlg_ = std::make_unique<COrvelUpdaterDlg>(*this);
    // A manual-reset event, unset at first. It stays set after a wait, so WaitForBackgroundJob and
    // the job's own closing call can both wait on it; StartBackgroundJob clears it before the next
    // job.
    job_done_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto& d = *dlg_;
    // The handlers capture the logic object by reference. This holds because dlg_ keeps the same
    // object until the destructor.
    commands_ = {
        {IDC_COMM_SETTINGS, [&d] { d.OnCommunicationSettings(); }},
        {IDC_LIST_FILES, [&d] { d.OnListFiles(); }},
        {IDC_IMPORT_FILE, [&d] { d.OnImportFile(); }},
        {IDC_BROWSE_IMPORT, [&d] { d.OnSetImportPath(); }},
        {IDC_WRITE_SOFTWARE, [&d] { d.OnWriteSoftware(); }},
        {IDC_BROWSE_SOFTWARE, [&d] { d.OnBrowseSoftware(); }},
        {IDC_BROWSE_FIRMWARE, [&d] { d.OnBrowseFirmware(); }},
        {IDC_WRITE_FIRMWARE, [&d] { d.OnWriteFirmware(); }},
        {IDC_READ, [&d] { d.OnReadVersions(); }},
        {IDC_OUT_STATION, [&d] { d.SelectOutStation(); }},
        {IDC_BASE_STATION, [&d] { d.SelectBaseStation(); }},
    };
}

CWinUpdaterView::~CWinUpdaterView() {
    // The worker posts to this object: it must end while the object is whole.
    dlg_->OnDestroy();
    // After a normal close EndWindow has already joined the thread and this returns at once. It
    // matters when the window ended by another way, such as EndDialog: destroying a thread object
    // that is still joinable would terminate the program.
    WaitForBackgroundJob();
    // The logic was given this view when it was built, so it is destroyed while the view's members
    // still exist.
    dlg_.reset();
    if (job_done_ != nullptr) {
        ::CloseHandle(job_done_);
    }
}

INT_PTR CWinUpdaterView::Run() {
    // The view's own address is the creation parameter, which DialogProc receives with
    // WM_INITDIALOG and stores for later messages.
    return ::DialogBoxIndirectParamW(instance_, reinterpret_cast<LPCDLGTEMPLATEW>(template_.data()),
                                     nullptr, &CWinUpdaterView::DialogProc,
                                     reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CWinUpdaterView::DialogProc(HWND window, UINT message, WPARAM wp, LPARAM lp) {
    if (message == WM_INITDIALOG) {
        ::SetWindowLongPtrW(window, DWLP_USER, lp);
        reinterpret_cast<CWinUpdaterView*>(lp)->OnInitDialog(window);
        return FALSE;  // the focus is placed
    }
    // Until WM_INITDIALOG has stored the view this is null, and the message is left to the default
    // dialog handling.
    auto* view = reinterpret_cast<CWinUpdaterView*>(::GetWindowLongPtrW(window, DWLP_USER));
    return view != nullptr ? view->Handle(message, wp, lp) : FALSE;
}

// Attaching the controls comes before anything that lets calls in, because the window operations
// find the window through controls_.
void CWinUpdaterView::OnInitDialog(HWND window) {
    FitDialog(window, MainDialogTemplate(layout_));
    controls_.Attach(window);
    {
        // Calls queued before the window existed have no message behind them, so each gets one
        // now: three waiting calls make three messages. One lock covers setting window_ and the
        // loop. A call from another thread is therefore either counted here or posts its own
        // message, never both and never neither.
        std::lock_guard lock(posted_mutex_);
        window_ = window;
        for (std::size_t i = 0; i < posted_.size(); ++i) {
            ::PostMessageW(window_, WM_APP_POSTED, 0, 0);
        }
    }
    // A dialog has no taskbar button of its own unless it asks for one.
    ::SetWindowLongPtrW(window, GWL_EXSTYLE,
                        ::GetWindowLongPtrW(window, GWL_EXSTYLE) | WS_EX_APPWINDOW);
    dlg_->OnInitDialog();
    // The first step is choosing the port. The first tab stop would be the read-only Firmware
    // File box, whose blinking caret would wake an idle window twice a second.
    ::SendMessageW(window, WM_NEXTDLGCTL,
                   reinterpret_cast<WPARAM>(::GetDlgItem(window, IDC_COMM_SETTINGS)), TRUE);
}

// TRUE tells the dialog manager that the message is dealt with; FALSE leaves it to the default
// handling.
INT_PTR CWinUpdaterView::Handle(UINT message, WPARAM wp, LPARAM lp) {
    switch (message) {
        case WM_COMMAND:
            OnCommand(LOWORD(wp), HIWORD(wp));
            return TRUE;
        case WM_SYSCOMMAND:
            // The system uses the low four bits of this value for itself, so they are masked off
            // before comparing: 0xF063 becomes 0xF060. IDM_ABOUTBOX can match only if its own low
            // four bits are zero.
            if ((wp & 0xFFF0) == IDM_ABOUTBOX) {
                dlg_->OnSysCommand(IDM_ABOUTBOX);
                return TRUE;
            }
            return FALSE;
        case WM_CLOSE:
            OnCloseRequest(IDCANCEL);
            return TRUE;
        case WM_TIMER:
            dlg_->OnTimer(static_cast<int>(wp));
            return TRUE;
        case WM_APP_POSTED:
            RunPosted();
            return TRUE;
        // lParam points to a function object owned by the sending thread. It stays valid here
        // because that thread is held in SendMessageW until this case returns.
        case WM_APP_SENT:
            (*reinterpret_cast<const std::function<void()>*>(lp))();
            return TRUE;
        case WM_DESTROY: {
            // The lock keeps a posting thread from using the handle while it is being cleared.
            // From here on PostToWindowThread still queues calls but sends no message for them.
            std::lock_guard lock(posted_mutex_);
            window_ = nullptr;
            posted_.clear();  // calls still queued when the window goes are dropped
            return FALSE;
        }
        default:
            return FALSE;
    }
}

void CWinUpdaterView::OnCommand(int id, int code) {
    if (id == IDOK || id == IDCANCEL) {
        // Enter away from a push button, or Escape.
        OnCloseRequest(id);
        return;
    }
    // The list box is handled apart, because its notification codes have meanings of their own and
    // must not reach the click test below.
    if (id == IDC_IMPORT_LIST) {
        if (code == LBN_SELCHANGE) {
            dlg_->OnImportSelChange();
        }
        return;
    }
    // Edit boxes and other controls report through WM_COMMAND too, for example on a text change.
    // Such codes stop here, and a click on an id that is not in the map does nothing.
    if (code != BN_CLICKED) {
        return;
    }
    const auto it = commands_.find(id);
    if (it != commands_.end()) {
        it->second();
    }
}

// Once EndWindow has begun, closing_ is tested first, so a further request neither asks the logic
// again nor ends the window a second time.
void CWinUpdaterView::OnCloseRequest(int result) {
    // During a transfer the logic asks first, and keeps the window when the answer is no.
    if (closing_ || !dlg_->OnCloseRequest()) {
        return;
    }
    // Enter takes the controls' contents into the logic before closing. Escape and the title bar
    // arrive as IDCANCEL and skip this. It has to happen before EndWindow, which shuts the logic
    // down.
    if (result == IDOK) {
        dlg_->DataExchangeFromControls();
    }
    EndWindow(result);
}

// The window is hidden at once, so the wait for the job does not show as a frozen window. It must
// still exist during that wait, because the calls the job sends are addressed to it; EndDialog
// therefore comes last.
void CWinUpdaterView::EndWindow(int result) {
    closing_ = true;
    ::ShowWindow(controls_.dialog(), SW_HIDE);
    dlg_->OnDestroy();
    WaitForBackgroundJob();
    ::EndDialog(controls_.dialog(), result);
}

void CWinUpdaterView::RunPosted() {
    // One call a message, the oldest first: a call that opens a message box lets the calls
    // behind it run in the box's own loop, still in their order.
    std::function<void()> call;
    {
        std::lock_guard lock(posted_mutex_);
        if (posted_.empty()) {
            return;
        }
        // The call is moved out and the lock released before it runs. A call may post another one,
        // and PostToWindowThread would then wait forever for a mutex its own thread already holds.
        call = std::move(posted_.front());
        posted_.pop_front();
    }
    call();
}

// Returns without waiting for the call to run. The call is queued before its message is posted, so
// RunPosted finds it; without a window it waits in the queue for OnInitDialog.
void CWinUpdaterView::PostToWindowThread(std::function<void()> call) {
    std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(call));
    if (window_ != nullptr) {
        ::PostMessageW(window_, WM_APP_POSTED, 0, 0);
    }
}

// SendMessageW comes back after the call has run, which is why passing the address of the caller's
// object is enough. When the window's thread is itself waiting for the job, WaitForBackgroundJob
// lets the call through.
void CWinUpdaterView::SendToWindowThread(const std::function<void()>& call) {
    ::SendMessageW(controls_.dialog(), WM_APP_SENT, 0, reinterpret_cast<LPARAM>(&call));
}

void CWinUpdaterView::StartBackgroundJob(std::function<void(IFrontEnd&)> job) {
    // One job runs at a time: an earlier one is told to stop and joined first. The stop flag and
    // the event are reset after that, or the old job could miss its stop request and its final
    // signal could be taken for the new job's.
    WaitForBackgroundJob();
    job_stop_ = false;
    ::ResetEvent(job_done_);
    // The number tells a late closing call which job it belongs to. If job 1 has posted its
    // closing call and job 2 starts before that call runs, the call finds 1 against 2 and leaves
    // the new thread alone; otherwise the window would block until job 2 ended.
    const unsigned generation = ++job_generation_;
    job_thread_ = std::thread([this, generation, job = std::move(job)] {
        {
            // The inner block destroys the front end before the closing call is posted and the
            // event set, so nothing of it is still in use when the waiting thread goes on.
            ThreadFrontEnd fe(
                *dlg_, job_stop_,
                [this](std::function<void()> f) { PostToWindowThread(std::move(f)); },
                [this](const std::function<void()>& f) { SendToWindowThread(f); });
            job(fe);
        }
        // The last word: back on the window's thread the job is joined, unless it was
        // joined already and another has started since.
        PostToWindowThread([this, generation] {
            // The event is set after this call is posted, so the call can run first; the wait
            // covers that gap. A thread that WaitForBackgroundJob has already joined is not
            // joinable and is skipped.
            if (generation == job_generation_ && job_thread_.joinable() &&
                ::WaitForSingleObject(job_done_, INFINITE) == WAIT_OBJECT_0) {
                job_thread_.join();
            }
        });
        ::SetEvent(job_done_);
    });
}

void CWinUpdaterView::WaitForBackgroundJob() {
    // With no job, or one already joined, there is nothing to do, so the callers need not check
    // first.
    if (!job_thread_.joinable()) {
        return;
    }
    // The flag is a request. The wait below has no time limit and lasts until the job has noticed
    // the flag and returned.
    job_stop_ = true;
    // The job may be sending a call to this thread: take sent messages while waiting.
    while (::MsgWaitForMultipleObjects(1, &job_done_, FALSE, INFINITE, QS_SENDMESSAGE) ==
           WAIT_OBJECT_0 + 1) {
        // The peek is made for its side effect: it runs the calls other threads have sent. Posted
        // messages stay in the queue, so no click or timer is handled in the middle of the wait.
        MSG msg;
        ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
    // Setting the event is the thread's last act, so this join is short.
    job_thread_.join();
}

HWND CWinUpdaterView::Owner() const {
    return controls_.dialog();
}

int CWinUpdaterView::MessageBox(const std::string& text, const std::string& caption,
                                MsgButtons buttons, MsgIcon icon) {
    const std::string title = caption.empty() ? StringResource(IDS_PRODUCT_NAME) : caption;
    const UINT type = (buttons == MsgButtons::YesNo ? MB_YESNO : MB_OK) | IconFlag(icon);
    const int r = ::MessageBoxW(Owner(), Widen(text).c_str(), Widen(title).c_str(), type);
    // Yes and No are passed on as they are. Anything else becomes IDOK, including the 0 of a box
    // that could not be shown.
    if (r == IDYES || r == IDNO) {
        return r;
    }
    return IDOK;
}

std::optional<std::string> CWinUpdaterView::OpenFileDialog(const std::vector<FileFilter>& filters) {
    // The structure below holds bare pointers, so the filter and the path buffer must stay alive
    // until the dialog returns.
    const std::wstring filter = FilterString(filters);
    std::wstring path(kPathCapacity, L'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = Owner();
    ofn.lpstrFilter = filter.c_str();
    // Filters are counted from 1, so this selects the first.
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = path.data();
    ofn.nMaxFile = kPathCapacity;
    // The dialog leaves the current folder where the file was picked, as the platform's
    // programs always have: a transfer list's relative names are found from there.
    ofn.Flags =
        OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_ENABLESIZING;
    // Zero means that the operator cancelled or that the dialog failed; the caller gets an empty
    // result for both.
    if (!::GetOpenFileNameW(&ofn)) {
        return std::nullopt;
    }
    // Reading through c_str() stops at the first null, so the unused rest of the 32768 characters
    // is left out.
    return Narrow(path.c_str());
}

std::optional<std::string> CWinUpdaterView::SaveFileDialog(const std::string& proposed_name) {
    std::wstring path(kPathCapacity, L'\0');
    const std::wstring proposed = Widen(proposed_name);
    // At most 32767 characters are copied, which leaves at least one null at the end of the
    // zero-filled buffer whatever the length of the proposed name.
    std::copy_n(proposed.begin(), std::min<std::size_t>(proposed.size(), kPathCapacity - 1),
                path.begin());
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = Owner();
    ofn.lpstrFile = path.data();
    ofn.nMaxFile = kPathCapacity;
    // The dialog itself asks before an existing file is replaced.
    ofn.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY |
                OFN_NOREADONLYRETURN | OFN_ENABLESIZING;
    if (!::GetSaveFileNameW(&ofn)) {
        return std::nullopt;
    }
    return Narrow(path.c_str());
}

void CWinUpdaterView::AppendAboutMenuItem(const std::string& text, int command_id) {
    // FALSE asks for this window's own copy of the system menu, which may be changed. The added
    // item comes back as WM_SYSCOMMAND, where Handle looks for IDM_ABOUTBOX.
    HMENU menu = ::GetSystemMenu(Owner(), FALSE);
    if (menu == nullptr) {
        return;
    }
    ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(command_id), Widen(text).c_str());
}

void CWinUpdaterView::SetWindowIcon() {
    // LR_SHARED leaves the icon in the system's ownership, so nothing here destroys it. The two
    // sizes are loaded separately rather than one being scaled.
    const auto load = [this](int metric_x, int metric_y) {
        return reinterpret_cast<LPARAM>(::LoadImageW(instance_, MAKEINTRESOURCEW(IDR_MAINFRAME),
                                                     IMAGE_ICON, ::GetSystemMetrics(metric_x),
                                                     ::GetSystemMetrics(metric_y), LR_SHARED));
    };
    ::SendMessageW(Owner(), WM_SETICON, ICON_BIG, load(SM_CXICON, SM_CYICON));
    ::SendMessageW(Owner(), WM_SETICON, ICON_SMALL, load(SM_CXSMICON, SM_CYSMICON));
}

// NO_ID stands for the whole window. UpdateWindow paints at once instead of when the message queue
// runs empty, so the change shows even while a handler is still busy.
void CWinUpdaterView::RepaintControl(int id) {
    HWND w = id == NO_ID ? Owner() : controls_.Control(id);
    if (w != nullptr && ::IsWindowVisible(w)) {
        ::InvalidateRect(w, nullptr, TRUE);
        ::UpdateWindow(w);
    }
}

// The id returns as the wParam of WM_TIMER and goes on to the logic's OnTimer. Starting an id that
// is already running replaces its period.
void CWinUpdaterView::StartTimer(int id, int period_ms) {
    ::SetTimer(Owner(), static_cast<UINT_PTR>(id), static_cast<UINT>(period_ms), nullptr);
}

bool CWinUpdaterView::OpenDocument(const std::string& path) {
    const auto r = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(Owner(), L"open", Widen(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // The returned value is not a real handle: above 32 means success, and lower values are error
    // codes, such as 2 for a file not found.
    return r > 32;
}

std::string CWinUpdaterView::ProgramPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            return {};
        }
        // A result equal to the buffer size means the path was cut off. A path of 300 characters
        // fills the first 260, so the buffer doubles to 520 and the next call returns 300.
        if (n < path.size()) {
            path.resize(n);
            return Narrow(path);
        }
        path.resize(path.size() * 2);
    }
}

// Ends the dialog directly, without the question of OnCloseRequest or the wait of EndWindow; a job
// still running is then waited for in the destructor.
void CWinUpdaterView::EndDialog(int result) {
    ::EndDialog(Owner(), result);
}

void CWinUpdaterView::RunAboutBox() {
    const std::vector<DWORD> t = BuildDialogTemplate(AboutDialogTemplate());
    ::DialogBoxIndirectParamW(instance_, reinterpret_cast<LPCDLGTEMPLATEW>(t.data()), Owner(),
                              &AboutProc, 0);
}

int CWinUpdaterView::RunComSettings(std::string* port) {
    const std::vector<DWORD> t = BuildDialogTemplate(ComSettingsTemplate());
    ComSettings s;
    s.settings.m_strPort = *port;
    const INT_PTR r =
        ::DialogBoxIndirectParamW(instance_, reinterpret_cast<LPCDLGTEMPLATEW>(t.data()), Owner(),
                                  &ComSettingsProc, reinterpret_cast<LPARAM>(&s));
    // Cancelling and failing to create the dialog (-1) both count as a cancel, and the caller's
    // port is left unchanged.
    if (r != IDOK) {
        return IDCANCEL;
    }
    *port = s.settings.m_strPort;
    return IDOK;
}

// PBM_SETRANGE32 takes full 32-bit limits, where the older PBM_SETRANGE would cut them to 16 bits.
void CWinUpdaterView::ProgressSetRange(std::int32_t lower, std::int32_t upper) {
    ::SendDlgItemMessageW(Owner(), IDC_PROGRESS, PBM_SETRANGE32, static_cast<WPARAM>(lower),
                          static_cast<LPARAM>(upper));
}

void CWinUpdaterView::ProgressSetPos(std::int32_t pos) {
    ::SendDlgItemMessageW(Owner(), IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(pos), 0);
}

void CWinUpdaterView::ProgressSetStep(std::int32_t step) {
    ::SendDlgItemMessageW(Owner(), IDC_PROGRESS, PBM_SETSTEP, static_cast<WPARAM>(step), 0);
}

void CWinUpdaterView::ProgressStepIt() {
    ::SendDlgItemMessageW(Owner(), IDC_PROGRESS, PBM_STEPIT, 0, 0);
}

void CWinUpdaterView::ListReset() {
    ::SendDlgItemMessageW(Owner(), IDC_IMPORT_LIST, LB_RESETCONTENT, 0, 0);
}

void CWinUpdaterView::ListAdd(const std::string& text) {
    const std::wstring wide = Widen(text);
    ::SendDlgItemMessageW(Owner(), IDC_IMPORT_LIST, LB_ADDSTRING, 0,
                          reinterpret_cast<LPARAM>(wide.c_str()));
}

int CWinUpdaterView::ListCurSel() {
    const LRESULT r = ::SendDlgItemMessageW(Owner(), IDC_IMPORT_LIST, LB_GETCURSEL, 0, 0);
    return r == LB_ERR ? -1 : static_cast<int>(r);
}

std::string CWinUpdaterView::ListText(int index) {
    const LRESULT length = ::SendDlgItemMessageW(Owner(), IDC_IMPORT_LIST, LB_GETTEXTLEN,
                                                 static_cast<WPARAM>(index), 0);
    // An index outside the list, including the -1 ListCurSel gives for no selection, yields an
    // empty text.
    if (length == LB_ERR) {
        return {};
    }
    // The reported length leaves out the terminating null that LB_GETTEXT writes, so three
    // characters need a buffer of four, which is then trimmed back to three.
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    ::SendDlgItemMessageW(Owner(), IDC_IMPORT_LIST, LB_GETTEXT, static_cast<WPARAM>(index),
                          reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(length));
    return Narrow(text);
}

// Handles what is waiting and returns without blocking. Handlers and posted calls can therefore
// run in the middle of the caller's work, which must allow for that.
void CWinUpdaterView::PumpMessages() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            ::PostQuitMessage(static_cast<int>(msg.wParam));  // for the loop that owns it
            return;
        }
        // IsDialogMessageW deals with Tab, Enter and the arrow keys as the modal loop would; what
        // it has handled must not be dispatched again.
        if (!::IsDialogMessageW(Owner(), &msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
}

void CWinUpdaterView::SleepMs(int ms) {
    ::Sleep(static_cast<DWORD>(ms));
}

}  // namespace orvel::ui::win
