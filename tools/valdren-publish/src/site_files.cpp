#include "site_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>

#include <cerrno>
#include <ctime>
#include <cstring>
#include <random>

namespace valdren::publish {
namespace fs = std::filesystem;

namespace {

std::string system_error(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

fs::path temporary_beside(const fs::path& path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string suffix;
  for (int i = 0; i < 12; ++i) suffix += kHex[random() % 16];
  return path.parent_path() / ("." + path.filename().string() + ".publish-" + suffix);
}

std::expected<void, std::string> commit_file(const fs::path& temporary, const fs::path& path) {
  int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error("cannot open", temporary));
  bool synced = ::fsync(fd) == 0 && ::fchmod(fd, 0644) == 0;
  ::close(fd);
  if (!synced || ::rename(temporary.c_str(), path.c_str()) != 0) {
    std::string text = system_error("cannot put in place", path);
    std::error_code ec;
    fs::remove(temporary, ec);
    return std::unexpected(text);
  }
  // The rename itself reaches the disk with its folder.
  if (int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<void, std::string> write_site_file(const fs::path& path, std::string_view bytes) {
  const fs::path temporary = temporary_beside(path);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_error("cannot create", temporary));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string text = system_error("cannot write", temporary);
      ::close(fd);
      std::error_code ec;
      fs::remove(temporary, ec);
      return std::unexpected(text);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return commit_file(temporary, path);
}

std::string this_run() {
  std::string user = "?";
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) user = pw->pw_name;
  char host[256] = "?";
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '?', host[1] = '\0';
  host[sizeof host - 1] = '\0';
  return user + "@" + host + ", process " + std::to_string(::getpid());
}

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace valdren::publish
