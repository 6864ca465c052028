// orvel-ui-driver.exe: drives OrvelUpdater.exe from outside, as a technician's clicks would,
// for the scenarios under Wine: it finds the program's windows, clicks buttons, picks list
// entries, fills in the file dialogs and answers message boxes with window messages, and
// reads back what the window shows.
//
//   orvel-ui-driver STEP [ARG...] [-- STEP [ARG...]]...
//
// Steps (times in milliseconds; every wait fails after its time):
//   main MS                    wait until the main window is up and visible
//   box MS                     wait for a message box; prints its caption, then its text
//   answer BUTTON MS           wait for a message box and press BUTTON (ok, yes, no)
//   click ID                   press the main window's button ID (posted: returns at once)
//   text ID                    prints the text of control ID
//   settext ID TEXT            sets the text of control ID
//   wait-text ID TEXT MS       wait until control ID's text contains TEXT
//   enabled ID                 prints 1 or 0
//   wait-enabled ID 0|1 MS     wait until control ID is (1) or is not (0) enabled
//   checked ID                 prints 1 or 0
//   focused                    prints the id of the main window's control that has the focus
//   items ID                   prints the entries of list box ID, one a line
//   wait-items ID MS           wait until list box ID has entries
//   select ID INDEX            selects entry INDEX of list box ID, telling the window
//   file PATH MS               wait for an open or save dialog, enter PATH and press its OK
//   dialog TITLE MS            wait for a dialog titled TITLE (COM port settings, About)
//   dialog-settext ID TEXT     sets a control's text in that dialog
//   dialog-click ID            presses a button in that dialog
//   close                      asks the main window to close, as its title bar's X does
//   gone MS                    wait until the main window has gone
// A message box's text keeps its line ends as "\n"; output is UTF-8.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32_text.h"

namespace {

using ::serial::win32::Narrow;
using ::serial::win32::Widen;

constexpr wchar_t kTitle[] = L"TQR/VLX File Transfer Utility";
constexpr int kProgressId = 1019;
constexpr int kFileNameCombo = 1148;  // the file dialogs' name box (cmb13)
constexpr int kFileNameEdit = 1152;   // its older form (edt1)

HWND g_dialog = nullptr;  // the last dialog found by "dialog"

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "orvel-ui-driver: %s\n", why.c_str());
    std::exit(1);
}

std::string ClassOf(HWND w) {
    wchar_t name[64] = {};
    ::GetClassNameW(w, name, 64);
    return Narrow(name);
}

std::string TextOf(HWND w) {
    // Sent with a limit: a window busy in a transfer still answers text requests from its
    // message loop, but a hung one must not hang the driver.
    DWORD_PTR length = 0;
    if (!::SendMessageTimeoutW(w, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) {
        Fail("window does not answer");
    }
    std::wstring text(length + 1, L'\0');
    DWORD_PTR got = 0;
    ::SendMessageTimeoutW(w, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()),
                          SMTO_ABORTIFHUNG, 5000, &got);
    text.resize(got);
    std::string out;
    for (char c : Narrow(text)) {
        if (c != '\r') {
            out += c;
        }
    }
    return out;
}

