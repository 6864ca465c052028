// The engine's file calls on Windows: an import into a folder replaces a file only once the
// whole file has arrived and leaves no temporary file, a failure keeps the old file, and
// file names outside the ANSI code page survive the way from UTF-8 to the disk and back.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "basestation/receive.h"
#include "platform/file_io.h"
#include "platform/win32_text.h"
#include "tests/support/basestation_records.h"
#include "tests/support/fake_channel.h"
#include "tests/support/recording_frontend.h"

namespace {

namespace fs = std::filesystem;
using basestation_test::Bytes;
using basestation_test::DataBlock;
using basestation_test::FakeChannel;
using serial::win32::Narrow;
using serial::win32::Widen;
using testing_support::RecordingFrontEnd;

class FilesOnWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               (L"orvel-files-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                Widen(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        ASSERT_TRUE(fs::create_directory(dir_));
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The UTF-8 path of name in the scratch folder, with Windows separators.
    std::string Path(const std::string& name) const {
        return Narrow((dir_ / Widen(name)).native());
    }
    void Write(const std::string& name, const std::string& content) const {
        std::ofstream(dir_ / Widen(name), std::ios::binary) << content;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(dir_ / Widen(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(Narrow(entry.path().filename().native()));
        }
        return names;
    }

    // Receives `blocks` into name as the Base Station sends them: the first at once, each
    // further one when the previous one was acknowledged.
    orvel::Outcome Receive(FakeChannel& link, RecordingFrontEnd& fe, const std::string& name,
                           std::vector<Bytes> blocks) {
        auto rest = std::make_shared<std::vector<Bytes>>(std::move(blocks));
        auto next = std::make_shared<std::size_t>(0);
        auto feed = [rest, next](FakeChannel& ch) {
            if (*next < rest->size()) {
                ch.Feed((*rest)[(*next)++]);
            }
        };
        feed(link);
        link.peer = [feed](FakeChannel& ch, const Bytes& w) {
            if (w.size() == 1 && w[0] == orvel::wire::ACK_BYTE) {
                feed(ch);
            }
        };
        return orvel::ReceiveFile(link, fe, Path(name), 100);
    }

    fs::path dir_;
};

TEST_F(FilesOnWindows, ImportReplacesTheFileOnlyWhenComplete) {
    const std::string part(48, 'n');
    struct Case {
        const char* what;
        std::vector<Bytes> blocks;
        bool ok;
    } cases[] = {
        {"complete", {DataBlock(part, 48), DataBlock("ew", 2), DataBlock("", 0)}, true},
        {"a block missing after the first", {DataBlock(part, 48)}, false},
        {"a malformed block", {DataBlock(part, 48), DataBlock("", 49)}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Write("data.bin", "old");
        FakeChannel link;
        RecordingFrontEnd fe;
        EXPECT_EQ(Receive(link, fe, "data.bin", std::move(c.blocks)).ok, c.ok);
        EXPECT_EQ(Read("data.bin"), c.ok ? part + "ew" : "old");
        EXPECT_EQ(Names(), std::vector<std::string>{"data.bin"});
    }
}

TEST_F(FilesOnWindows, ReadOnlyFileIsNotReplaced) {
    Write("kept.txt", "old");
    const std::wstring kept = Widen(Path("kept.txt"));
    ASSERT_TRUE(SetFileAttributesW(kept.c_str(), FILE_ATTRIBUTE_READONLY));
    FakeChannel link;
    RecordingFrontEnd fe;
    const orvel::Outcome out =
        Receive(link, fe, "kept.txt", {DataBlock("new", 3), DataBlock("", 0)});
    SetFileAttributesW(kept.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.detail.find("cannot be written: "), std::string::npos) << out.detail;
    EXPECT_TRUE(link.written.empty());  // not even acknowledged
    EXPECT_EQ(Read("kept.txt"), "old");
    EXPECT_EQ(Names(), std::vector<std::string>{"kept.txt"});
}

// A second Ctrl-C removes the file being received from the console handler's thread while
// the import still holds it open.
TEST_F(FilesOnWindows, FileBeingReceivedCanBeRemovedMeanwhile) {
    FakeChannel link;
    RecordingFrontEnd fe;
    bool removed = false;
    fe.on_pump = [&](int pump) {
        if (pump == 2) {
            for (const std::string& name : Names()) {
                if (name.rfind(".orvel-import-", 0) == 0) {
                    removed = orvel::RemoveFile(Path(name).c_str());
                }
            }
            fe.abort = true;
        }
    };
    const std::string part(48, 'x');
    EXPECT_FALSE(
        Receive(link, fe, "new.bin", {DataBlock(part, 48), DataBlock(part, 48), DataBlock("", 0)})
            .ok);
    EXPECT_TRUE(removed);
    EXPECT_TRUE(Names().empty());
}

TEST_F(FilesOnWindows, NamesOutsideTheCodePageRoundTrip) {
    // "Größe-件.bin" in UTF-8 and in UTF-16.
    const std::string name =
        "Gr\xC3\xB6\xC3\x9F"
        "e-\xE4\xBB\xB6.bin";
    const std::wstring wide = L"Gr\u00F6\u00DFe-\u4EF6.bin";
    const std::string path = Path(name);
    bool taken = false;
    std::string why;
    const orvel::FileHandle f = orvel::CreateNewFile(path, nullptr, &taken, &why);
    ASSERT_NE(f, orvel::kNoFile) << why;
    const std::string data = "12345";
    EXPECT_TRUE(
        orvel::WriteAll(f, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), &why));
    EXPECT_TRUE(orvel::SyncAndClose(f, &why)) << why;

    EXPECT_TRUE(fs::exists(dir_ / wide));  // the name on the disk is the intended one
    const orvel::PathInfo info = orvel::LookAt(path);
    EXPECT_EQ(info.kind, orvel::PathKind::File);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(orvel::LookAt(Narrow(dir_.native())).kind, orvel::PathKind::Folder);
    {
        orvel::SourceFile source;
        std::uint64_t size = 0;
        ASSERT_TRUE(source.Open(path, &size));
        EXPECT_EQ(size, 5u);
        EXPECT_EQ(orvel::CreateNewFile(path, nullptr, &taken, &why), orvel::kNoFile);
        EXPECT_TRUE(taken);
    }

    EXPECT_TRUE(orvel::RemoveFile(path.c_str()));
    EXPECT_EQ(orvel::LookAt(path).kind, orvel::PathKind::Missing);
    EXPECT_FALSE(fs::exists(dir_ / wide));
}

// Names the Base Station lists that Windows would not take as a plain file in the folder.
TEST(FileNames, NamesWindowsReadsOtherwiseAreNoPlainImportNames) {
    const std::pair<const char*, bool> cases[] = {
        {"notes.txt", true},  {"console.log", true}, {"COM10", true},     {"nul2.bin", true},
        {"..hidden", true},   {"ab:c", false},       {"a.", false},       {"a ", false},
        {"CON", false},       {"con.txt", false},    {"Nul", false},      {"aux.tar.gz", false},
        {"COM3", false},      {"lpt1.bin", false},   {"CON .txt", false}, {"CONOUT$", false},
        {"tab\tname", false},
    };
    for (const auto& [name, ok] : cases) {
        EXPECT_EQ(orvel::IsPlainImportName(name), ok) << name;
    }
}

TEST(FileNames, BothSeparatorsEndAFolder) {
    const std::pair<const char*, std::size_t> cases[] = {
        {"C:\\a\\b.txt", 4}, {"C:/a/b.txt", 4}, {"a\\b/c", 3}, {"name", std::string::npos}};
    for (const auto& [path, at] : cases) {
        EXPECT_EQ(orvel::LastSeparator(path), at) << path;
    }
}

}  // namespace
