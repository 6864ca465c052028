// The window remembers the port that last opened and the last import folder between runs,
// in the operator's configuration folder; --port still wins, and a record it cannot use is
// ignored with a warning, never a failure.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/fake_channel.h"
#include "tests/support/fake_window.h"
#include "tests/support/scratch_dir.h"
#include "ui/orvel_updater_dlg.h"
#include "ui/remembered.h"

using namespace orvel::ui;
using orvel::ui::testing::FakeWindow;

namespace {

std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// One run of the window over a fake port, with its record in a scratch configuration folder.
class Remembering : public ::testing::Test {
  protected:
    void SetUp() override {
        file_ = dir_ / "orvel-updater/window.conf";
        std::filesystem::create_directories(dir_ / "orvel-updater");
        store_ = FileRememberedStore(file_);
    }
    // Starts a window; port_option: the --port value, empty for none.
    void Start(const std::string& port_option = "") {
        port_ = std::make_unique<basestation_test::FakeChannel>();
        port_->open = false;
        port_->refused.insert("/dev/gone");
        win_ = std::make_unique<FakeWindow>();
        dlg_ = std::make_unique<COrvelUpdaterDlg>(*win_, *port_);
        dlg_->SetRememberedStore(store_.get());
        if (!port_option.empty()) {
            dlg_->SetStartupPort(port_option);
        }
        dlg_->OnInitDialog();
    }
    // The device the window holds open; empty: none.
    std::string Opened() const {
        if (!port_->IsOpen()) {
            return "";
        }
        for (auto it = port_->device_calls.rbegin(); it != port_->device_calls.rend(); ++it) {
            if (it->rfind("open ", 0) == 0) {
                return it->substr(5);
            }
        }
        return "";
    }

