#include "client/verify.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "client/download_address.h"
#include "client/file_digest.h"
#include "client/install.h"
#include "crypto/sha256.h"
#include "host/args.h"
#include "host/json_limits.h"
#include "platform/platform.h"
#include "valdren/build_config.h"

namespace valdren::client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultEvent = "verify:progress";
// Small enough to stay in a core's L2 cache between the kernel's copy and the hashing of it.
constexpr std::size_t kHashBuffer = 128 * 1024;

using Entry = ChecksumEntry;

struct Outcome {
  enum class Kind { pending, missing, match, mismatch, failed } kind = Kind::pending;
  std::string error;
};

Outcome check_entry(const fs::path& root, const Entry& entry, std::vector<char>& buffer) {
  // A name that leaves the install folder is never opened: it counts as missing.
  EntryTarget where = entry_target(root, entry.name);
  if (where.kind == EntryTarget::Kind::skip) return {Outcome::Kind::missing, {}};
  std::error_code ec;
  auto status = fs::status(where.target, ec);
  if (ec || !fs::exists(status)) return {Outcome::Kind::missing, {}};
  auto hex = hash_regular_file(where.target, buffer);
  if (!hex) return {Outcome::Kind::failed, hex.error()};
  if (!*hex) return {Outcome::Kind::mismatch, {}};
  return {crypto::digest_text_matches(**hex, entry.expected) ? Outcome::Kind::match : Outcome::Kind::mismatch,
          {}};
}

// The order in which the workers take the entries: largest file first. Handing out the big files
// early balances the threads by bytes, so the run never ends with one thread deep in a big file
// while the other has nothing left. Unreadable sizes count as 0; the check itself finds out why.
std::vector<std::size_t> largest_first(const fs::path& root, const std::vector<Entry>& entries) {
  std::vector<std::uintmax_t> bytes(entries.size(), 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EntryTarget where = entry_target(root, entries[i].name);
    if (where.kind == EntryTarget::Kind::skip) continue;
    std::error_code ec;
    auto size = fs::file_size(where.target, ec);
    if (!ec) bytes[i] = size;
  }
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return bytes[a] > bytes[b]; });
  return order;
}

// Hashes the entries on a few threads, in the order given, while the caller takes the outcomes
// strictly in list order.
class OrderedChecks {
 public:
  OrderedChecks(const fs::path& root, const std::vector<Entry>& entries, std::vector<std::size_t> order,
                unsigned workers)
      : root_(root), entries_(entries), order_(std::move(order)), outcomes_(entries.size()) {
    try {
      for (unsigned w = 0; w < workers; ++w) threads_.emplace_back([this] { work(); });
    } catch (...) {
      join();
      throw;
    }
  }
  ~OrderedChecks() { join(); }

  Outcome take(std::size_t i) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return outcomes_[i].kind != Outcome::Kind::pending; });
    return std::move(outcomes_[i]);
  }

 private:
  void work() {
    std::vector<char> buffer(kHashBuffer);
    for (;;) {
      if (stop_.load()) return;
      std::size_t n = next_.fetch_add(1);
      if (n >= order_.size()) return;
      const std::size_t i = order_[n];
      Outcome o;
      try {
        o = check_entry(root_, entries_[i], buffer);
      } catch (const std::exception& e) {
        // The run gives up with it when it reaches this entry, rather than waiting for it forever.
        o = {Outcome::Kind::failed, e.what()};
      }
      std::lock_guard lock(mutex_);
      outcomes_[i] = std::move(o);
      ready_.notify_all();
    }
  }

  void join() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  const fs::path& root_;
  const std::vector<Entry>& entries_;
  const std::vector<std::size_t> order_;
  std::vector<Outcome> outcomes_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

unsigned worker_count(const VerifyOptions& options, std::size_t entries) {
  unsigned n = options.workers;
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(n, entries)));
}

class Run {
 public:
  Run(CommandContext& ctx, std::string event, const VerifyOptions& options)
      : ctx_(ctx), event_(std::move(event)), options_(options) {}

