#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "platform/platform.h"

namespace valdren::platform {

std::string os_error_text(std::error_code ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string os_error_text(int native_code) {
  return os_error_text(std::error_code(native_code, std::system_category()));
}

namespace {

std::string errno_text() { return os_error_text(errno); }

std::optional<fs::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path p(value);
  if (!p.is_absolute()) return std::nullopt;  // the XDG rules say relative values are ignored
  return p;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

fs::path path_from_utf8(std::string_view utf8) { return fs::path(std::string(utf8)); }

std::string path_to_utf8(const fs::path& path) { return path.string(); }

std::expected<void, std::string> create_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return {};
}

std::expected<fs::path, std::string> user_config_root() {
  if (auto xdg = absolute_env_path("XDG_CONFIG_HOME")) return *xdg;
  if (auto home = absolute_env_path("HOME")) return *home / ".config";
  return std::unexpected(std::string("could not resolve the user's configuration folder: "
                                     "neither XDG_CONFIG_HOME nor HOME is set"));
}

std::expected<fs::path, std::string> user_state_root() {
  if (auto xdg = absolute_env_path("XDG_STATE_HOME")) return *xdg;
  if (auto home = absolute_env_path("HOME")) return *home / ".local" / "state";
  return std::unexpected(std::string("could not resolve the user's state folder: "
                                     "neither XDG_STATE_HOME nor HOME is set"));
}

namespace {

// PRETTY_NAME of os-release(5), the distribution as it names itself; empty when there is none.
std::string distribution_name() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = read_file(file);
    if (!text) continue;
    std::string_view rest(*text);
    while (!rest.empty()) {
      auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.starts_with("PRETTY_NAME=")) continue;
      line.remove_prefix(12);
      if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
        line = line.substr(1, line.size() - 2);
      return std::string(line);
    }
  }
  return {};
}

}  // namespace

std::string os_version() {
  std::string text = distribution_name();
  struct utsname names {};
  if (::uname(&names) == 0) {
    if (!text.empty()) text += ", ";
    text += std::string(names.sysname) + " " + names.release + " " + names.machine;
  }
  return text.empty() ? std::string("Linux") : text;
}

std::optional<WindowsVersion> windows_version() { return std::nullopt; }

std::expected<fs::path, std::string> user_data_root() {
  if (auto xdg = absolute_env_path("XDG_DATA_HOME")) return *xdg;
  if (auto home = absolute_env_path("HOME")) return *home / ".local" / "share";
  return std::unexpected(std::string("could not resolve the user's data folder: "
                                     "neither XDG_DATA_HOME nor HOME is set"));
}

fs::path temp_root() {
  if (auto tmp = absolute_env_path("TMPDIR")) return *tmp;
  return "/tmp";
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes) {
  fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  auto folder = Folder::open(parent);
  if (!folder) return std::unexpected(folder.error());
  auto file = folder->create_file(path.filename());
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write_all(bytes); !written) return written;
  if (auto committed = file->commit(); !committed) return committed;
  // Make the rename itself durable.
  (void)folder->sync();
  return {};
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  // Non-blocking, so a pipe planted at the path never stalls the caller; it is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno_text());
  struct stat st;
  int err = ::fstat(fd, &st) != 0 ? errno : (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) ? EINVAL : 0;
  if (err != 0) {
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_text());
  if (!write_all(fd, bytes)) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  if (::close(fd) != 0) return std::unexpected(errno_text());
  return {};
}

