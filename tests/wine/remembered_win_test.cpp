// The window's record on Windows: two text values in the user's own registry hive.
#include <gtest/gtest.h>
#include <windows.h>

#include "ui/remembered.h"

using orvel::ui::Remembered;
using orvel::ui::UserRememberedStore;

namespace {

// The store is opened without naming a key, so this must be the one it reads: the second test
// writes here and expects the store to see it. SetUp and TearDown delete the key with all below
// it, including a record the same user had kept.
constexpr wchar_t kKey[] = L"Software\\Orvel\\OrvelUpdater";

class RegistryRecord : public ::testing::Test {
  protected:
    // On a first run there is no key and the call returns an error, so its result is left
    // unchecked.
    void SetUp() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, kKey); }
    void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, kKey); }
};

TEST_F(RegistryRecord, KeepsThePortAndFolderAsTheyWere) {
    const auto store = UserRememberedStore();
    std::string warning;
    EXPECT_EQ(store->Load(&warning).port, "") << "nothing kept yet";
    EXPECT_EQ(warning, "");

    std::string error;
    ASSERT_TRUE(store->Save({"COM12", "C:\\Users\\Jörg\\Übernahme\\"}, &error)) << error;
    // A second store does the loading, so the values must come from the registry and not from the
    // first object's memory.
    const Remembered r = UserRememberedStore()->Load(&warning);
    EXPECT_EQ(warning, "");
    EXPECT_EQ(r.port, "COM12");
    EXPECT_EQ(r.import_folder, "C:\\Users\\Jörg\\Übernahme\\");
}

TEST_F(RegistryRecord, AValueOfAnotherTypeIsIgnoredWithAWarning) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                &key, nullptr),
              ERROR_SUCCESS);
    const DWORD number = 5;
    ::RegSetValueExW(key, L"Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                     sizeof number);
    ::RegCloseKey(key);
    std::string warning;
    const Remembered r = UserRememberedStore()->Load(&warning);
    EXPECT_EQ(r.port, "");
    EXPECT_NE(warning.find("Port is not a text value"), std::string::npos) << warning;
}

}  // namespace