// Polls `found` every 20 ms until it returns a window or ms have passed.
template <typename F>
HWND WaitFor(int ms, F found, const std::string& what) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (HWND w = found()) {
            return w;
        }
        if (std::chrono::steady_clock::now() > end) {
            Fail("no " + what + " within " + std::to_string(ms) + " ms");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct Search {
    bool (*match)(HWND);
    HWND found = nullptr;
};

HWND FindTopLevel(bool (*match)(HWND)) {
    Search s{match};
    ::EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            if (::IsWindowVisible(w) && ClassOf(w) == "#32770" && s->match(w)) {
                s->found = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
}

bool IsMain(HWND w) {
    wchar_t title[128] = {};
    ::GetWindowTextW(w, title, 128);
    return std::wstring(title) == kTitle && ::GetDlgItem(w, kProgressId) != nullptr;
}

HWND MainWindow() {
    HWND w = FindTopLevel(&IsMain);
    if (w == nullptr) {
        Fail("the main window is not up");
    }
    return w;
}

bool IsFileDialog(HWND w) {
    return ::GetDlgItem(w, kFileNameCombo) != nullptr || ::GetDlgItem(w, kFileNameEdit) != nullptr;
}

// A message box: a dialog with the box's text control (0xFFFF) and none of the window's own
// or the file dialogs' controls.
HWND MessageText(HWND box) {
    HWND found = nullptr;
    for (HWND c = ::GetWindow(box, GW_CHILD); c != nullptr; c = ::GetWindow(c, GW_HWNDNEXT)) {
        const int id = ::GetDlgCtrlID(c) & 0xFFFF;
        if (id == 0xFFFF && ClassOf(c) == "Static" && ::GetWindowTextLengthW(c) > 0) {
            found = c;
        }
    }
    return found;
}

bool IsMessageBox(HWND w) {
    return !IsMain(w) && !IsFileDialog(w) && ::GetDlgItem(w, 128) == nullptr &&
           ::GetDlgItem(w, 1035) == nullptr && MessageText(w) != nullptr;
}

HWND Control(HWND parent, const std::string& id) {
    HWND c = ::GetDlgItem(parent, std::atoi(id.c_str()));
    if (c == nullptr) {
        Fail("no control " + id);
    }
    return c;
}

// Presses a button the way a click does, without waiting for what the click starts.
void Press(HWND button) {
    ::PostMessageW(button, BM_CLICK, 0, 0);
}

int ButtonId(const std::string& name) {
    if (name == "ok") {
        return IDOK;
    }
    if (name == "yes") {
        return IDYES;
    }
    if (name == "no") {
        return IDNO;
    }
    if (name == "cancel") {
        return IDCANCEL;
    }
    Fail("unknown button " + name);
}

// Runs one step; args[0] is its name. Returns how many arguments it took.
void Step(const std::vector<std::string>& a) {
    const auto need = [&](std::size_t n) {
        if (a.size() != n + 1) {
            Fail(a[0] + " takes " + std::to_string(n) + " arguments");
        }
    };
    const std::string& s = a[0];
    if (s == "main") {
        need(1);
        WaitFor(
            std::stoi(a[1]), [] { return FindTopLevel(&IsMain); }, "main window");
    } else if (s == "box") {
        need(1);
        HWND box = WaitFor(
            std::stoi(a[1]), [] { return FindTopLevel(&IsMessageBox); }, "message box");
        std::printf("%s\n%s\n", TextOf(box).c_str(), TextOf(MessageText(box)).c_str());
    } else if (s == "answer") {
        need(2);
        HWND box = WaitFor(
            std::stoi(a[2]), [] { return FindTopLevel(&IsMessageBox); }, "message box");
        HWND button = ::GetDlgItem(box, ButtonId(a[1]));
        if (button == nullptr) {
            Fail("the message box has no " + a[1] + " button: " + TextOf(MessageText(box)));
        }
        Press(button);
        // Returns once the box has gone, so that the next step sees what follows it.
        WaitFor(
            5000, [box]() -> HWND { return ::IsWindow(box) ? nullptr : box; },
            "end of the message box");
    } else if (s == "click") {
        need(1);
        Press(Control(MainWindow(), a[1]));
    } else if (s == "text") {
        need(1);
        std::printf("%s\n", TextOf(Control(MainWindow(), a[1])).c_str());
    } else if (s == "settext") {
        need(2);
        const std::wstring text = Widen(a[2]);
        ::SendMessageW(Control(MainWindow(), a[1]), WM_SETTEXT, 0,
                       reinterpret_cast<LPARAM>(text.c_str()));
    } else if (s == "wait-text") {
        need(3);
        HWND c = Control(MainWindow(), a[1]);
        const std::string want = a[2];
        WaitFor(
            std::stoi(a[3]),
            [c, want]() -> HWND { return TextOf(c).find(want) != std::string::npos ? c : nullptr; },
            "text '" + want + "' in control " + a[1]);
    } else if (s == "enabled" || s == "checked") {
        need(1);
        HWND c = Control(MainWindow(), a[1]);
        const bool on = s == "enabled" ? ::IsWindowEnabled(c) != FALSE
                                       : ::SendMessageW(c, BM_GETCHECK, 0, 0) == BST_CHECKED;
        std::printf("%d\n", on ? 1 : 0);
    } else if (s == "focused") {
        need(0);
        HWND main = MainWindow();
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        if (!::GetGUIThreadInfo(::GetWindowThreadProcessId(main, nullptr), &info)) {
            Fail("no thread information for the main window");
        }
        std::printf("%d\n", info.hwndFocus != nullptr ? ::GetDlgCtrlID(info.hwndFocus) : 0);
    } else if (s == "wait-enabled") {
        need(3);
        HWND c = Control(MainWindow(), a[1]);
        const bool want = a[2] == "1";
        WaitFor(
            std::stoi(a[3]),
            [c, want]() -> HWND { return (::IsWindowEnabled(c) != FALSE) == want ? c : nullptr; },
            "control " + a[1] + (want ? " enabled" : " disabled"));
    } else if (s == "items") {
        need(1);
        HWND list = Control(MainWindow(), a[1]);
        const LRESULT n = ::SendMessageW(list, LB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < n; ++i) {
            const LRESULT length = ::SendMessageW(list, LB_GETTEXTLEN, i, 0);
            std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
            ::SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text.data()));
            text.resize(static_cast<std::size_t>(length));
            std::printf("%s\n", Narrow(text).c_str());
        }
    } else if (s == "wait-items") {
        need(2);
        HWND list = Control(MainWindow(), a[1]);
        WaitFor(
            std::stoi(a[2]),
            [list]() -> HWND {
                return ::SendMessageW(list, LB_GETCOUNT, 0, 0) > 0 ? list : nullptr;
            },
            "entries in list " + a[1]);
    } else if (s == "select") {
        need(2);
        HWND main = MainWindow();
        HWND list = Control(main, a[1]);
        ::SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(std::stoi(a[2])), 0);
        // A selection made by message is not announced; a click's would be.
        ::PostMessageW(main, WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(list), LBN_SELCHANGE),
                       reinterpret_cast<LPARAM>(list));
    } else if (s == "file") {
        need(2);
        HWND dialog = WaitFor(
            std::stoi(a[2]), [] { return FindTopLevel(&IsFileDialog); }, "file dialog");
        HWND name = ::GetDlgItem(dialog, kFileNameCombo);
        if (name == nullptr) {
            name = ::GetDlgItem(dialog, kFileNameEdit);
        }
        const std::wstring path = Widen(a[1]);
        ::SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
        Press(::GetDlgItem(dialog, IDOK));
        WaitFor(
            5000, [dialog]() -> HWND { return ::IsWindow(dialog) ? nullptr : dialog; },
            "end of the file dialog");
    } else if (s == "dialog") {
        need(2);
        static std::wstring title;
        title = Widen(a[1]);
        g_dialog = WaitFor(
            std::stoi(a[2]),
            [] {
                return FindTopLevel([](HWND w) {
                    wchar_t t[128] = {};
                    ::GetWindowTextW(w, t, 128);
                    return title == t;
                });
            },
            "dialog " + a[1]);
    } else if (s == "dialog-settext" || s == "dialog-click") {
        need(s == "dialog-click" ? 1 : 2);
        if (g_dialog == nullptr) {
            Fail(s + " needs a dialog step first");
        }
        HWND c = Control(g_dialog, a[1]);
        if (s == "dialog-click") {
            Press(c);
        } else {
            const std::wstring text = Widen(a[2]);
            ::SendMessageW(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
        }
    } else if (s == "close") {
        need(0);
        ::PostMessageW(MainWindow(), WM_CLOSE, 0, 0);
    } else if (s == "gone") {
        need(1);
        WaitFor(
            std::stoi(a[1]),
            []() -> HWND {
                return FindTopLevel(&IsMain) == nullptr ? ::GetDesktopWindow() : nullptr;
            },
            "end of the main window");
    } else {
        Fail("unknown step " + s);
    }
    std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> step;
    for (int i = 1; i <= argc; ++i) {
        if (i == argc || std::wstring(argv[i]) == L"--") {
            if (!step.empty()) {
                Step(step);
            }
            step.clear();
        } else {
            step.push_back(Narrow(argv[i]));
        }
    }
    return 0;
}
