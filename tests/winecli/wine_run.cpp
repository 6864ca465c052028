#include "tests/winecli/wine_run.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace winetest {
namespace fs = std::filesystem;

namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

std::string Prefix() {
    return Env("ORVEL_WINEPREFIX");
}

// Runs `argv` in the prefix with its output thrown away, and returns its exit status (-1 when
// it could not run). What it starts in the background (a Wine server, Wine's services) must
// not hold on to this process's pipes.
int RunQuiet(const std::vector<std::string>& argv) {
    testing_support::ChildProcess p(
        argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
        testing_support::ChildOptions().SearchPath().DiscardOutput().Env("WINEPREFIX=" + Prefix()));
    p.Wait(testing_support::ChildProcess::kNoLimit);
    return p.exit_code();
}

// One Wine session for the whole test program. The first program started in a prefix brings
// up Wine's own services, which takes seconds and rewrites the COM port links; a persistent
// server keeps them up between the programs of the tests. scripts/build-windows.sh keeps one
// for its whole run; a server started here is ended here.
class WineSession : public ::testing::Environment {
  public:
    void SetUp() override {
        if (WindowsBuild().empty()) {
            return;
        }
        if (Prefix().empty()) {
            ::setenv("ORVEL_WINEPREFIX", (WindowsBuild() + "/wine-prefix").c_str(), 1);
        }
        ASSERT_TRUE(fs::exists(Prefix() + "/system.reg"))
            << "no Wine prefix at " << Prefix() << ": scripts/build-windows.sh makes it";
        const std::string cli = WindowsProgram("cli/orvel-cli.exe");
        ASSERT_TRUE(fs::exists(cli)) << cli << " is missing: build the Windows tree first";
        // 0: started now; otherwise one is running already (or none can be had, which the
        // first program shows).
        own_server_ = RunQuiet({"wineserver", "-p"}) == 0;
        // Wine's services inherit the standard error of the program that starts them and
        // outlive it: started by a test's program, they would hold its pipe open for good.
        ASSERT_EQ(RunQuiet({ORVEL_WINE_RUN, cli, "--help"}), 0)
            << "orvel-cli.exe does not start under Wine (" << ORVEL_WINE_RUN << " " << cli
            << " --help)";
    }
    void TearDown() override {
        if (own_server_) {
            RunQuiet({"wineserver", "-k"});
        }
    }

  private:
    bool own_server_ = false;
};

[[maybe_unused]] ::testing::Environment* const kSession =
    ::testing::AddGlobalTestEnvironment(new WineSession);

std::string WithoutCarriageReturns(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        out += text[i];
    }
    return out;
}

std::string PortLink(int number) {
    return Prefix() + "/dosdevices/com" + std::to_string(number);
}

}  // namespace

const std::string& WindowsBuild() {
    static const std::string build = Env("ORVEL_WINDOWS_BUILD");
    return build;
}

const std::string& WineDisplay() {
    static const std::string display = Env("ORVEL_WINE_DISPLAY");
    return display;
}

std::string WindowsProgram(const std::string& relative) {
    return WindowsBuild() + "/" + relative;
}

std::string WindowsPath(const std::string& unix_path) {
    std::string out = "Z:";
    for (char c : unix_path) {
        out += c == '/' ? '\\' : c;
    }
    return out;
}

ComPort::ComPort(int number, const std::string& device)
    : link_(PortLink(number)), name_("COM" + std::to_string(number)) {
    // A new link renamed over the old one: a program starting meanwhile finds one or the
    // other, never none.
    const std::string fresh = link_ + ".new";
    std::error_code ec;
    fs::remove(fresh, ec);
    fs::create_symlink(device, fresh, ec);
    EXPECT_FALSE(ec) << "cannot link " << fresh << ": " << ec.message();
    fs::rename(fresh, link_, ec);
    EXPECT_FALSE(ec) << "cannot link " << link_ << ": " << ec.message();
}

ComPort::~ComPort() {
    std::error_code ec;
    fs::remove(link_, ec);
}

void UnmapComPort(int number) {
    std::error_code ec;
    fs::remove(PortLink(number), ec);
}

std::unique_ptr<testing_support::ChildProcess> StartWine(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const std::string& cwd) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<testing_support::ChildProcess>(
        ORVEL_WINE_RUN, all, testing_support::ChildOptions().Cwd(cwd));
}

testing_support::RunResult RunWindowsProgram(const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::string& cwd) {
    testing_support::RunResult r = StartWine(program, args, cwd)->Finish();
    r.out = WithoutCarriageReturns(r.out);
    r.err = WithoutCarriageReturns(r.err);
    return r;
}

testing_support::RunResult RunCliExe(const std::vector<std::string>& args, const std::string& cwd) {
    return RunWindowsProgram(WindowsProgram("cli/orvel-cli.exe"), args, cwd);
}

}  // namespace winetest