std::expected<std::optional<std::string>, std::string> read_file_if_present(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(errno_text());
  }
  auto bytes = read_file(path);
  if (!bytes) {
    // Gone between the two looks: still nothing there.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
    return std::unexpected(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

namespace {

// Starts the program with its standard input on /dev/null and its output and errors on `output` (/dev/null
// when -1); the child's id.
std::expected<pid_t, std::string> start_child(const fs::path& program, const std::vector<std::string>& args,
                                              const fs::path& working_dir,
                                              const std::vector<EnvironmentVariable>& environment, int output) {
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(environment.begin(), environment.end(),
                                [&](const EnvironmentVariable& v) { return v.name == name; });
    if (!replaced) env_storage.emplace_back(entry);
  }
  for (const auto& v : environment) env_storage.push_back(v.name + "=" + v.value);
  std::vector<char*> envp;
  envp.reserve(env_storage.size() + 1);
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child changes folder before it starts the program, so a relative path is resolved here first.
  fs::path file = program;
  if (program.has_parent_path() && program.is_relative()) {
    std::error_code ec;
    file = fs::absolute(program, ec);
    if (ec) return std::unexpected(os_error_text(ec));
  }
  std::vector<std::string> argv_storage;
  argv_storage.reserve(args.size() + 1);
  argv_storage.push_back(file.string());
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  // posix_spawn rather than fork: a fork of this threaded process could deadlock on a lock another
  // thread held, and posix_spawn reports a failed chdir or exec as its own result.
  posix_spawn_file_actions_t actions;
  if (int err = ::posix_spawn_file_actions_init(&actions); err != 0)
    return std::unexpected(os_error_text(err));
  posix_spawnattr_t attr;
  if (int err = ::posix_spawnattr_init(&attr); err != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(os_error_text(err));
  }
  int err = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDWR, 0);
  const int out = output >= 0 ? output : STDIN_FILENO;
  if (err == 0) err = ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (err == 0) err = ::posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
  // Whatever this process holds open (sockets, the package, descriptors a library opened without
  // close-on-exec) stays here.
  if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (err == 0 && !working_dir.empty())
    err = ::posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  // Its own session: a signal to the launcher's terminal never reaches the started program.
  if (err == 0) err = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t child = -1;
  if (err == 0) {
    err = file.has_parent_path() ? ::posix_spawn(&child, argv[0], &actions, &attr, argv.data(), envp.data())
                                 : ::posix_spawnp(&child, argv[0], &actions, &attr, argv.data(), envp.data());
  }
  // A file the system cannot run (ENOEXEC: a Windows program, a script without "#!") fails here. It is
  // never handed to /bin/sh as execvp would: its bytes are not shell commands.
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected(os_error_text(err));
  return child;
}

ProcessEnd process_end(int status) {
  if (WIFSIGNALED(status)) return {0, WTERMSIG(status)};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 0, 0};
}

}  // namespace

std::expected<void, std::string> spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                                                const fs::path& working_dir) {
  return spawn_detached(program, args, working_dir, {});
}

std::expected<void, std::string> spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                                                const fs::path& working_dir,
                                                const std::vector<EnvironmentVariable>& environment) {
  auto child = start_child(program, args, working_dir, environment, -1);
  if (!child) return std::unexpected(child.error());
  // Nobody waits for the program, so a thread of its own reaps it and it never lingers as a zombie.
  try {
    std::thread([pid = *child] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the ended program stays a zombie until the launcher exits; it still started.
  }
  return {};
}

struct WatchedProcess::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ProcessEnd> end;
  std::deque<std::string> lines;
  std::string partial;
  std::size_t kept = 0;
  // Set once the reader found the pipe empty (or closed) after the program had ended: everything the
  // program wrote before its end has been read.
  bool read_to_end = false;

  void add(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        push(std::move(partial));
        partial.clear();
      } else if (partial.size() < kMaxLineBytes) {
        partial.push_back(c);
      }
    }
  }
  void push(std::string line) {
    if (kept == 0) return;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    while (lines.size() > kept) lines.pop_front();
  }
  static constexpr std::size_t kMaxLineBytes = 1024;
};

std::optional<ProcessEnd> WatchedProcess::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, limit, [&] { return state_->end.has_value(); });
  return state_->end;
}

std::vector<std::string> WatchedProcess::last_lines() {
  std::unique_lock lock(state_->mutex);
  if (state_->end)
    state_->changed.wait_for(lock, std::chrono::seconds(1), [&] { return state_->read_to_end; });
  std::vector<std::string> out(state_->lines.begin(), state_->lines.end());
  if (!state_->partial.empty()) out.push_back(state_->partial);
  return out;
}

