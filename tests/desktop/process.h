#pragma once
// A child process for the window and end-to-end tests: started in a process group of its own (the
// launcher and its web view helpers, or the devserver), its standard output and error read line by
// line, and the whole group ended when the object goes.
#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/wait.h"

namespace valdren::test {

class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
        const std::map<std::string, std::string>& env);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }
  Clock::time_point ended() const { return ended_; }

  // The first line for which `match` gives a value, waiting up to `limit` for it (or until the
  // output ends).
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

  // Like first_line, from line `from` on; `from` moves past the matching line.
  template <typename F>
  auto next_line(std::size_t& from, F match, Clock::duration limit) -> decltype(match(std::string())) {
    std::unique_lock lock(mutex_);
    decltype(match(std::string())) found{};
    changed_.wait_for(lock, limit, [&] {
      for (; from < lines_.size(); ++from)
        if ((found = match(lines_[from]))) {
          ++from;
          return true;
        }
      return closed_;
    });
    return found;
  }

  std::string output() const;

  // The exit status once the process has ended by itself.
  std::optional<int> wait_exit(Clock::duration limit);

  // True once no process of the child's group is left.
  bool group_gone(Clock::duration limit);

 private:
  void read_lines(int fd);

  pid_t pid_ = -1;
  Clock::time_point started_, ended_;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

// Every live process in process group `group`.
std::vector<pid_t> group_members(pid_t group);

// Every live process below `root` (children, their children, ...), each with its command name.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;
};
std::vector<ProcessInfo> descendants(pid_t root);

// Resident memory of `pid` in KiB, 0 when it cannot be read.
long rss_kib(pid_t pid);

}  // namespace valdren::test
