#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

fs::path temp_root() {
  if (auto tmp = absolute_env_path("TMPDIR")) return *tmp;
  return "/tmp";
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes) {
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(errno_text());
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(os_error_text(err));
  };
  // Keep the usual permissions of a user file rather than mkstemp's 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0) return fail(errno);
  if (!write_all(fd, bytes)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(os_error_text(err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(os_error_text(err));
  }
  // Make the rename itself durable.
  int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text());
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

std::expected<void, std::string> spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                                                const fs::path& working_dir) {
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
  if (err == 0) err = ::posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
  if (err == 0) err = ::posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
  if (err == 0 && !working_dir.empty())
    err = ::posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  // Its own session: a signal to the launcher's terminal never reaches the started program.
  if (err == 0) err = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t child = -1;
  if (err == 0) {
    err = file.has_parent_path() ? ::posix_spawn(&child, argv[0], &actions, &attr, argv.data(), environ)
                                 : ::posix_spawnp(&child, argv[0], &actions, &attr, argv.data(), environ);
  }
  if (err == ENOEXEC && file.has_parent_path()) {
    // As execvp did: a file the system cannot run by itself (a script without "#!") goes to the shell.
    std::string shell = "/bin/sh";
    argv.insert(argv.begin(), shell.data());
    err = ::posix_spawn(&child, shell.c_str(), &actions, &attr, argv.data(), environ);
  }
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected(os_error_text(err));

  // Nobody waits for the program, so a thread of its own reaps it and it never lingers as a zombie.
  try {
    std::thread([child] {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the ended program stays a zombie until the launcher exits; it still started.
  }
  return {};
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
  return spawn_detached("xdg-open", {folder}, {});
}

std::expected<void, std::string> open_with_default_handler(const std::string& url) {
  return spawn_detached("xdg-open", {url}, {});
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

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work) {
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
  if (int joined = ::pthread_join(thread, nullptr); joined != 0) return std::unexpected(os_error_text(joined));
  return {};
}

std::expected<bool, std::string> create_private_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return std::unexpected(errno_text());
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

std::expected<File, std::string> File::create(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_text());
  return File(fd);
}

std::expected<File, std::string> File::open_append(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_text());
  return File(fd);
}

std::expected<File, std::string> File::create_sparse(const fs::path& path, std::uint64_t size) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_text());
  File file(fd);
  // Files here are sparse by themselves: the length costs no disk until written.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return std::unexpected(errno_text());
  return file;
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

}  // namespace valdren::platform