std::expected<WatchedProcess, std::string> spawn_watched(const fs::path& program,
                                                         const std::vector<std::string>& args,
                                                         const fs::path& working_dir,
                                                         const std::vector<EnvironmentVariable>& environment,
                                                         std::size_t kept_lines) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text());
  auto close_both = [&] {
    ::close(fds[0]);
    ::close(fds[1]);
  };
  auto state = std::make_shared<WatchedProcess::State>();
  state->kept = kept_lines;
  // Both threads are made before the program starts, so a program that started is always watched.
  std::promise<pid_t> started;
  std::thread waiter, reader;
  try {
    waiter = std::thread([state, pid = started.get_future()]() mutable {
      const pid_t child = pid.get();
      if (child < 0) return;
      int status = 0;
      while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return;
      std::lock_guard lock(state->mutex);
      state->end = process_end(status);
      state->changed.notify_all();
    });
  } catch (const std::system_error& e) {
    close_both();
    return std::unexpected(std::string(e.what()));
  }
  // The child's descriptors are its own once it runs; the read end stays with the reader.
  auto child = start_child(program, args, working_dir, environment, fds[1]);
  ::close(fds[1]);
  started.set_value(child ? *child : -1);
  waiter.detach();
  if (!child) {
    ::close(fds[0]);
    return std::unexpected(child.error());
  }
  try {
    reader = std::thread([state, fd = fds[0]] {
      char buffer[4096];
      bool caught_up = false;
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, caught_up ? -1 : 100);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
          // Other processes the program started (Wine's server) may hold the pipe long after it ended,
          // so its end is not the pipe's: once it has ended, an empty pipe means all it wrote was read.
          bool ended;
          {
            std::lock_guard lock(state->mutex);
            ended = state->end.has_value();
          }
          if (!ended) continue;
          pollfd again{fd, POLLIN, 0};
          if (::poll(&again, 1, 0) == 0) {
            std::lock_guard lock(state->mutex);
            state->read_to_end = caught_up = true;
            state->changed.notify_all();
          }
          continue;
        }
        ssize_t n = ready < 0 ? -1 : ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(state->mutex);
        if (n <= 0) {
          state->read_to_end = true;
          state->changed.notify_all();
          break;
        }
        state->add(std::string_view(buffer, static_cast<std::size_t>(n)));
      }
      ::close(fd);
    });
    reader.detach();
  } catch (const std::system_error&) {
    // Without a reader the lines are lost, and the program must not block on a pipe nobody empties.
    ::close(fds[0]);
    std::lock_guard lock(state->mutex);
    state->read_to_end = true;
  }
  return WatchedProcess(std::move(state));
}

namespace {

// Empties the folder `dir` (a descriptor this call owns) and everything below it; `first_error` keeps the
// first failure. Each name is opened relative to its folder with O_NOFOLLOW, so a link is never entered.
void empty_folder(int dir, const fs::path& shown, std::string& first_error) {
  DIR* listing = ::fdopendir(dir);
  if (listing == nullptr) {
    if (first_error.empty()) first_error = errno_text() + ": " + shown.string();
    ::close(dir);
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const auto& name : names) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      if (first_error.empty()) first_error = errno_text() + ": " + (shown / name).string();
      continue;
    }
    int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) empty_folder(child, shown / name, first_error);
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first_error.empty())
      first_error = errno_text() + ": " + (shown / name).string();
  }
  ::closedir(listing);
}

}  // namespace

std::expected<void, std::string> remove_tree(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_text());
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text());
    return {};
  }
  std::string first_error;
  int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) empty_folder(dir, path, first_error);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && first_error.empty())
    first_error = errno_text() + ": " + path.string();
  if (!first_error.empty()) return std::unexpected(first_error);
  return {};
}

