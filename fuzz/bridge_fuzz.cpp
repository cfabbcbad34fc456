// The page's messages, from the raw text the web view hands over to the answer: the message reader
// refuses or parses it, and a parsed request goes through the real dispatcher and shell permission
// set. Every dispatched request must be answered exactly once.
//
// Only what cannot reach outside this process is run. Settings commands do run, against a settings
// file in a temporary home of this process. Not run: `can_write_dir` (writes into any folder it is
// given), `open_install_dir` (starts the file manager), `uninstall_client` (deletes the folder the
// settings name, which an earlier request may have set), and the three network commands (and the
// game start). The shell gets its real app, event and resource groups and its window groups without a
// window; the opener, process and updater groups (browser, restart, exit, network) are stand-ins that
// refuse, so the permission set is still checked for them.
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "fuzz_support.h"
#include "command/json_limits.h"
#include "command/dispatcher.h"
#include "host/resources.h"
#include "host/shell/basic_groups.h"
#include "host/shell/event_group.h"
#include "host/shell/page_rules.h"
#include "host/shell/shell.h"
#include "host/shell/window_services.h"
#include "state/settings.h"

namespace {

using namespace valdren;
namespace fs = std::filesystem;

constexpr std::string_view kKey = "00112233445566778899aabbccddeeff";
constexpr std::string_view kPageUri = "valdren://localhost/index.html";

constexpr std::array kRunnable = {
    std::string_view("load_install_path"), std::string_view("save_install_path"),
    std::string_view("has_flag"),          std::string_view("set_flag"),
    std::string_view("has_unread_news"),   std::string_view("set_last_seen_news_id"),
    std::string_view("is_client_installed"), std::string_view("default_install_path"),
};

class QuietHost final : public Host {
 public:
  void deliver_event(const std::string& name, const Json& payload) override {
    FUZZ_CHECK(is_valid_event_name(name));
    (void)payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  void request_exit(int) override { FUZZ_CHECK(!"a page request ended the launcher"); }
  void deliver_channel_message(std::uint64_t, const Json& message) override {
    (void)message.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
};

class Refusing final : public ShellGroup {
 public:
  void invoke(std::string_view, const Json&, CommandContext&, Reply reply) override {
    reply(std::unexpected(std::string("not run by the fuzz target")));
  }
};

struct World {
  fs::path home;
  QuietHost host;
  shell::EventRegistry events;
  ResourceTable resources;
  shell::Shell shell;
  Dispatcher dispatcher{host, &shell};
  fs::path settings_file;

  World() {
    char pattern[] = "/tmp/valdren-bridge-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern) != nullptr);
    home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    auto path = state::settings_path();
    FUZZ_CHECK(path.has_value());
    settings_file = *path;

    shell.add_group("dialog", shell::make_dialog_group(nullptr));
    shell.add_group("opener", std::make_unique<Refusing>());
    shell.add_group("process", std::make_unique<Refusing>());
    shell.add_group("updater", std::make_unique<Refusing>());
    shell.add_group("app", shell::make_app_group());
    shell.add_group("event", shell::make_event_group(events));
    shell.add_group("resources", shell::make_resources_group(resources));
    shell.add_group("window", shell::make_window_group(nullptr));
    shell.add_group("webview", shell::make_webview_group(nullptr));
  }
};

World& world() {
  static World* w = [] {
    auto* made = new World;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(world().home, ec);
    });
    return made;
  }();
  return *w;
}

bool may_run(const std::string& cmd) {
  if (cmd.starts_with("plugin:")) return true;
  if (find_command(cmd) == nullptr) return true;  // answered "not found" without running anything
  for (std::string_view name : kRunnable)
    if (cmd == name) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view message = fuzz::as_text(data, size);
  if (!json_depth_within(message)) return -1;
  World& w = world();

  auto request = shell::accept_page_request(kPageUri, message, kKey);
  if (!request) {
    const shell::RefusedRequest& refused = request.error();
    FUZZ_CHECK(!refused.text.empty());
    // Only a message that carried its id can be answered.
    FUZZ_CHECK((refused.kind == shell::RefusedRequest::Kind::malformed) == refused.id.has_value());
    return 0;
  }
  FUZZ_CHECK(request->args.is_object());
  if (!may_run(request->cmd)) return 0;

  // Each input starts from no settings file, so a crash replays on its own.
  std::error_code ec;
  fs::remove(w.settings_file, ec);
  w.events.clear();

  int answers = 0;
  w.dispatcher.invoke(request->cmd, request->args, [&](Answer answer) {
    ++answers;
    // The transport writes the answer out as text.
    if (answer)
      (void)answer->dump(-1, ' ', false, Json::error_handler_t::replace);
    else
      FUZZ_CHECK(!answer.error().empty());
  });
  FUZZ_CHECK(answers == 1);
  return 0;
}
