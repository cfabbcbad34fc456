// The whole launcher from the player's side: the real valdren-launcher in a real X server (run under
// xvfb-run) against the real devserver on loopback, with a temporary HOME and install folder. A driver
// script in the page clicks through it as a player would (test builds only); the test checks what
// the run leaves behind: settings.json, the install folder, the game stand-in's start record and the
// launcher's exit code. Screenshots of each stage and the timings go to the build folder and the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "client/markers.h"
#include "crypto/sha256.h"
#include "state/settings.h"
#include "support/temp_env.h"
#include "valdren/build_config.h"

namespace valdren::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kLauncher = VALDREN_LAUNCHER_PATH;
const fs::path kDevserver = VALDREN_DEVSERVER_PATH;
const fs::path kDriver = VALDREN_E2E_DRIVER;
const fs::path kShots = VALDREN_SCREENSHOT_DIR;
// Generous upper bounds for a loaded 2-core machine; every wait ends as soon as its condition holds.
constexpr auto kStagePatience = 120s;
constexpr auto kExitPatience = 30s;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The launcher must find the devserver at the address it was built with.
struct Address {
  std::string host;
  int port = 0;
};

std::optional<Address> address_of(std::string_view base) {
  constexpr std::string_view scheme = "http://";
  if (!base.starts_with(scheme)) return std::nullopt;
  base.remove_prefix(scheme.size());
  base = base.substr(0, base.find('/'));
  auto colon = base.rfind(':');
  if (colon == std::string_view::npos) return Address{std::string(base), 80};
  int port = 0;
  for (char c : base.substr(colon + 1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    port = port * 10 + (c - '0');
  }
  return Address{std::string(base.substr(0, colon)), port};
}

// A child process in a process group of its own, its standard output and error read line by line.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& cwd,
        const std::map<std::string, std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    started_ = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(fds[1], STDERR_FILENO);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() {
    if (!status_) {
      ::kill(-pid_, SIGTERM);
      if (!wait_exit(5s)) ::kill(-pid_, SIGKILL);
      if (!status_) ::waitpid(pid_, nullptr, 0);
    }
    ::kill(-pid_, SIGKILL);  // helpers left behind by a failed run
    reader_.join();
  }

  Clock::time_point started() const { return started_; }

  // The first line for which `match` gives a value, waiting up to `limit` for it.
  template <typename F>
  auto first_line(F match, Clock::duration limit) -> decltype(match(std::string())) {
    std::unique_lock lock(mutex_);
    decltype(match(std::string())) found{};
    changed_.wait_for(lock, limit, [&] {
      for (const auto& line : lines_)
        if ((found = match(line))) return true;
      return closed_;
    });
    return found;
  }

  std::string output() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

  // The exit status once the process has ended by itself.
  std::optional<int> wait_exit(Clock::duration limit) {
    auto end = Clock::now() + limit;
    while (!status_ && Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = Clock::now();
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_;
  }

  Clock::time_point ended() const { return ended_; }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        lines_.push_back(pending.substr(0, nl));
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  Clock::time_point started_, ended_;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

// The devserver on the address the launcher was built against, writing into `data`.
class Devserver {
 public:
  Devserver(const Address& address, const fs::path& data, const fs::path& game_record)
      : address_(address),
        child_({kDevserver.string(), "--host", address.host, "--port", std::to_string(address.port),
                "--data-dir", data.string(), "--game-record", game_record.string()},
               data.parent_path(), {}) {
    listening_ = child_.first_line([](const std::string& line) { return line.starts_with("listening on "); },
                                   kStagePatience);
  }

  bool listening() const { return listening_; }
  std::string output() { return child_.output(); }

  Json get_json(const std::string& path) {
    httplib::Client client(address_.host, address_.port);
    auto res = client.Get(path);
    if (!res || res->status != 200) return nullptr;
    return Json::parse(res->body, nullptr, false);
  }

  // A run-time switch, "/__control?..."; true when the server took it.
  bool control(const std::string& query) {
    httplib::Client client(address_.host, address_.port);
    auto res = client.Get("/__control?" + query);
    return res && res->status == 200;
  }

 private:
  Address address_;
  Child child_;
  bool listening_ = false;
};

// One stage the page driver reported: {"stage": ..., ...}, with the time it was seen.
struct Stage {
  Json report;
  Clock::time_point seen;
  explicit operator bool() const { return !report.is_null(); }
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = address_of(config::api_base);
    auto download = address_of(config::download_base);
    ASSERT_TRUE(api && download) << "the build's server addresses are not http://HOST:PORT: "
                                 << config::api_base;
    ASSERT_EQ(api->host + ":" + std::to_string(api->port),
              download->host + ":" + std::to_string(download->port))
        << "the devserver serves both the community API and the client downloads from one address";
    fs::create_directories(home_);
    fs::create_directories(games_);
    fs::create_directories(work_);
    server_.emplace(*api, root_ / "server", root_ / "game-start.jsonl");
    ASSERT_TRUE(server_->listening()) << "the devserver did not start on " << api->host << ":" << api->port
                                      << " (is another one, say from scripts/run, using the port?)\n"
                                      << server_->output();
  }

  // Starts the launcher on `scenario` of the page driver and follows it through `stages`, taking a
  // screenshot of each (named after `shot_prefix` and the stage) and finishing with "starting":
  // the page shows "Kliens indítása...". Then expects the launcher to end by itself with code 0.
  // `on_stage` runs test steps while the page waits at a stage.
  void run_launcher(const std::string& scenario, const std::vector<std::string>& stages,
                    const std::string& shot_prefix,
                    const std::map<std::string, std::function<void()>>& on_stage = {}) {
    fs::path driver = root_ / (scenario + "-driver.js");
    Json settings = {{"scenario", scenario},
                     {"folder", games_.string()},
                     {"manifestUrl", std::string(config::download_base) + "/data/latest.json"},
                     {"settleMs", 700},
                     {"pauseMs", 1500}};
    write_text(driver, "window.__E2E__ = " + settings.dump() + ";\n" + read_text(kDriver));

    Child launcher({kLauncher.string()}, work_,
                   {{"HOME", home_.string()},
                    {"XDG_CONFIG_HOME", (home_ / "config").string()},
                    // No accessibility bus, and no session bus started on demand (it would outlive the test).
                    {"NO_AT_BRIDGE", "1"},
                    {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                    {"VALDREN_TEST_DRIVER_SCRIPT", driver.string()},
                    {"VALDREN_TEST_CHOSEN_FOLDER", games_.string()}});

    Clock::time_point last = launcher.started();
    std::vector<std::string> all = stages;
    all.push_back("starting");
    for (const auto& name : all) {
      Stage stage = wait_stage(launcher, name);
      ASSERT_TRUE(stage) << "the page never reached \"" << name << "\"\n" << launcher.output();
      ASSERT_NE(stage.report.value("stage", ""), "failed") << stage.report.dump() << "\n"
                                                           << launcher.output();
      std::printf("[ figures  ] %s: \"%s\" after %.1f s (+%.1f s)\n", scenario.c_str(), name.c_str(),
                  seconds_between(launcher.started(), stage.seen), seconds_between(last, stage.seen));
      last = stage.seen;
      if (name != "starting") screenshot(shot_prefix + "-" + name + ".png");
      reports_[name] = stage.report;
      if (auto step = on_stage.find(name); step != on_stage.end()) {
        ASSERT_NO_FATAL_FAILURE(step->second());
      }
    }
    auto status = launcher.wait_exit(kExitPatience);
    ASSERT_TRUE(status) << "the launcher did not end by itself after starting the game\n"
                        << launcher.output();
    EXPECT_EQ(*status, 0) << launcher.output();
    std::printf(
        "[ figures  ] %s: the launcher ended %.1f s after the page showed \"Kliens indítása...\"; "
        "%.1f s in all\n",
        scenario.c_str(), seconds_between(last, launcher.ended()),
        seconds_between(launcher.started(), launcher.ended()));
  }

  Stage wait_stage(Child& launcher, const std::string& name) {
    auto line = launcher.first_line(
        [&](const std::string& text) -> std::optional<Json> {
          auto at = text.find("VALDREN-E2E ");
          if (at == std::string::npos) return std::nullopt;
          // The console line may carry a suffix after the message; the JSON ends at its last brace.
          auto end = text.rfind('}');
          if (end == std::string::npos || end < at) return std::nullopt;
          Json report = Json::parse(text.substr(at + 12, end - at - 11), nullptr, false);
          if (report.is_discarded()) return std::nullopt;
          std::string stage = report.value("stage", "");
          if (stage == name || stage == "failed") return report;
          return std::nullopt;
        },
        kStagePatience);
    return line ? Stage{*line, Clock::now()} : Stage{nullptr, Clock::now()};
  }

  void screenshot(const std::string& name) {
    fs::path out = kShots / name;
    std::string command = "import -window root '" + out.string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }

  // What the stand-in "Multi Theft Auto.exe" recorded, one object per game start.
  std::vector<Json> game_starts() {
    std::vector<Json> starts;
    std::istringstream lines(read_text(root_ / "game-start.jsonl"));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) starts.push_back(Json::parse(line, nullptr, false));
    return starts;
  }

  void expect_game_started_in_install_folder(const Json& start) {
    ASSERT_TRUE(start.is_object()) << start.dump();
    EXPECT_EQ(start.value("args", Json()),
              Json::array({"mtasa://" + std::string(config::game_host) + ":22003"}))
        << start.dump();
    EXPECT_EQ(start.value("cwd", ""), install_.string()) << start.dump();
  }

  void expect_settings_hold_folder_and_terms() {
    fs::path file = home_ / "config" / std::string(config::identifier) / "settings.json";
    auto settings = state::parse_settings(read_text(file));
    ASSERT_TRUE(settings) << file << ":\n" << read_text(file);
    EXPECT_EQ(settings->install_path, install_.string());
    EXPECT_TRUE(settings->flags.contains("accepted_tos") && settings->flags.at("accepted_tos"))
        << read_text(file);
  }

  // Every file the server lists is in the install folder with the listed digest.
  void expect_install_matches_server() {
    Json manifest = server_->get_json("/data/latest.json");
    Json list = server_->get_json("/data/checksum.json");
    ASSERT_TRUE(manifest.is_object() && list.is_object());
    EXPECT_EQ(read_text(install_ / std::string(client::kVersionMarker)), manifest.value("version", ""));
    int wrong = 0;
    for (const auto& [name, digest] : list.items()) {
      std::string actual = crypto::to_hex(crypto::sha256(read_text(install_ / name)));
      if (actual != digest.get<std::string>() && ++wrong <= 5)
        ADD_FAILURE() << name << " differs from the list";
    }
    EXPECT_EQ(wrong, 0);
  }

  TempDir root_;
  fs::path home_ = root_ / "home";
  fs::path games_ = root_ / "games";  // the folder the player picks
  fs::path install_ = games_ / "Valdren";
  fs::path work_ = root_ / "work";  // the launcher's working folder
  std::optional<Devserver> server_;
  std::map<std::string, Json> reports_;
};

TEST_F(EndToEnd, FirstStartAcceptsTermsInstallsTheClientAndStartsTheGame) {
  ASSERT_NO_FATAL_FAILURE(
      run_launcher("install", {"terms-shown", "home", "folder-chosen", "installed"}, "first-start"));

  Json manifest = server_->get_json("/data/latest.json");
  EXPECT_EQ(reports_["installed"].value("version", ""), "v" + manifest.value("version", std::string("?")));
  auto starts = game_starts();
  ASSERT_EQ(starts.size(), 1u) << read_text(root_ / "game-start.jsonl");
  expect_game_started_in_install_folder(starts[0]);
  expect_settings_hold_folder_and_terms();
  expect_install_matches_server();
  // Nothing landed in the launcher's working folder (the page's default "C:\Valdren" is only looked at).
  EXPECT_TRUE(fs::is_empty(work_));
}

TEST_F(EndToEnd, AChangedFileLeadsToTheUpdateAndTheNextStartSucceeds) {
  ASSERT_NO_FATAL_FAILURE(
      run_launcher("install", {"terms-shown", "home", "folder-chosen", "installed"}, "changed-setup"));
  std::string first_version = server_->get_json("/data/latest.json").value("version", "");

  Json manifest;
  // While the page shows "Játék indítása" for the installed build, the server publishes the next one,
  // in which MTA/core.dll changed: the start's verification finds the installed copy changed.
  auto publish_next_build = [&] {
    ASSERT_EQ(reports_["ready"].value("version", ""), "v" + first_version);
    ASSERT_TRUE(server_->control("changed_file=1&bump=1")) << server_->output();
    manifest = server_->get_json("/data/latest.json");
    ASSERT_NE(manifest.value("version", ""), first_version);
    Json list = server_->get_json("/data/checksum.json");
    ASSERT_NE(crypto::to_hex(crypto::sha256(read_text(install_ / "MTA/core.dll"))),
              list.value("MTA/core.dll", ""));
  };
  ASSERT_NO_FATAL_FAILURE(run_launcher("update", {"ready", "update-offered", "updated"}, "changed-file",
                                       {{"ready", publish_next_build}}));

  EXPECT_EQ(reports_["updated"].value("version", ""), "v" + manifest.value("version", std::string("?")));
  auto starts = game_starts();
  ASSERT_EQ(starts.size(), 2u) << "one start before the change, one after the update, none in between\n"
                               << read_text(root_ / "game-start.jsonl");
  expect_game_started_in_install_folder(starts[1]);
  expect_settings_hold_folder_and_terms();
  expect_install_matches_server();
}

}  // namespace
}  // namespace valdren::test