bool is_executable_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_program_on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* search = std::getenv("PATH");
  if (search == nullptr) return std::nullopt;
  std::string_view rest(search);
  while (true) {
    const auto colon = rest.find(':');
    fs::path folder(std::string(rest.substr(0, colon)));
    if (folder.is_absolute() && is_executable_file(folder / name)) return folder / name;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::expected<fs::path, std::string> default_install_folder() {
  std::optional<fs::path> home = absolute_env_path("HOME");
  if (!home) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry;
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && fs::path(found->pw_dir).is_absolute())
      home = fs::path(found->pw_dir);
  }
  if (!home) return std::unexpected(std::string("could not resolve the user's home folder"));
  return *home / "Games" / "Valdren";
}

void allow_execution(const fs::path& file, unsigned unix_permissions) {
  const unsigned exec_bits = unix_permissions & 0111;
  if (exec_bits == 0) return;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Execute only where reading is allowed too, as the umask left it.
  unsigned granted = exec_bits & ((st.st_mode & 0444) >> 2);
  ::chmod(file.c_str(), (st.st_mode & 07777) | granted);
}

std::expected<void, std::string> open_in_file_manager(const std::string& folder) {
  // No "--" before it: xdg-open takes none and refuses it as an unknown option. Callers hand it a full
  // path, which begins with "/" and so never reads as one of its options.
  return spawn_detached("xdg-open", {folder}, {});
}

std::expected<void, std::string> open_with_default_handler(const std::string& url) {
  return spawn_detached("xdg-open", {url}, {});
}

// The desktops' own proxy settings are not read: libcurl follows the environment variables by itself.
SystemProxy system_proxy_for(const std::string&) { return {}; }

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<void, std::string> random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<fs::path, std::string> current_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return p;
}

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work,
                                                          const std::function<void()>& meanwhile) {
  pthread_attr_t attr;
  if (int err = ::pthread_attr_init(&attr); err != 0) return std::unexpected(os_error_text(err));
  if (int err = ::pthread_attr_setstacksize(&attr, stack_bytes); err != 0) {
    ::pthread_attr_destroy(&attr);
    return std::unexpected(os_error_text(err));
  }
  auto entry = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  pthread_t thread;
  int err = ::pthread_create(&thread, &attr, entry, &work);
  ::pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(os_error_text(err));
  if (meanwhile) meanwhile();
  if (int joined = ::pthread_join(thread, nullptr); joined != 0) return std::unexpected(os_error_text(joined));
  return {};
}

std::expected<bool, std::string> create_private_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return std::unexpected(errno_text());
}

bool remove_private_folder(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool emptied = true;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat inner;
    // Names are resolved in the folder that was checked, so a swapped path cannot redirect them.
    if (::fstatat(fd, entry->d_name, &inner, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(inner.st_mode) ||
        ::unlinkat(fd, entry->d_name, 0) != 0)
      emptied = false;
  }
  ::closedir(dir);
  return emptied && ::rmdir(path.c_str()) == 0;
}

std::expected<void, std::string> set_user_registry_text(std::string_view, std::string_view,
                                                        const std::optional<std::string>&) {
  return {};
}

std::expected<std::uint64_t, std::string> free_space(const fs::path& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(errno_text());
  // Blocks free to unprivileged users: the reserve kept for root is not the player's to fill.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::expected<InstallFolder, std::string> prepare_install_folder(const fs::path& path) {
  // A link another account made is its choice of where the launcher writes, not the player's.
  struct stat link;
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != ::geteuid() && link.st_uid != 0)
    return InstallFolder::link;
  if (auto made = platform::create_directories(path); !made) return std::unexpected(made.error());
  // A link here is the player's own path choice; the folder it leads to must still be theirs.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_text());
  if (st.st_uid != ::geteuid()) return InstallFolder::foreign_owner;
  return InstallFolder::ready;
}

