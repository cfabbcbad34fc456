#pragma once
// What a site folder remembers of its own publishing: the lock that lets one run at a time write it, and
// the history of published client versions ("older" and "newest" mean earlier and later in it).
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace valdren::publish {

inline constexpr const char* kHistoryPath = "data/history.json";
inline constexpr const char* kLockPath = ".valdren-publish.lock";
inline constexpr const char* kHolderPath = ".valdren-publish.holder";

using Digests = std::map<std::string, std::string>;  // checksum list: name -> SHA-256

// One publish of a client version.
struct Published {
  std::string version;
  std::string time;         // UTC, RFC 3339
  std::string package;      // site path of the package
  std::string sha256;       // the package's
  std::string list;         // site path of the version's checksum list
  std::string list_sha256;  // of that list's bytes: it vouches for the version once the list is pruned
};

// The history, oldest first; empty when the site has none yet.
std::expected<std::vector<Published>, std::string> read_history(const std::filesystem::path& site);
std::string history_text(const std::vector<Published>& history);

// The site path of the list kept for `version`: "data/checksum/<version_file_name>.json".
std::expected<std::string, std::string> versioned_list_path(const std::string& version);

// A checksum list file as the launcher reads it; nullopt when it is missing or unreadable.
std::optional<Digests> read_list(const std::filesystem::path& path);

// The site folder's lock, held for a whole run. While it is held the holder file names who holds it.
class SiteLock {
 public:
  // Waits up to `wait` for another run to finish, then refuses, naming that run.
  static std::expected<SiteLock, std::string> take(const std::filesystem::path& site, std::chrono::milliseconds wait);
  SiteLock(SiteLock&& other) noexcept : lock_(std::move(other.lock_)), holder_(std::move(other.holder_)) {
    other.lock_.reset();
  }
  SiteLock& operator=(SiteLock&&) = delete;
  ~SiteLock();

 private:
  SiteLock(platform::FileLock lock, std::filesystem::path holder) : lock_(std::move(lock)), holder_(std::move(holder)) {}
  std::optional<platform::FileLock> lock_;
  std::filesystem::path holder_;
};




}  // namespace valdren::publish