  // The completed result, or the text the run gave up with.
  std::expected<Json, std::string> verify(const std::string& list_url, const std::string& install_path) {
    std::optional<std::vector<Entry>> entries;
    {
      if (auto allowed = check_download_address(list_url, options_.net.download_base); !allowed)
        return std::unexpected(allowed.error());
      net::Request request = make_request(list_url, options_.net);
      request.max_body = kMaxChecksumListSize;
      auto response = net::get_all(request);
      if (!response) return std::unexpected(response.error());
      entries = decode_checksum_list(response->body);
    }
    if (!entries) return std::unexpected(std::string(net::kDecodeError));

    const std::size_t total = std::max<std::size_t>(1, entries->size());
    emit(Json{{"checked", 0}, {"percent", 0.0}, {"total", total}, {"type", "start"}});

    const fs::path root = platform::path_from_utf8(install_path);
    std::vector<std::string> missing, mismatched;
    if (!entries->empty()) {
      const unsigned workers = worker_count(options_, entries->size());
      std::vector<std::size_t> order(entries->size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      if (workers > 1) order = largest_first(root, *entries);
      OrderedChecks checks(root, *entries, std::move(order), workers);
      for (std::size_t i = 0; i < entries->size(); ++i) {
        Outcome o = checks.take(i);
        switch (o.kind) {
          case Outcome::Kind::failed:
            return std::unexpected(o.error);
          case Outcome::Kind::missing:
            missing.push_back((*entries)[i].name);
            break;
          case Outcome::Kind::mismatch:
            mismatched.push_back((*entries)[i].name);
            break;
          default:
            break;
        }
        double percent = static_cast<double>(i + 1) / static_cast<double>(total) * 100.0;
        emit(Json{{"checked", i + 1}, {"percent", percent}, {"total", total}, {"type", "progress"}});
      }
    }

    const bool all_ok = missing.empty() && mismatched.empty();
    if (all_ok) {
      if (auto started = launch(root); !started) return std::unexpected(started.error());
      emit(Json{{"message", "ok"}, {"type", "status"}});
    }
    emit(Json{{"all_ok", all_ok}, {"type", "done"}});
    if (all_ok) ctx_.exit_later(options_.exit_delay, 0);
    return Json{{"all_ok", all_ok}, {"mismatched", mismatched}, {"missing", missing}, {"ok", all_ok}};
  }

  void emit(const Json& payload) { ctx_.emit(event_, payload); }

 private:
  static std::expected<void, std::string> launch(const fs::path& root) {
    // Absolute before the check, so the program checked is the one started whatever the working folder
    // (the game starts in `root`, and a bare name never goes looking on the search path).
    std::error_code ec;
    fs::path program = fs::absolute(root / kGameProgram, ec);
    if (ec) return std::unexpected("Nem talalhato: " + platform::path_to_utf8(root / kGameProgram));
    auto status = fs::status(program, ec);
    if (ec || !fs::exists(status)) return std::unexpected("Nem talalhato: " + platform::path_to_utf8(program));
    auto started = platform::spawn_detached(program, {connect_address()}, root);
    if (!started) return std::unexpected("A kliens inditasa sikertelen: " + started.error());
    return {};
  }

  CommandContext& ctx_;
  std::string event_;
  const VerifyOptions& options_;
};

}  // namespace

std::optional<std::vector<ChecksumEntry>> decode_checksum_list(std::string_view body) {
  // The JSON reader would skip a byte-order mark; a JSON document has none.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Json doc = parse_json_within(body);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::vector<ChecksumEntry> entries;
  entries.reserve(doc.size());
  for (auto& [name, value] : doc.items()) {
    if (!value.is_string()) return std::nullopt;
    entries.push_back({name, value.get<std::string>()});
  }
  return entries;
}

std::string connect_address() {
  return "mtasa://" + std::string(config::game_host) + ":22003";
}

Answer verify_install_checksums_with(const Json& args, CommandContext& ctx, const VerifyOptions& options) {
  Args a("verify_install_checksums", args);
  auto list_url = a.required_string("checksumJsonUrl");
  if (!list_url) return std::unexpected(list_url.error());
  auto install_path = a.required_string("installPath");
  if (!install_path) return std::unexpected(install_path.error());
  auto event_name = a.optional_string("eventName");
  if (!event_name) return std::unexpected(event_name.error());

  Run run(ctx, event_name->value_or(std::string(kDefaultEvent)), options);
  std::expected<Json, std::string> outcome;
  try {
    outcome = run.verify(*list_url, *install_path);
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string(e.what()));
  }
  if (!outcome) {
    run.emit(Json{{"message", outcome.error()}, {"type", "error"}});
    return Json{{"error", outcome.error()}, {"ok", false}};
  }
  return *outcome;
}

Answer verify_install_checksums(const Json& args, CommandContext& ctx) {
  return verify_install_checksums_with(args, ctx, {});
}

}  // namespace valdren::client
