#pragma once
// Runs the built valdren-publish as an operator does: its arguments as they are, something on its
// standard input, its output kept.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/temp_env.h"

extern char** environ;

namespace valdren::test {

struct PublishRun {
  int exit_code = -1;
  std::string output;  // standard output and error together
};

// A program found on PATH, no shell between.
inline PublishRun run_program(std::vector<std::string> all, const std::string& input = "") {
  TempDir io;
  const fs::path in = io / "in", out = io / "out";
  write_file(in, input);
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  PublishRun run;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.output = read_file(out);
  return run;
}

inline PublishRun run_publish(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> all = {VALDREN_PUBLISH_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return run_program(std::move(all), input);
}

// Every file below `folder`, relative, by name, for checking that a refused run wrote nothing. The site's
// lock file, which stays once a run has taken the lock, is not among them.
inline std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory() && it->path().lexically_relative(folder) != ".valdren-publish.lock")
      out.push_back(it->path().lexically_relative(folder).generic_string());
  std::ranges::sort(out);
  return out;
}

// Every file below `folder` with its bytes and modification time: a site a run must leave as it was.
struct FileState {
  std::string bytes;
  fs::file_time_type time;
  bool operator==(const FileState&) const = default;
};
inline std::map<std::string, FileState> site_state(const fs::path& folder) {
  std::map<std::string, FileState> out;
  for (const auto& name : files_below(folder)) out[name] = {read_file(folder / name), fs::last_write_time(folder / name)};
  return out;
}

}  // namespace valdren::test