    testing_support::ScratchDir dir_;
    std::string file_;
    std::unique_ptr<IRememberedStore> store_;
    std::unique_ptr<basestation_test::FakeChannel> port_;
    std::unique_ptr<FakeWindow> win_;
    std::unique_ptr<COrvelUpdaterDlg> dlg_;
};

TEST_F(Remembering, TheLastPortThatOpenedIsOpenedAgainUnlessPortIsGiven) {
    const struct {
        const char* what;
        const char* kept;         // nullptr: no record
        const char* port_option;  // "": none
        const char* opened;       // "": none
        const char* kept_after;
    } cases[] = {
        {"fresh machine", nullptr, "", "COM1", "COM1"},
        {"kept port", "/dev/ttyUSB3", "", "/dev/ttyUSB3", "/dev/ttyUSB3"},
        {"--port wins, and is kept once it opens", "/dev/ttyUSB3", "/dev/ttyACM0", "/dev/ttyACM0",
         "/dev/ttyACM0"},
        {"a kept port that is gone stays kept", "/dev/gone", "", "", "/dev/gone"},
        {"a --port that fails is not kept", "/dev/ttyUSB3", "/dev/gone", "", "/dev/ttyUSB3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(file_);
        if (c.kept != nullptr) {
            std::ofstream(file_) << "port=" << c.kept << "\n";
        }
        Start(c.port_option);
        EXPECT_EQ(Opened(), c.opened);
        std::string warning;
        EXPECT_EQ(store_->Load(&warning).port, c.kept_after);
        EXPECT_EQ(warning, "");
        EXPECT_EQ(win_->texts[IDC_STATUS], "");
    }
}

TEST_F(Remembering, ThePortChosenInTheSettingsIsKeptOnceItOpens) {
    Start();
    win_->com_result = IDOK;
    win_->com_port_typed = "/dev/ttyS4";
    dlg_->OnCommunicationSettings();
    ASSERT_EQ(Opened(), "/dev/ttyS4");
    Start();
    EXPECT_EQ(Opened(), "/dev/ttyS4");
}

TEST_F(Remembering, TheLastImportFolderIsWhereTheNextRunStarts) {
    Start();
    const std::string chosen = dir_ / "imports";
    std::filesystem::create_directories(chosen);
    dlg_->m_base.m_strImportName = "SITE.DAT";
    win_->save_answers = {chosen + "/SITE.DAT"};
    dlg_->OnSetImportPath();  // the fake line stays silent: the import fails, the choice stays

    Start();
    EXPECT_EQ(dlg_->m_base.m_strImportPath, chosen + "/");
    EXPECT_EQ(win_->texts[IDC_IMPORT_PATH], chosen + "/");
    EXPECT_EQ(dlg_->m_base.import_root, chosen + "/");

    // A kept folder that has gone is not offered.
    std::filesystem::remove_all(chosen);
    Start();
    EXPECT_NE(dlg_->m_base.m_strImportPath, chosen + "/");
}

TEST_F(Remembering, ARecordThatCannotBeReadIsIgnoredWithAWarning) {
    const struct {
        const char* what;
        std::string content;  // empty: a folder in the file's place
        const char* says;
    } cases[] = {
        {"not text", std::string("port=COM\xff\n", 10), "not UTF-8 text"},
        {"not name=value", "port=COM3\nthis is not a setting\n", "line 2 is not name=value"},
        {"a NUL", std::string("port=CO\0M3\n", 11), "line 1 is not name=value"},
        {"a folder", "", "is not a settings file"},
        {"too large", std::string(70000, '#'), "is not a settings file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(file_);
        if (c.content.empty()) {
            std::filesystem::create_directories(file_);
        } else {
            std::ofstream(file_, std::ios::binary) << c.content;
        }
        Start();
        EXPECT_EQ(Opened(), "COM1") << "a fresh start";
        EXPECT_NE(win_->texts[IDC_STATUS].find(c.says), std::string::npos)
            << win_->texts[IDC_STATUS];
        EXPECT_NE(win_->texts[IDC_STATUS].find(file_), std::string::npos);
        EXPECT_EQ(win_->boxes.size(), 2u) << "no box more than a fresh start's";
    }
}

TEST_F(Remembering, TheFileIsTextAnotherVersionCanExtend) {
    std::ofstream(file_) << "# kept by hand\r\nfuture_setting=1\r\nport=COM7\r\n\r\n";
    Start();
    EXPECT_EQ(Opened(), "COM7");
    win_->com_result = IDOK;
    win_->com_port_typed = "COM8";
    dlg_->OnCommunicationSettings();
    const std::string text = Read(file_);
    EXPECT_NE(text.find("port=COM8\n"), std::string::npos) << text;
    // A value that would break the format is not written.
    Remembered r;
    r.port = "COM1\nport=COM9";
    r.import_folder = "/tmp/x/";
    EXPECT_EQ(FormatRemembered(r).find("COM9"), std::string::npos);
}

// The user's own record lives in the configuration folder the desktop names.
TEST(RememberedStore, LivesInTheUsersConfigurationFolder) {
    testing_support::ScratchDir home;
    const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
    const std::string saved_xdg = old_xdg ? old_xdg : "";
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.path().c_str(), 1);

    ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    EXPECT_EQ(UserRememberedStore()->Where(), home / "cfg/orvel-updater/window.conf");
    ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored, as the rule says
    EXPECT_EQ(UserRememberedStore()->Where(), home / ".config/orvel-updater/window.conf");
    ::unsetenv("XDG_CONFIG_HOME");
    const auto store = UserRememberedStore();
    EXPECT_EQ(store->Where(), home / ".config/orvel-updater/window.conf");
    std::string error;
    EXPECT_TRUE(store->Save({"COM2", ""}, &error)) << error;  // makes the folders
    EXPECT_EQ(Read(home / ".config/orvel-updater/window.conf"),
              "# What the TQR/VLX File Transfer Utility's window remembers.\nport=COM2\n");

    ::setenv("HOME", saved_home.c_str(), 1);
    if (old_xdg) {
        ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
    }
}

}  // namespace
