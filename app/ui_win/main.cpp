// OrvelUpdater.exe: the window program for Windows. The options are those of the Linux
// program; --help and a mistake are answered on the console it was started from.

// windows.h first: the other system headers build on it.
// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include <memory>
#include <string>
#include <vector>

#include "platform/win32_text.h"
#include "trace/wire_trace.h"
#include "ui/launch_options.h"
#include "ui/orvel_updater_dlg.h"
#include "ui/remembered.h"
#include "ui_win/main_window.h"

namespace {

using orvel::ui::win::WithCrLf;

// Writes text to the standard handle `which`: redirected, or the console of the program that
// started this one. A program started from the desktop has neither; a box shows the text.
void Tell(DWORD which, const std::string& text) {
    HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
            h = ::CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
        }
    }
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        ::MessageBoxW(nullptr, WithCrLf(text).c_str(), L"OrvelUpdater",
                      which == STD_ERROR_HANDLE ? MB_ICONEXCLAMATION : MB_ICONINFORMATION);
        return;
    }
    DWORD mode = 0;
    if (::GetConsoleMode(h, &mode)) {
        const std::wstring wide = WithCrLf(text);
        DWORD written = 0;
        ::WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    // A pipe or a file takes the UTF-8 bytes, with the platform's line ends.
    const std::string bytes = ::serial::win32::Narrow(WithCrLf(text));
    DWORD written = 0;
    ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::vector<std::string> Arguments() {
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; argv != nullptr && i < argc; ++i) {
        args.push_back(::serial::win32::Narrow(argv[i]));
    }
    ::LocalFree(argv);
    return args;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    using namespace orvel::ui;
    const std::vector<std::string> args = Arguments();
    const LaunchOptions options = ParseLaunchOptions(args);
    if (!options.others.empty() && !options.help && !options.version) {
        Tell(STD_ERROR_HANDLE, UnknownArgumentText(args[options.others.front()]));
        return 2;
    }
    if (options.help || options.version) {
        Tell(STD_OUTPUT_HANDLE, options.help ? LaunchHelpText() : LaunchVersionText());
        return 0;
    }
    // The trace runs for the life of the window.
    const serial::wire_trace::Recording trace(options.trace,
                                              [](const serial::wire_trace::StopReport& r) {
                                                  const std::string text = TraceStopText(r);
                                                  if (!text.empty()) {
                                                      Tell(STD_ERROR_HANDLE, text);
                                                  }
                                              });

    const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX),
                                        ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);
    // The shell's calls (the guide, auto-complete) want a single-threaded apartment.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int status = 0;
    {
        // Declared first, so that it outlives the window that keeps its port and folder in it.
        const std::unique_ptr<IRememberedStore> remembered = UserRememberedStore();
        win::CWinUpdaterView view(instance, LayoutFor(options));
        ApplyLaunchOptions(options, view.logic());
        view.logic().SetRememberedStore(remembered.get());
        if (view.Run() == -1) {
            Tell(STD_ERROR_HANDLE, "OrvelUpdater: the window could not be made: " +
                                       ::serial::win32::SystemMessage(::GetLastError()) + "\n");
            status = 1;
        }
        // Leaving the scope closes the direct port with the window.
    }
    if (SUCCEEDED(com)) {
        ::CoUninitialize();
    }
    return status;
}
