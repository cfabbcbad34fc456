#pragma once
// Test fixtures shared by the native suites.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "command/dispatcher.h"

namespace valdren::test {

namespace fs = std::filesystem;

// The system's number for a failure: the errno value here, Windows' own error number there.
constexpr int os_code([[maybe_unused]] int posix, [[maybe_unused]] int windows) {
#if defined(_WIN32)
  return windows;
#else
  return posix;
#endif
}

// Skips a case the Windows build cannot run here, saying why; nothing elsewhere.
#if defined(_WIN32)
#define VALDREN_SKIP_ON_WINDOWS(reason) GTEST_SKIP() << (reason)
#else
#define VALDREN_SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#endif

// A fresh temporary folder, removed again afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Points the per-user configuration root (XDG_CONFIG_HOME here, the roaming AppData known folder on
// Windows) at `folder` for this process and the programs it starts, or back to the default with
// nothing; answers what it was before.
std::optional<fs::path> redirect_config_home(const std::optional<fs::path>& folder);

// The same for the per-user state root, where the log goes (XDG_STATE_HOME here, the local AppData known
// folder on Windows).
std::optional<fs::path> redirect_state_home(const std::optional<fs::path>& folder);

// Points HOME and the configuration and state roots at a temporary folder for the test's lifetime, so the
// real user's settings and log are never read or written.
class IsolatedHome : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  fs::path settings_file() const;
  TempDir home_;

 private:
  std::string old_home_;
  std::optional<fs::path> old_config_;
  std::optional<fs::path> old_state_;
  std::optional<std::string> old_data_;
  bool had_home_ = false;
};

// The Linux launcher starts the game through Wine. For suites whose game stand-in is a script, this puts
// `script` (by default one that runs its arguments as they are: the game, with the game's own arguments,
// in the working folder it got) in Wine's place: "<home>/bin/wine", named in settings.json with a prefix
// under `home`. Nothing on Windows, where the game starts directly. Call under ASSERT_NO_FATAL_FAILURE.
void run_games_without_wine(const fs::path& home, const std::string& script = "#!/bin/sh\nexec \"$@\"\n");

// Makes `folder` the process's working folder for one scope.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const fs::path& folder) : old_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~ScopedWorkingFolder() { fs::current_path(old_); }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  fs::path old_;
};

// Records events and exit requests; answers come back through `call`.
class RecordingHost : public Host {
 public:
  void deliver_event(const std::string& name, const Json& payload) override;
  void request_exit(int code) override;
  void deliver_channel_message(std::uint64_t channel, const Json& message) override;
  std::vector<std::pair<std::uint64_t, Json>> channel_messages() const;
  std::vector<std::pair<std::string, Json>> events() const;
  std::vector<int> exits() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<int> exits_;
  std::vector<std::pair<std::uint64_t, Json>> channel_messages_;
};

// Dispatches and waits for the answer, sync or async.
Answer call(Dispatcher& dispatcher, const std::string& name, const Json& args = Json::object());

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);

// The lines of the game stand-in's record (its argument count, each argument, its working folder)
// once it can be read whole, or what was there when `limit` ran out.
std::vector<std::string> wait_for_game_record(const fs::path& record,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs valdren-invoke with `input` on stdin; returns its stdout lines parsed and its exit status.
struct InvokeRun {
  std::vector<Json> lines;
  int exit_code = -1;
};
InvokeRun run_invoke(const std::string& input,
                     const std::vector<std::pair<std::string, std::string>>& env = {});

#if defined(_WIN32)
// Starts valdren-invoke with `args` on the given standard handles (inheritable ones); the process
// handle, or why it did not start. The arguments must hold no quotes: each is quoted plainly.
std::expected<void*, std::string> start_invoke(const std::vector<std::string>& args, void* in, void* out,
                                               void* err);
#endif

#if !defined(_WIN32)
// A stand-in for the desktop's opener (xdg-open), first on PATH while it lives, that records the
// arguments it was started with in `folder`/opened, one per line.
class RecordingOpener {
 public:
  explicit RecordingOpener(const fs::path& folder);
  ~RecordingOpener();
  RecordingOpener(const RecordingOpener&) = delete;
  RecordingOpener& operator=(const RecordingOpener&) = delete;

  // What the last start recorded, once the stand-in has written it whole (empty when it never ran).
  std::string opened() const;

 private:
  fs::path record_;
  std::string old_path_;
};
#endif

}  // namespace valdren::test
