// The Win32 backend under Wine: Windows error numbers in every failure text, UTF-8 names through the
// wide calls, long paths, the roaming AppData folder, and programs started with the command line
// the system's own parser reads back. Message wording is the system's (Wine's differs from Windows'),
// so only the numbers are compared.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "platform/command_line.h"
#include "platform/platform.h"
#include "platform/windows/win_text.h"
#include "state/settings.h"
#include "support/temp_env.h"

namespace valdren::test {
namespace {

using namespace std::chrono_literals;

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(WindowsErrors, CarryTheWindowsErrorNumber) {
  TempDir dir;
  platform::write_file(dir / "file", "x").value();
  struct Case {
    const char* what;
    std::expected<void, std::string> result;
    const char* number;
  };
  auto opened = [](const fs::path& p) -> std::expected<void, std::string> {
    auto f = platform::File::open_read(p);
    if (!f) return std::unexpected(f.error());
    return {};
  };
  Case cases[] = {
      {"missing file", opened(dir / "missing"), "(os error 2)"},
      {"missing folder", opened(dir / "no" / "file"), "(os error 3)"},
      {"a folder read as a file", opened(dir.path()), "(os error 5)"},
      {"a file where a folder goes", platform::create_directories(dir / "file"), "(os error 183)"},
      {"a folder below a file", platform::create_directories(dir / "file" / "sub"), "(os error 183)"},
      {"a program that is not there", platform::spawn_detached(dir / "missing.exe", {}, dir.path()), "(os error 2)"},
      {"a working folder that is not there",
       platform::spawn_detached(VALDREN_STAND_IN_GAME, {}, dir / "missing"), "(os error 267)"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_TRUE(ends_with(c.result.error(), c.number)) << c.what << ": " << c.result.error();
    EXPECT_GT(c.result.error().size(), std::string(c.number).size() + 1) << c.what << " has no message";
  }
  EXPECT_TRUE(ends_with(platform::os_error_text(5), "(os error 5)"));
}

TEST(WindowsText, Utf8NamesReachTheFileSystemAsTheyAre) {
  TempDir dir;
  const std::string name = "J\xC3\xA1t\xC3\xA9kok \xC5\x91\xC5\xB1";  // "Játékok őű"
  fs::path folder = dir.path() / platform::path_from_utf8(name);
  ASSERT_TRUE(platform::create_directories(folder / "sub"));
  ASSERT_TRUE(platform::write_file(folder / "sub" / "a.txt", "hello"));
  EXPECT_EQ(platform::read_file(folder / "sub" / "a.txt").value(), "hello");

  bool found = false;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().filename().native() == L"J\u00e1t\u00e9kok \u0151\u0171") found = true;
  EXPECT_TRUE(found) << "the folder was not created under its UTF-16 name";
  EXPECT_EQ(platform::path_to_utf8(folder.filename()), name);
}

TEST(WindowsText, LongPathsWork) {
  TempDir dir;
  fs::path deep = dir.path();
  for (int i = 0; i < 8; ++i) deep /= std::string(40, static_cast<char>('a' + i));
  ASSERT_GT(deep.native().size(), 300u);
  ASSERT_TRUE(platform::create_directories(deep)) << "create";
  ASSERT_TRUE(platform::write_file_atomic(deep / "settings.json", "{}")) << "atomic write";
  ASSERT_TRUE(platform::write_file_atomic(deep / "settings.json", "{\"a\":1}")) << "replace";
  EXPECT_EQ(platform::read_file(deep / "settings.json").value(), "{\"a\":1}");
}

TEST(WindowsText, AtomicReplaceLeavesNoTemporaryFiles) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(platform::write_file_atomic(dir / "s.json", std::to_string(i)));
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);
  EXPECT_EQ(platform::read_file(dir / "s.json").value(), "2");
}

