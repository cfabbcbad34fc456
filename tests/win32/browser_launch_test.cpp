// Addresses the page opens go to the system's handler for their scheme exactly as given: a stand-in
// browser registered for https and mailto in this throwaway prefix records the argument it receives.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "command/dispatcher.h"
#include "host/shell/shell.h"
#include "platform/windows/win_text.h"
#include "support/temp_env.h"

namespace valdren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Registers `browser` as the "open" command of `scheme` under `root`'s classes, as browsers register.
void register_handler(HKEY root, const std::wstring& scheme, const fs::path& browser) {
  std::wstring command = L"\"" + browser.wstring() + L"\" \"%1\"";
  const std::pair<std::wstring, std::wstring> values[] = {
      {L"Software\\Classes\\" + scheme, L"URL Protocol"},
      {L"Software\\Classes\\" + scheme + L"\\shell\\open\\command", L""},
  };
  for (const auto& [key, name] : values) {
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened, nullptr),
              ERROR_SUCCESS);
    const std::wstring& data = name.empty() ? command : std::wstring();
    RegSetValueExW(opened, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(data.c_str()),
                   static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(opened);
  }
}

class NullHost final : public Host {
 public:
  void deliver_event(const std::string&, const Json&) override {}
  void request_exit(int) override {}
  void deliver_channel_message(std::uint64_t, const Json&) override {}
};

TEST(BrowserLaunch, TheHandlerGetsTheAddressAsOneUnchangedArgument) {
  test::TempDir dir;
  fs::path browser = dir / "browser" / "browser.exe";
  fs::create_directories(browser.parent_path());
  fs::copy_file(VALDREN_STAND_IN_GAME, browser);
  // Per user, as on Windows; and per machine, which is all Wine's class root looks at.
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
    for (const wchar_t* scheme : {L"https", L"mailto"}) register_handler(root, scheme, browser);

  shell::EventRegistry events;
  ResourceTable resources;
  auto shell = shell::make_launcher_shell({.events = events, .resources = resources, .window = nullptr});
  NullHost host;
  Dispatcher dispatcher(host, shell.get());

  const fs::path record = dir / "browser.started";
  for (const char* url :
       {"https://valdren.test/forum?page=2&sort=new#top", "https://valdren.test/h%C3%ADrek/a%20b?q=%22x%22",
        "mailto:info@valdren.test?subject=Szia%20Valdren&body=a%26b"}) {
    fs::remove(record);
    Answer answer = std::unexpected(std::string("not answered"));
    dispatcher.invoke("plugin:opener|open_url", {{"url", url}}, [&](Answer a) { answer = std::move(a); });
    ASSERT_TRUE(answer) << url << ": " << answer.error();

    auto until = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(record) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(record)) << "the handler was never started for " << url;
    std::ifstream in(record);
    std::string count, argument;
    std::getline(in, count);
    std::getline(in, argument);
    EXPECT_EQ(count, "1") << url;
    EXPECT_EQ(argument, url);
  }
}

}  // namespace
}  // namespace valdren
