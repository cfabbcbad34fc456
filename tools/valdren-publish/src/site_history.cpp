/*
 * Reads and formats the site's publish history, loads checksum lists and lets one run at a time
 * work on a site. read_history and history_text are two directions of one JSON format, so a key
 * changed in one must change in the other. SiteLock::take polls a file lock and, once it has it,
 * records this run in a holder file, which a run that gives up waiting quotes in its error. The
 * destructor removes that file and then lets go of the lock.
 */
#include "site_history.h"

#include <thread>

#include "client/checksum_list.h"
#include "client/verify.h"
#include "command/command.h"
#include "site_files.h"

namespace valdren::publish {
namespace fs = std::filesystem;

std::expected<std::vector<Published>, std::string> read_history(const fs::path& site) {
  const fs::path path = site / kHistoryPath;
  std::error_code ec;
  // No file yet means nothing has been published, which is an empty history and not an error.
  if (!fs::exists(path, ec)) return std::vector<Published>{};
  auto text = platform::read_file(path);
  if (!text) return std::unexpected("cannot read " + path.string() + ": " + text.error());
  std::vector<Published> out;
  try {
    const Json parsed = Json::parse(*text);
    // at throws on a missing key and get on a wrong type, so one bad entry rejects the whole
    // history.
    for (const auto& e : parsed.at("published"))
      out.push_back({e.at("version").get<std::string>(), e.at("time").get<std::string>(),
                     e.at("package").get<std::string>(), e.at("sha256").get<std::string>(),
                     e.at("list").get<std::string>(), e.at("list_sha256").get<std::string>()});
  } catch (const std::exception&) {
    // Never guessed around: the history decides what a version number may still mean.
    return std::unexpected(path.string() + " is not a publish history this tool wrote; put it right or move it away");
  }
  return out;
}

std::string history_text(const std::vector<Published>& history) {
  Json entries = Json::array();
  for (const auto& p : history)
    entries.push_back({{"version", p.version}, {"time", p.time}, {"package", p.package}, {"sha256", p.sha256},
                       {"list", p.list}, {"list_sha256", p.list_sha256}});
  return Json{{"published", entries}}.dump(1) + "\n";
}

std::expected<std::string, std::string> versioned_list_path(const std::string& version) {
  auto name = client::version_file_name(version);
  if (!name) return std::unexpected(name.error());
  return "data/checksum/" + *name + ".json";
}

// An unreadable file and one that does not decode both give nullopt. If a name occurs twice in the
// list, the later entry wins.
std::optional<Digests> read_list(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  auto list = client::decode_checksum_list(*text);
  if (!list) return std::nullopt;
  Digests out;
  for (const auto& e : *list) out[e.name] = e.expected;
  return out;
}

std::expected<SiteLock, std::string> SiteLock::take(const fs::path& site, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Three outcomes: an error, a lock, or an empty result while another run holds it. Only the
    // last leads to another try.
    auto lock = platform::FileLock::try_acquire(site / kLockPath);
    if (!lock) return std::unexpected("cannot lock the site folder " + site.string() + ": " + lock.error());
    if (*lock) {
      const fs::path holder = site / kHolderPath;
      if (auto written = write_site_file(holder, this_run() + ", since " + utc_now() + "\n"); !written)
        return std::unexpected(written.error());
      return SiteLock(std::move(**lock), holder);
    }
    // Tested after the attempt, so a wait of 0 still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      auto who = platform::read_file(site / kHolderPath);
      // The holder file can be absent, for instance when the other run has the lock but has not
      // written its name yet.
      std::string text = who ? *who : std::string("someone whose run left no name");
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      return std::unexpected("another run is publishing to " + site.string() + " (" + text +
                             "); try again once it has finished");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

SiteLock::~SiteLock() {
  if (!lock_) return;
  // The holder goes first, while the lock still says it is ours.
  std::error_code ec;
  // Removed after the release, it could be the next run's file. The error code keeps the
  // destructor from throwing.
  fs::remove(holder_, ec);
  lock_.reset();
}

}  // namespace valdren::publish
