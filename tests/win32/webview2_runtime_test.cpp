// Which WebView2 runtime the launcher takes, and where the web view keeps its profile.
#include "host/win32/webview2_runtime.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using valdren::win32::RuntimeVersion;

// A version needs exactly four parts made of digits only. One trailing separator is ignored and
// forward slashes count as separators. Three parts, five parts, an empty part, a letter or a minus
// sign give no version.
TEST(WebView2Runtime, VersionComesFromTheFoldersLastComponent) {
  // 1234567890 would still fit a signed 32-bit integer, so that row checks a tighter limit than
  // plain overflow.
  const std::pair<const wchar_t*, std::optional<RuntimeVersion>> cases[] = {
      {L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91",
       RuntimeVersion{120, 0, 2210, 91}},
      {L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91\\",
       RuntimeVersion{120, 0, 2210, 91}},
      {L"C:/Users/p/AppData/Local/Microsoft/EdgeWebView/Application/86.0.622.38",
       RuntimeVersion{86, 0, 622, 38}},
      {L"131.0.2903.112", RuntimeVersion{131, 0, 2903, 112}},
      {L"C:\\x\\120.0.2210", std::nullopt},
      {L"C:\\x\\120.0.2210.91.1", std::nullopt},
      {L"C:\\x\\120.0..91", std::nullopt},
      {L"C:\\x\\120.0.2210.9a", std::nullopt},
      {L"C:\\x\\-1.0.2210.91", std::nullopt},
      {L"C:\\x\\Application", std::nullopt},
      {L"C:\\x\\1234567890.0.0.0", std::nullopt},
      {L"", std::nullopt},
  };
  for (const auto& [folder, expected] : cases) {
    auto version = valdren::win32::runtime_version_of_folder(folder);
    // ASSERT, so that *version below is never read from an empty optional. A mismatch here ends
    // the whole test, not just this case.
    ASSERT_EQ(version.has_value(), expected.has_value()) << fs::path(folder).string();
    if (expected) {
      EXPECT_EQ(*version, *expected) << fs::path(folder).string();
    }
  }
}

TEST(WebView2Runtime, OnlyTheBuildNumberDecidesWhetherOurApiIsThere) {
  EXPECT_TRUE(valdren::win32::runtime_supports_our_api({86, 0, 622, 38}));
  EXPECT_TRUE(valdren::win32::runtime_supports_our_api({120, 0, 2210, 0}));
  EXPECT_FALSE(valdren::win32::runtime_supports_our_api({86, 0, 621, 999}));
  EXPECT_FALSE(valdren::win32::runtime_supports_our_api({999, 0, 100, 0}));
}

TEST(WebView2Runtime, TheEngineLibraryIsTheRuntimesX64EmbeddedBrowser) {
  EXPECT_EQ(valdren::win32::engine_library_of(L"C:\\R\\120.0.2210.91"),
            fs::path(L"C:\\R\\120.0.2210.91\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"));
}

TEST(WebView2Runtime, TheDataFolderIsThePlayersOwnLocalOne) {
  EXPECT_EQ(valdren::win32::data_folder_in(L"C:\\Users\\p\\AppData\\Local"),
            fs::path(L"C:\\Users\\p\\AppData\\Local\\com.valdren.launcher\\EBWebView"));
}

// A temporary folder of its own for each test.
class TempRoot : public ::testing::Test {
 protected:
  // The seed may repeat from one run to the next, so leftovers under the same name are cleared
  // before the folder is created.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("valdren-webview2-runtime-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

using RuntimeChoice = TempRoot;

// Runtime folders as EdgeUpdate leaves them: the versioned folder with its engine library inside, or
// (stale) a registration whose folder is gone or was emptied.
TEST_F(RuntimeChoice, TheFirstRegistrationWithItsEngineWinsMachineBeforeUser) {
  // Creates what the chooser looks for, a version folder with a file at the engine library's path.
  // The stream is a temporary, so the file is closed before the helper returns.
  auto installed = [&](const wchar_t* where, const wchar_t* version) {
    fs::path folder = root_ / where / version;
    fs::create_directories(valdren::win32::engine_library_of(folder).parent_path());
    std::ofstream(valdren::win32::engine_library_of(folder)) << "MZ";
    return folder.wstring();
  };
  const std::wstring machine = installed(L"machine", L"120.0.2210.91");
  const std::wstring user = installed(L"user", L"121.0.2277.83");
  // Complete on disk, but its build, 564, is too low to be accepted.
  const std::wstring old = installed(L"old", L"85.0.564.40");
  // Never created, unlike the emptied folder below, which exists but holds no engine library.
  const std::wstring gone = (root_ / L"gone" / L"122.0.2365.52").wstring();
  const std::wstring emptied = (root_ / L"emptied" / L"122.0.2365.52").wstring();
  fs::create_directories(emptied);
  struct Case {
    std::optional<std::wstring> machine, user;
    std::optional<std::wstring> chosen;
  };
  // In the first row machine wins with 120 although user has 121, so order decides and not the
  // newer version. An unusable machine entry falls through to the user's; if neither will do, the
  // result is empty.
  const Case cases[] = {
      {machine, user, machine},
      {std::nullopt, user, user},
      {old, user, user},
      {gone, user, user},
      {emptied, user, user},
      {machine, gone, machine},
      {gone, std::nullopt, std::nullopt},
      {gone, emptied, std::nullopt},
      {old, std::nullopt, std::nullopt},
      {L"C:\\garbage", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The position in this array is the priority: machine first, then user.
    const std::optional<std::wstring> registered[] = {c.machine, c.user};
    EXPECT_EQ(valdren::win32::choose_runtime_folder(registered), c.chosen)
        << fs::path(c.machine.value_or(L"-")).string() << " / " << fs::path(c.user.value_or(L"-")).string();
  }
}

using DataFolderChoice = TempRoot;

// A writable install folder shared by every account (or one the runtime's medium-integrity processes
// cannot write) must not get the profile: it always goes to the player's local application data.
TEST_F(DataFolderChoice, TheProfileGoesToLocalAppDataAndNothingBesideTheLauncher) {
  PWSTR raw = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw)));
  fs::path local(raw);
  // The shell allocated this string and the caller must free it. The path above has already taken
  // its copy.
  CoTaskMemFree(raw);

  // This works on the account's real local application data and not under root_, so TearDown does
  // not remove the folder it leaves there.
  auto chosen = valdren::win32::choose_data_folder();
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, local / "com.valdren.launcher" / "EBWebView");
  EXPECT_TRUE(fs::is_directory(*chosen));
  EXPECT_FALSE(fs::exists(*chosen / ".valdren_write_probe")) << "the write probe is removed";
}

}  // namespace
