// wine_run.h: runs the Windows build's programs under Wine from the Linux suite, with Wine's
// COM ports pointed at this machine's pseudo-terminals.
//
// ORVEL_WINDOWS_BUILD names the cross-built tree (scripts/build-windows.sh sets it, with
// ORVEL_WINEPREFIX, the Wine prefix; by default WINDOWS_BUILD/wine-prefix). Without it every
// test here skips, so the plain Linux suite needs no Wine.
//
// A COM port under Wine is the link $WINEPREFIX/dosdevices/comN -> device, which Wine follows
// at each open: pointing it at a fresh pseudo-terminal takes effect for the next program at
// once, with the same Wine server. Wine's device manager rewrites these links only when a
// session starts (from HKLM\Software\Wine\Ports first, then from the /dev/ttyS* it finds), so
// the registry is left alone and a session is started before the first link is written.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace winetest {

// Empty when ORVEL_WINDOWS_BUILD is not set; the tests skip then.
const std::string& WindowsBuild();
inline constexpr const char* kSkipReason =
    "ORVEL_WINDOWS_BUILD is not set: no Windows build to run under Wine "
    "(scripts/build-windows.sh WIN_DIR --test LINUX_DIR runs these tests)";

// The X display the window's scenarios run on (ORVEL_WINE_DISPLAY, which
// scripts/build-windows.sh --test sets to a virtual X server it starts); empty: they skip.
const std::string& WineDisplay();
inline constexpr const char* kNoDisplayReason =
    "ORVEL_WINE_DISPLAY is not set: no X display for the window under Wine "
    "(scripts/build-windows.sh WIN_DIR --test LINUX_DIR starts one)";

// A program of the Windows build, by its path inside the tree ("cli/orvel-cli.exe").
std::string WindowsProgram(const std::string& relative);
// The Windows form of an absolute Unix path: Wine shows the root folder as drive Z:.
std::string WindowsPath(const std::string& unix_path);

// COMn leads to device for every Wine program started while this lives; nothing afterwards.
class ComPort {
  public:
    ComPort(int number, const std::string& device);
    ~ComPort();
    ComPort(const ComPort&) = delete;
    ComPort& operator=(const ComPort&) = delete;

    const std::string& name() const { return name_; }

  private:
    std::string link_;
    std::string name_;
};
// Makes sure COMn leads nowhere.
void UnmapComPort(int number);

// Starts a program of the Windows build (a path from WindowsProgram) under Wine in cwd.
std::unique_ptr<testing_support::ChildProcess> StartWine(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const std::string& cwd = "");
// A program of the Windows build (a path from WindowsProgram) with args, run to its end, its
// output with Unix line ends.
testing_support::RunResult RunWindowsProgram(const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::string& cwd = "");
// orvel-cli.exe with args, run to its end. Standard output and error as the program wrote
// them, but for line ends: the C runtime writes "\r\n" for "\n" in text mode, and the texts
// compared here are the Linux program's.
testing_support::RunResult RunCliExe(const std::vector<std::string>& args,
                                     const std::string& cwd = "");

}  // namespace winetest