TEST(WindowsFolders, SettingsLiveInRoamingAppData) {
  auto root = platform::user_config_root();
  ASSERT_TRUE(root) << root.error();
  EXPECT_TRUE(ends_with(platform::path_to_utf8(*root), "AppData\\Roaming")) << platform::path_to_utf8(*root);
  auto settings = state::settings_path();
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(*settings, *root / "com.valdren.launcher" / "settings.json");
  EXPECT_TRUE(fs::is_directory(settings->parent_path()));
}

std::vector<std::string> parsed_back(const std::string& line) {
  int argc = 0;
  std::wstring wide = platform::widen(line);
  wchar_t** argv = ::CommandLineToArgvW(wide.c_str(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(platform::narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

TEST(WindowsCommandLine, TheSystemParserReadsEveryArgumentBack) {
  const std::vector<std::string> arguments = {
      "plain", "", "two words", "trailing\\", "C:\\Program Files\\Valdren\\", "say \"hi\"", "a\\\"b",
      "\\\\server\\share dir\\", "\"", "tab\there", "J\xC3\xA1t\xC3\xA9k", "mtasa://127.0.0.1:22003"};
  auto back = parsed_back(platform::windows_command_line("C:\\x y\\game.exe", arguments));
  ASSERT_EQ(back.size(), arguments.size() + 1);
  EXPECT_EQ(back[0], "C:\\x y\\game.exe");
  for (std::size_t i = 0; i < arguments.size(); ++i) EXPECT_EQ(back[i + 1], arguments[i]) << i;
}

TEST(WindowsProcesses, StartsTheNamedProgramWithItsArgumentsInItsFolder) {
  TempDir dir;
  fs::path folder = dir.path() / platform::path_from_utf8("Valdren J\xC3\xA1t\xC3\xA9k");
  ASSERT_TRUE(platform::create_directories(folder));
  fs::copy_file(VALDREN_STAND_IN_GAME, folder / "Multi Theft Auto.exe");
  const std::vector<std::string> args = {"mtasa://127.0.0.1:22003", "with space", "end\\"};
  ASSERT_TRUE(platform::spawn_detached(folder / "Multi Theft Auto.exe", args, folder));
  auto lines = wait_for_game_record(fs::path(folder.native() + L".started"), 30s);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "3");
  EXPECT_EQ(lines[1], args[0]);
  EXPECT_EQ(lines[2], args[1]);
  EXPECT_EQ(lines[3], args[2]);
  EXPECT_EQ(platform::path_from_utf8(lines[4]), folder);
}

TEST(WindowsProcesses, ExecutableRandomAndThreads) {
  auto exe = platform::current_executable();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_EQ(exe->filename(), "platform_windows_test.exe");
  unsigned char a[16] = {}, b[16] = {};
  ASSERT_TRUE(platform::random_bytes(a, sizeof a));
  ASSERT_TRUE(platform::random_bytes(b, sizeof b));
  EXPECT_NE(std::string(a, a + 16), std::string(b, b + 16));
  // A deep recursion that an ordinary 1 MiB thread would not survive.
  std::size_t depth = 0;
  std::function<void(std::size_t)> recurse = [&](std::size_t n) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(n);
    depth = n;
    if (n < 6000) recurse(n + 1);
    (void)pad[0];
  };
  ASSERT_TRUE(platform::run_on_thread_with_stack(8 * 1024 * 1024, [&] { recurse(0); }));
  EXPECT_EQ(depth, 6000u);
}

TEST(WindowsFolders, PrivateFolderIsNewOnce) {
  TempDir dir;
  EXPECT_EQ(platform::create_private_folder(dir / "one"), true);
  EXPECT_EQ(platform::create_private_folder(dir / "one"), false);
  auto nested = platform::create_private_folder(dir / "missing" / "two");
  ASSERT_FALSE(nested);
  EXPECT_TRUE(ends_with(nested.error(), "(os error 3)")) << nested.error();
}

}  // namespace
}  // namespace valdren::test
