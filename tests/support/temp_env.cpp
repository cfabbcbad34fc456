#include "support/temp_env.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <random>

namespace valdren::test {

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path_ = fs::temp_directory_path() / ("valdren-test-" + std::to_string(rd()));
    if (fs::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void IsolatedHome::SetUp() {
  if (const char* h = std::getenv("HOME")) had_home_ = true, old_home_ = h;
  if (const char* x = std::getenv("XDG_CONFIG_HOME")) had_xdg_ = true, old_xdg_ = x;
  ::setenv("HOME", home_.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
}

void IsolatedHome::TearDown() {
  if (had_home_)
    ::setenv("HOME", old_home_.c_str(), 1);
  else
    ::unsetenv("HOME");
  if (had_xdg_)
    ::setenv("XDG_CONFIG_HOME", old_xdg_.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

fs::path IsolatedHome::settings_file() const {
  return home_.path() / "config" / "com.valdren.launcher" / "settings.json";
}

void RecordingHost::deliver_event(const std::string& name, const Json& payload) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(name, payload);
}

void RecordingHost::request_exit(int code) {
  std::lock_guard lock(mutex_);
  exits_.push_back(code);
}

void RecordingHost::deliver_channel_message(std::uint64_t channel, const Json& message) {
  std::lock_guard lock(mutex_);
  channel_messages_.emplace_back(channel, message);
}

std::vector<std::pair<std::uint64_t, Json>> RecordingHost::channel_messages() const {
  std::lock_guard lock(mutex_);
  return channel_messages_;
}

std::vector<std::pair<std::string, Json>> RecordingHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<int> RecordingHost::exits() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

Answer call(Dispatcher& dispatcher, const std::string& name, const Json& args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  auto answered = std::make_shared<std::atomic<int>>(0);
  dispatcher.invoke(name, args, [promise, answered](Answer a) {
    if (answered->fetch_add(1) == 0)
      promise->set_value(std::move(a));
    else
      ADD_FAILURE() << "command answered twice";
  });
  return future.get();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

InvokeRun run_invoke(const std::string& input, const std::vector<std::pair<std::string, std::string>>& env) {
  TempDir io;
  fs::path in = io / "in.jsonl", out = io / "out.jsonl";
  write_file(in, input);
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::freopen(in.c_str(), "rb", stdin);
    std::freopen(out.c_str(), "wb", stdout);
    ::execl(VALDREN_INVOKE_PATH, VALDREN_INVOKE_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  InvokeRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    try {
      run.lines.push_back(Json::parse(line));
    } catch (const Json::exception&) {
      ADD_FAILURE() << "valdren-invoke wrote a line that is not JSON: " << line;
    }
  }
  return run;
}

}  // namespace valdren::test
