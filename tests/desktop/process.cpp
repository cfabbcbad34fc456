/*
 * Runs a program in its own process group, collects its output, and reads /proc to find related
 * processes and their memory use. A reader thread fills lines_ under mutex_ and signals changed_,
 * which wakes the callers waiting for a line. wait_exit reaps the child and keeps its status for
 * later calls and the destructor. That status has no lock, so one thread should do the waiting and
 * the destroying.
 */
#include "desktop/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace valdren::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Child::Child(const std::vector<std::string>& argv, const fs::path& cwd,
             const std::map<std::string, std::string>& env) {
  int fds[2];
  // Close-on-exec keeps the raw pipe ends out of the started program; the copies dup2 makes on
  // standard output and error lack the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  started_ = Clock::now();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  // Both sides call setpgid, so the group exists whichever runs first. The child leaves only
  // through execv or _exit and never runs the parent's destructors.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // Added to the inherited environment, replacing variables of the same name.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  ::close(fds[1]);
  // The parent's write end is closed by now; left open, it would keep the reader from ever seeing
  // the end of the output.
  reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
}

Child::~Child() {
  if (!status_) {
    ::kill(-pid_, SIGTERM);
    // wait_exit sets status_ when the child goes in time; otherwise the blocking waitpid below
    // reaps it after SIGKILL.
    if (!wait_exit(5s)) ::kill(-pid_, SIGKILL);
    if (!status_) ::waitpid(pid_, nullptr, 0);
  }
  ::kill(-pid_, SIGKILL);  // helpers left behind by a failed run
  // Joined after the group is killed, since a helper still holding the pipe would keep the reader
  // in read.
  reader_.join();
}

std::string Child::output() const {
  std::lock_guard lock(mutex_);
  std::string all;
  for (const auto& line : lines_) all += line + "\n";
  return all;
}

std::optional<int> Child::wait_exit(Clock::duration limit) {
  auto end = Clock::now() + limit;
  // Once the child is reaped, its status comes from status_, as waitpid can report it only once.
  while (!status_ && Clock::now() < end) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = Clock::now();
      // A death by signal is given as shells do: SIGKILL, 9, becomes 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  return status_;
}

bool Child::group_gone(Clock::duration limit) {
  return wait_for([&] { return group_members(pid_).empty(); }, limit);
}

void Child::read_lines(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::lock_guard lock(mutex_);
    // Only whole lines are stored: "ab\ncd" adds "ab" and leaves "cd" in `pending` for the next
    // read.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
      lines_.push_back(pending.substr(0, nl));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // Set under the lock, so a waiter cannot miss it between its check and its sleep.
  closed_ = true;
  changed_.notify_all();
}

std::vector<ProcessInfo> descendants(pid_t root) {
  std::vector<ProcessInfo> all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // A command name may hold spaces and brackets, so it runs from the first '(' to the last ')':
    // "12 (a) b) S 1" gives "a) b", and the state and parent follow.
    auto open = text.find('('), close = text.rfind(')');
    // A process that ended since the listing leaves no text and is skipped.
    if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state != "Z") all.push_back({std::stoi(name), ppid, text.substr(open + 1, close - open - 1)});
  }
  std::vector<ProcessInfo> out;
  // Walks down from `root` over the one list taken above; `root` itself is not in the result.
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    pid_t parent = parents.back();
    parents.pop_back();
    for (const auto& p : all)
      if (p.parent == parent) {
        out.push_back(p);
        parents.push_back(p.pid);
      }
  }
  return out;
}

std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // An ended process waiting to be reaped does not count, so group_gone can succeed before its
    // parent collects it.
    if (pgrp == group && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // The label is six characters long; stol skips the blanks after it and stops before the unit.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

}  // namespace valdren::test