std::expected<std::optional<SharedFolder>, std::string> shared_folder_doubt(const fs::path& path) {
  // Where opening the path leads, with every link on the way resolved: the folders that count.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(errno_text() + ": " + path.string());
  const fs::path resolved(real.get());
  fs::path here;
  for (const auto& part : resolved) {
    here /= part;
    struct stat st;
    if (::lstat(here.c_str(), &st) != 0) return std::unexpected(errno_text() + ": " + here.string());
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return SharedFolder{here, SharedFolder::Why::foreign_owner};
    // The sticky bit lets each account rename or delete only its own entries (as in /tmp).
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
      return SharedFolder{here, SharedFolder::Why::others_replace};
  }
  return std::nullopt;
}

std::expected<void, std::string> shell_open(const fs::path& file, const std::vector<std::string>& parameters) {
  // A file that names a program found on the search path has nothing to mark.
  if (file.has_parent_path()) {
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) == 0 &&
        ::chmod(file.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0)
      return std::unexpected(errno_text());
  }
  return spawn_detached(file, parameters, {});
}

std::expected<File, std::string> File::open_read(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_text());
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return File(fd);
}

namespace {

int open_nofollow(int dir, const char* name, int flags) {
  int fd;
  do {
    // Non-blocking, so a pipe planted at the name cannot stall the open; cleared again below.
    fd = ::openat(dir, name, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The file `name` in `dir` emptied for writing, without following a link there and without truncating
// what other names of the same file (hard links) hold: such a name is replaced by a new file. A
// descriptor, or -1 with errno set.
int create_empty(int dir, const char* name) {
  int fd = open_nofollow(dir, name, O_WRONLY | O_CREAT);
  if (fd < 0) return -1;
  struct stat st;
  const bool known = ::fstat(fd, &st) == 0;
  bool empty = known && S_ISREG(st.st_mode) && st.st_size == 0;
  if (known && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    ::close(fd);
    if (::unlinkat(dir, name, 0) != 0) return -1;
    fd = open_nofollow(dir, name, O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0) return -1;
    empty = true;
  }
  // Only a file with content is truncated: ext4 takes a truncated file for one being replaced, and
  // flushes all of what is then written to it as it is closed, stalling the download's end. Anything
  // but a regular file fails here, and is refused.
  if (!empty && ::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

std::expected<File, std::string> File::create(const fs::path& path) {
  int fd = create_empty(AT_FDCWD, path.c_str());
  if (fd < 0) return std::unexpected(errno_text());
  return File(fd);
}

namespace {

std::expected<int, std::string> open_append_at(int dir, const char* name) {
  int fd = open_nofollow(dir, name, O_WRONLY | O_APPEND);
  if (fd < 0) return std::unexpected(errno_text());
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  // Another name of the same file could be anything of the player's; what is appended must be ours alone.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return std::unexpected(os_error_text(EMLINK));
  }
  return fd;
}

std::expected<int, std::string> create_sparse_at(int dir, const char* name, std::uint64_t size) {
  int fd = create_empty(dir, name);
  if (fd < 0) return std::unexpected(errno_text());
  // Files here are sparse by themselves: the length costs no disk until written.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  return fd;
}

}  // namespace

std::expected<File, std::string> File::open_append(const fs::path& path) {
  auto fd = open_append_at(AT_FDCWD, path.c_str());
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

std::expected<File, std::string> File::create_sparse(const fs::path& path, std::uint64_t size) {
  auto fd = create_sparse_at(AT_FDCWD, path.c_str(), size);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

std::expected<std::uint64_t, std::string> File::size() const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return std::unexpected(errno_text());
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::size_t, std::string> File::read_at(std::uint64_t offset, char* buffer, std::size_t size) const {
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t n = ::pread(static_cast<int>(handle_), buffer + filled, size - filled, static_cast<off_t>(offset + filled));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

std::expected<void, std::string> File::write_at(std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(static_cast<int>(handle_), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::expected<std::size_t, std::string> File::read(char* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer + filled, size - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

std::expected<void, std::string> File::write_all(std::string_view bytes) {
  if (!valdren::platform::write_all(static_cast<int>(handle_), bytes)) return std::unexpected(errno_text());
  return {};
}

std::expected<void, std::string> File::close() {
  int fd = static_cast<int>(std::exchange(handle_, -1));
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(errno_text());
  return {};
}

namespace {

int open_retrying(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One plain name: never empty, ".", "..", nor anything with a separator.
bool single_component(const fs::path& name) {
  const std::string& s = name.native();
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

std::string temporary_name() {
  unsigned char random[8];
  std::string out(kTemporaryPrefix);
  if (random_bytes(random, sizeof random)) {
    static const char* hex = "0123456789abcdef";
    for (unsigned char b : random) {
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
  return out;
}

// The locked descriptor, or -1 when another holder has the lock and `wait` is false.
std::expected<int, std::string> lock_file(int dir, const char* name, bool wait) {
  int fd = open_retrying(dir, name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(errno_text());
  // flock, not fcntl: its lock belongs to this open file, so two holders in one process exclude each
  // other too, and closing another descriptor of the file does not drop it.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return -1;
    return std::unexpected(os_error_text(err));
  }
  return fd;
}

}  // namespace

std::expected<FileLock, std::string> FileLock::acquire(const fs::path& path) {
  auto fd = lock_file(AT_FDCWD, path.c_str(), true);
  if (!fd) return std::unexpected(fd.error());
  return FileLock(*fd);
}

std::expected<std::optional<FileLock>, std::string> FileLock::try_acquire(const fs::path& path) {
  auto fd = lock_file(AT_FDCWD, path.c_str(), false);
  if (!fd) return std::unexpected(fd.error());
  if (*fd < 0) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(*fd));
}

std::expected<std::optional<FileLock>, std::string> FileLock::try_acquire_in(const Folder& folder,
                                                                            const fs::path& name) {
  if (!single_component(name)) return std::unexpected(os_error_text(EINVAL));
  auto fd = lock_file(static_cast<int>(folder.handle_), name.c_str(), false);
  if (!fd) return std::unexpected(fd.error());
  if (*fd < 0) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(*fd));
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

struct NewFile::State {
  int dir = -1;  // a descriptor of its own, so the file outlives the Folder that made it
  int fd = -1;
  std::string temporary, name;
};

NewFile::NewFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
NewFile::NewFile(NewFile&& other) noexcept = default;
NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    discard();
    state_ = std::move(other.state_);
  }
  return *this;
}
NewFile::~NewFile() { discard(); }

void NewFile::discard() {
  if (!state_) return;
  if (state_->fd >= 0) ::close(state_->fd);
  if (!state_->temporary.empty()) ::unlinkat(state_->dir, state_->temporary.c_str(), 0);
  if (state_->dir >= 0) ::close(state_->dir);
  state_.reset();
}

std::expected<void, std::string> NewFile::write_all(std::string_view bytes) {
  if (!valdren::platform::write_all(state_->fd, bytes)) return std::unexpected(errno_text());
  return {};
}

void NewFile::allow_execution(unsigned unix_permissions) {
  const unsigned exec_bits = unix_permissions & 0111;
  if (exec_bits == 0) return;
  struct stat st;
  if (::fstat(state_->fd, &st) != 0) return;
  // Execute only where reading is allowed too, as the umask left it.
  unsigned granted = exec_bits & ((st.st_mode & 0444) >> 2);
  ::fchmod(state_->fd, (st.st_mode & 07777) | granted);
}

void NewFile::start_flush() {
  // Only a hint: a failure here is reported by commit's fsync, which waits for the same writes.
  (void)::sync_file_range(state_->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

std::expected<void, std::string> NewFile::commit() {
  State& st = *state_;
  // On the disk before it carries its final name: a crash never leaves an empty file under that name.
  if (::fsync(st.fd) != 0) return std::unexpected(errno_text());
  int fd = std::exchange(st.fd, -1);
  if (::close(fd) != 0) return std::unexpected(errno_text());
  if (::renameat(st.dir, st.temporary.c_str(), st.dir, st.name.c_str()) != 0) return std::unexpected(errno_text());
  st.temporary.clear();
  discard();
  return {};
}

struct Folder::Pins {};

Folder::Folder(fs::path path, std::intptr_t handle, std::shared_ptr<Pins> pins)
    : path_(std::move(path)), handle_(handle), pins_(std::move(pins)) {}
Folder::Folder(Folder&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)), pins_(std::move(other.pins_)) {}
Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
    pins_ = std::move(other.pins_);
  }
  return *this;
}
Folder::~Folder() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::expected<Folder, std::string> Folder::open(const fs::path& path) {
  int fd = open_retrying(AT_FDCWD, path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text());
  return Folder(path, fd, nullptr);
}

std::expected<Folder, std::string> Folder::child(const fs::path& name, bool create) const {
  if (!single_component(name)) return std::unexpected(os_error_text(EINVAL));
  const int dir = static_cast<int>(handle_);
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = open_retrying(dir, name.c_str(), flags);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno_text());
    fd = open_retrying(dir, name.c_str(), flags);
  }
  if (fd < 0) return std::unexpected(errno_text());
  return Folder(path_ / name, fd, nullptr);
}

std::expected<Folder, std::string> Folder::duplicate() const {
  int fd = ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text());
  return Folder(path_, fd, nullptr);
}

std::expected<Folder, std::string> Folder::descend(const fs::path& relative, bool create) const {
  auto here = duplicate();
  for (const auto& part : relative) {
    if (!here) break;
    if (part.empty() || part == ".") continue;
    here = here->child(part, create);
  }
  return here;
}

std::expected<NewFile, std::string> Folder::create_file(const fs::path& name) const {
  if (!single_component(name)) return std::unexpected(os_error_text(EINVAL));
  auto state = std::make_unique<NewFile::State>();
  state->name = name.native();
  // The system applies the umask to 0666 itself: nothing here reads or changes the process's umask.
  for (int attempt = 0; attempt < 16 && state->fd < 0; ++attempt) {
    state->temporary = temporary_name();
    state->fd = open_retrying(static_cast<int>(handle_), state->temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (state->fd < 0 && errno != EEXIST) break;
  }
  if (state->fd < 0) {
    state->temporary.clear();
    return std::unexpected(errno_text());
  }
  state->dir = ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0);
  if (state->dir < 0) {
    int err = errno;
    ::close(state->fd);
    ::unlinkat(static_cast<int>(handle_), state->temporary.c_str(), 0);
    return std::unexpected(os_error_text(err));
  }
  return NewFile(std::move(state));
}

std::expected<void, std::string> Folder::remove_file(const fs::path& name) const {
  if (!single_component(name)) return std::unexpected(os_error_text(EINVAL));
  // Without AT_REMOVEDIR a folder is refused; a link is removed itself, whatever it points at.
  if (::unlinkat(static_cast<int>(handle_), name.c_str(), 0) != 0) return std::unexpected(errno_text());
  return {};
}

std::expected<Folder::Listing, std::string> Folder::list() const {
  // A description of its own: reading through a duplicate would move this folder's shared offset.
  int fd = open_retrying(static_cast<int>(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text());
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  Listing out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISREG(st.st_mode))
      out.files.emplace_back(name);
    else if (S_ISDIR(st.st_mode))
      out.folders.emplace_back(name);
    else if (S_ISLNK(st.st_mode))
      out.links.emplace_back(name);
    else
      out.others.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(os_error_text(err));
  return out;
}

std::expected<FileIdentity, std::string> Folder::identity() const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return std::unexpected(errno_text());
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<Folder::EntryStatus, std::string> Folder::status(const fs::path& name) const {
  if (!single_component(name)) return std::unexpected(os_error_text(EINVAL));
  EntryStatus out;
  struct stat st;
  if (::fstatat(static_cast<int>(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return out;
    return std::unexpected(errno_text());
  }
  out.kind = S_ISREG(st.st_mode)   ? EntryStatus::Kind::file
             : S_ISDIR(st.st_mode) ? EntryStatus::Kind::folder
             : S_ISLNK(st.st_mode) ? EntryStatus::Kind::link
                                   : EntryStatus::Kind::other;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.links = static_cast<std::uint64_t>(st.st_nlink);
  using namespace std::chrono;
  out.modified = file_clock::from_sys(sys_seconds(seconds(st.st_mtim.tv_sec)) + nanoseconds(st.st_mtim.tv_nsec));
  return out;
}

std::expected<void, std::string> Folder::remove_folder(const fs::path& name) const {
  if (!single_component(name)) return std::unexpected(os_error_text(EINVAL));
  if (::unlinkat(static_cast<int>(handle_), name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno_text());
  return {};
}

std::expected<void, std::string> Folder::remove_tree(const fs::path& name) const {
  if (!single_component(name)) return std::unexpected(os_error_text(EINVAL));
  const int dir = static_cast<int>(handle_);
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return std::unexpected(errno_text());
  std::string first_error;
  int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (child >= 0) empty_folder(child, path_ / name, first_error);
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first_error.empty())
    first_error = errno_text() + ": " + (path_ / name).string();
  if (!first_error.empty()) return std::unexpected(first_error);
  return {};
}

std::expected<void, std::string> Folder::flush() const { return sync(); }

std::expected<void, std::string> Folder::sync() const {
  if (::fsync(static_cast<int>(handle_)) != 0) return std::unexpected(errno_text());
  return {};
}

namespace {

std::expected<int, File::OpenFailure> open_regular_at(int dir, const char* name) {
  int fd = open_retrying(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(File::OpenFailure{errno_text(), errno == ELOOP});
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(File::OpenFailure{os_error_text(err), false});
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(File::OpenFailure{os_error_text(EISDIR), false});
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(File::OpenFailure{os_error_text(EINVAL), true});
  }
  // Back to blocking reads for the content itself (of the status flags only O_NONBLOCK was set).
  ::fcntl(fd, F_SETFL, 0);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

}  // namespace

std::expected<File, File::OpenFailure> File::open_regular(const fs::path& path) {
  auto fd = open_regular_at(AT_FDCWD, path.c_str());
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

std::expected<File, File::OpenFailure> File::open_regular_in(const Folder& folder, const fs::path& name) {
  if (!single_component(name)) return std::unexpected(OpenFailure{os_error_text(EINVAL), false});
  auto fd = open_regular_at(static_cast<int>(folder.handle_), name.c_str());
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

std::expected<File, std::string> File::open_read_in(const Folder& folder, const fs::path& name) {
  auto file = open_regular_in(folder, name);
  if (!file) return std::unexpected(file.error().text);
  return std::move(*file);
}

std::expected<File, std::string> File::open_held_in(const Folder& folder, const fs::path& name) {
  return open_read_in(folder, name);
}

std::expected<File, std::string> File::create_in(const Folder& folder, const fs::path& name) {
  if (!single_component(name)) return std::unexpected(os_error_text(EINVAL));
  int fd = create_empty(static_cast<int>(folder.handle_), name.c_str());
  if (fd < 0) return std::unexpected(errno_text());
  return File(fd);
}

std::expected<File, std::string> File::open_append_in(const Folder& folder, const fs::path& name) {
  if (!single_component(name)) return std::unexpected(os_error_text(EINVAL));
  auto fd = open_append_at(static_cast<int>(folder.handle_), name.c_str());
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

std::expected<File, std::string> File::create_sparse_in(const Folder& folder, const fs::path& name,
                                                        std::uint64_t size) {
  if (!single_component(name)) return std::unexpected(os_error_text(EINVAL));
  auto fd = create_sparse_at(static_cast<int>(folder.handle_), name.c_str(), size);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

std::expected<File::Status, std::string> File::status() const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return std::unexpected(errno_text());
  Status out;
  out.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.executable = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  using namespace std::chrono;
  out.modified = file_clock::from_sys(sys_seconds(seconds(st.st_mtim.tv_sec)) + nanoseconds(st.st_mtim.tv_nsec));
  return out;
}

}  // namespace valdren::platform
