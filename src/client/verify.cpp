#include "client/verify.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/cancel.h"
#include "client/download_address.h"
#include "client/file_digest.h"
#include "client/markers.h"
#include "client/game_start.h"
#include "client/install.h"
#include "client/version_list.h"
#include "command/args.h"
#include "command/json_limits.h"
#include "crypto/sha256.h"
#include "log/log.h"
#include "platform/platform.h"
#include "state/settings.h"
#include "valdren/build_config.h"

namespace valdren::client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultEvent = "verify:progress";
// Small enough to stay in a core's L2 cache between the kernel's copy and the hashing of it.
constexpr std::size_t kHashBuffer = 128 * 1024;
// How often the progress is passed on while files are being hashed: faster than a screen redraws.
constexpr std::chrono::milliseconds kReaderPace{10};

using Entry = ChecksumEntry;

struct Outcome {
  enum class Kind { pending, missing, match, mismatch, failed } kind = Kind::pending;
  std::string error;
};

// Whether nothing stands at `relative` below `root`, or a link there leads nowhere.
bool missing_below(const platform::Folder& root, const fs::path& relative) {
  using Kind = platform::Folder::EntryStatus::Kind;
  auto parent = root.descend(relative.parent_path(), false);
  if (!parent) {
    // Missing on the way, or a link there, as the system tells for the whole path.
    std::error_code ec;
    return !fs::exists(fs::status(root.path() / relative, ec));
  }
  auto status = parent->status(relative.filename());
  if (!status) return false;
  if (status->kind == Kind::missing) return true;
  if (status->kind != Kind::link) return false;
  // Only looked at, never opened: the link itself already makes the file unlike the list.
  std::error_code ec;
  return !fs::exists(fs::status(parent->path() / relative.filename(), ec));
}

Outcome check_entry(const platform::Folder* root, const std::optional<fs::path>& relative, const Entry& entry,
                    std::vector<char>& buffer) {
  if (root == nullptr || !relative) return {Outcome::Kind::missing, {}};
  auto hex = hash_regular_file(*root, *relative, buffer);
  if (!hex || !*hex) {
    // Asked only when the file could not be hashed: nothing there (a dangling link included) is missing.
    if (missing_below(*root, *relative)) return {Outcome::Kind::missing, {}};
    if (!hex) return {Outcome::Kind::failed, hex.error()};
    return {Outcome::Kind::mismatch, {}};
  }
  return {crypto::digest_text_matches(**hex, entry.expected) ? Outcome::Kind::match : Outcome::Kind::mismatch,
          {}};
}

// The order in which the workers take the entries: the files big enough to leave one thread hashing
// alone at the end go first, largest first; the rest follow in list order, so the progress the
// player sees moves along while the hashing runs instead of jumping at its end. No file taken late is
// more than a small share of the work. Unreadable sizes count as 0; the check itself finds out why.
std::vector<std::size_t> hashing_order(const std::vector<std::uintmax_t>& bytes, unsigned workers) {
  std::uintmax_t total = 0;
  for (auto b : bytes) total += b;
  const std::uintmax_t big = std::max<std::uintmax_t>(1, total / (64 * std::uintmax_t{workers}));
  std::vector<std::size_t> order;
  order.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] >= big) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return bytes[a] > bytes[b]; });
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] < big) order.push_back(i);
  return order;
}

// Checks the entries on a few threads while the caller takes the outcomes strictly in list order.
// The threads first share out finding where each entry is and how big it is (thousands of look-ups
// that one thread alone would do while the other core idles), then hash in `hashing_order`.
class OrderedChecks {
 public:
  // `root` is the install folder opened, or null when it could not be: every file is then missing.
  OrderedChecks(const platform::Folder* root, const std::vector<Entry>& entries, unsigned workers)
      : root_(root),
        entries_(entries),
        workers_(workers),
        targets_(entries.size()),
        bytes_(entries.size(), 0),
        prepare_errors_(entries.size()),
        outcomes_(entries.size()) {
    try {
      for (unsigned w = 0; w < workers; ++w) threads_.emplace_back([this] { work(); });
    } catch (...) {
      join();
      throw;
    }
  }
  ~OrderedChecks() { join(); }

  // Waits for entry i. Rather than being woken by every file, the caller looks in at a steady pace
  // (a wake-up costs the hashing threads a core for a moment) and takes all that is ready then; the
  // last outcome wakes it at once.
  Outcome take(std::size_t i) {
    std::unique_lock lock(mutex_);
    while (outcomes_[i].kind == Outcome::Kind::pending) {
      if (!broken_.empty()) return {Outcome::Kind::failed, broken_};
      ready_.wait_for(lock, kReaderPace);
    }
    return std::move(outcomes_[i]);
  }

 private:
  static constexpr std::size_t kPrepareBatch = 64;

  void work() {
    try {
      prepare();
      if (await_order()) hash();
    } catch (const std::exception& e) {
      // A thread short of memory for its own needs: the run gives up rather than wait for it.
      give_up(e.what());
    }
  }

  void give_up(const char* text) {
    {
      std::lock_guard lock(mutex_);
      if (broken_.empty()) broken_ = text;
      stop_.store(true);
    }
    order_ready_.notify_all();
    ready_.notify_all();
  }

  void hash() {
    std::vector<char> buffer(kHashBuffer);
    for (;;) {
      if (stop_.load()) return;
      std::size_t n = next_.fetch_add(1);
      if (n >= order_.size()) return;
      const std::size_t i = order_[n];
      Outcome o;
      try {
        if (!prepare_errors_[i].empty())
          o = {Outcome::Kind::failed, prepare_errors_[i]};
        else
          o = check_entry(root_, targets_[i], entries_[i], buffer);
      } catch (const std::exception& e) {
        // The run gives up with it when it reaches this entry, rather than waiting for it forever.
        o = {Outcome::Kind::failed, e.what()};
      }
      std::lock_guard lock(mutex_);
      outcomes_[i] = std::move(o);
      if (++done_ == outcomes_.size()) ready_.notify_one();
    }
  }

  // A name that leaves the install folder keeps no target: it is never opened and counts as missing.
  void prepare() {
    for (;;) {
      if (stop_.load()) return;
      const std::size_t first = prepare_next_.fetch_add(kPrepareBatch);
      if (first >= entries_.size()) return;
      const std::size_t end = std::min(entries_.size(), first + kPrepareBatch);
      for (std::size_t i = first; i < end; ++i) {
        try {
          if (root_ == nullptr) continue;
          EntryTarget where = entry_target(root_->path(), entries_[i].name);
          if (where.kind == EntryTarget::Kind::skip) continue;
          if (workers_ > 1) {
            // Only the order of the work: a wrong size costs time, never a wrong answer.
            std::error_code ec;
            auto size = fs::file_size(where.target, ec);
            if (!ec) bytes_[i] = size;
          }
          targets_[i] = std::move(where.relative);
        } catch (const std::exception& e) {
          prepare_errors_[i] = e.what();
        }
      }
    }
  }

  // The last thread through the preparation decides the order; false when the run is being stopped.
  bool await_order() {
    std::unique_lock lock(mutex_);
    if (++prepared_ == workers_) {
      // One thread reads no sizes: every file is then small, and the order is the list's.
      order_ = hashing_order(bytes_, workers_);
      ordered_ = true;
      order_ready_.notify_all();
    }
    order_ready_.wait(lock, [&] { return ordered_ || stop_.load(); });
    return ordered_ && !stop_.load();
  }

  void join() {
    {
      std::lock_guard lock(mutex_);
      stop_.store(true);
    }
    order_ready_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  const platform::Folder* root_;
  const std::vector<Entry>& entries_;
  const unsigned workers_;
  // Written by the preparation, each entry by one thread; read only once the order is out.
  std::vector<std::optional<fs::path>> targets_;
  std::vector<std::uintmax_t> bytes_;
  std::vector<std::string> prepare_errors_;
  std::vector<std::size_t> order_;
  std::vector<Outcome> outcomes_;
  std::mutex mutex_;
  std::condition_variable ready_, order_ready_;
  unsigned prepared_ = 0;
  bool ordered_ = false;
  std::string broken_;
  std::size_t done_ = 0;
  std::atomic<std::size_t> prepare_next_{0}, next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

unsigned worker_count(const VerifyOptions& options, std::size_t entries) {
  unsigned n = options.workers;
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(n, entries)));
}

// The kept list, when it belongs to `version` and reads as a checksum list.
std::optional<std::vector<Entry>> read_kept_list(const fs::path& root, const std::string& version) {
  auto marker = read_marker(root / kKeptList, kMaxKeptListBytes);
  if (!marker.bytes) return std::nullopt;
  Json doc = parse_json_within(*marker.bytes);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto kept_version = doc.find("version"), list = doc.find("list");
  if (kept_version == doc.end() || !kept_version->is_string() || *kept_version != version || list == doc.end() ||
      !list->is_object())
    return std::nullopt;
  return decode_checksum_list(list->dump());
}

// Keeps the list the files just passed with, for a start without the server. A list that cannot be
// kept costs only that later start: the game still starts now.
void keep_list(std::expected<platform::Folder, std::string>& folder, const fs::path& root, const std::string& version,
               const std::vector<Entry>& entries) {
  if (!folder) folder = platform::Folder::open(root);
  Json list = Json::object();
  for (const auto& entry : entries) list[entry.name] = entry.expected;
  Json doc{{"list", std::move(list)}, {"version", version}};
  std::expected<void, std::string> kept = std::unexpected(folder ? std::string() : folder.error());
  if (folder) kept = replace_file(*folder, kKeptList, doc.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!kept) log::write("client verify: the list could not be kept: " + kept.error());
}

class Run {
 public:
  Run(CommandContext& ctx, std::string event, const VerifyOptions& options)
      : ctx_(ctx), event_(std::move(event)), options_(options) {}

  // The completed result, or the text the run gave up with.
  std::expected<Json, std::string> verify(const std::string& list_url, const std::string& install_path) {
    const fs::path root = platform::path_from_utf8(install_path);
    auto how = prepare_game_start(state::load_settings(), root / kGameProgram);
    if (!how) return std::unexpected(how.error());
    // Files another account can swap vouch for nothing: said before the list is even fetched. A folder
    // that cannot be looked at yet (not there) is left to the check, which finds its files missing.
    if (auto shared = refuse_shared_folder(root, false); !shared) return std::unexpected(shared.error());
    std::optional<std::vector<Entry>> entries;
    const std::optional<std::string> version = recorded_version(root);
    bool offline = false;
    {
      if (auto allowed = check_download_address(list_url, options_.net.download_base); !allowed)
        return std::unexpected(allowed.error());
      // The installed version's own list, where the site keeps one: the current list may already be the
      // next release's while it is being uploaded.
      if (version)
        if (auto listed = fetch_version_list(list_url, *version, options_.net)) entries = std::move(listed->entries);
      if (!entries) {
        net::Request request = pinned_request(list_url, options_.net);
        request.max_body = kMaxChecksumListSize;
        auto response = net::get_all(request);
        // No answer at all, or a server that cannot serve now: the list the installed version last passed
        // with stands in. A server that answered a list it cannot read is not offline, and fails as ever.
        if (!response || response->head.status >= 500) {
          if (version) entries = read_kept_list(root, *version);
          offline = entries.has_value();
          if (offline)
            log::write("client verify: no list could be fetched (" +
                       (response ? std::to_string(response->head.status) : response.error()) +
                       "), checking against the kept list of version " + *version);
        }
        if (!entries) {
          if (!response) return std::unexpected(response.error());
          entries = decode_checksum_list(response->body);
        }
      }
    }
    if (!entries) return std::unexpected(std::string(net::kDecodeError));
    log::write("client verify: " + std::to_string(entries->size()) + " files listed in " + install_path);

    const std::size_t total = std::max<std::size_t>(1, entries->size());
    Json start{{"checked", 0}, {"percent", 0.0}, {"total", total}, {"type", "start"}};
    if (offline) start["offline"] = true;
    emit(start);

    std::vector<std::string> missing, mismatched;
    std::expected<platform::Folder, std::string> folder = std::unexpected(std::string());
    std::optional<platform::File> program;
    if (!entries->empty()) {
      const unsigned workers = worker_count(options_, entries->size());
      folder = platform::Folder::open(root);
      if (folder) {
        // Held from before its hash to the start, so the program started is the one hashed (on Windows;
        // elsewhere the folder's rights are what keep other accounts from swapping it).
        if (auto held = platform::File::open_held_in(*folder, platform::path_from_utf8(kGameProgram)))
          program.emplace(std::move(*held));
      }
      OrderedChecks checks(folder ? &*folder : nullptr, *entries, workers);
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
    log::write("client verify: " + std::to_string(missing.size()) + " missing, " +
               std::to_string(mismatched.size()) + " differing");
    std::chrono::milliseconds watched{0};
    if (all_ok && !offline && version) keep_list(folder, root, *version, *entries);
    if (all_ok) {
      const auto began = std::chrono::steady_clock::now();
      if (auto started = launch(*how, root); !started) return std::unexpected(started.error());
      watched = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      log::write("client verify: the game started");
      emit(Json{{"message", "ok"}, {"type", "status"}});
    }
    emit(Json{{"all_ok", all_ok}, {"type", "done"}});
    // A watched start has already spent the wait, or some of it; a second of it (or all, when shorter)
    // stays after the watch, so the page's last word is seen.
    if (all_ok)
      ctx_.exit_later(std::max(options_.exit_delay - watched, std::min<std::chrono::milliseconds>(
                                                                  options_.exit_delay, std::chrono::seconds(1))),
                      0);
    Json result{{"all_ok", all_ok}, {"mismatched", mismatched}, {"missing", missing}, {"ok", all_ok}};
    if (offline) result["offline"] = true;
    return result;
  }

  void emit(const Json& payload) { ctx_.emit(event_, payload); }

 private:
  static std::expected<void, std::string> launch(const GameStart& how, const fs::path& root) {
    // Checked again right before the start, and now nothing unchecked goes: the folder must be there.
    if (auto shared = refuse_shared_folder(root, true); !shared) return std::unexpected(shared.error());
    // Absolute before the check, so the program checked is the one started whatever the working folder
    // (the game starts in `root`, and a bare name never goes looking on the search path).
    std::error_code ec;
    fs::path program = fs::absolute(root / kGameProgram, ec);
    if (ec) return std::unexpected("Nem talalhato: " + platform::path_to_utf8(root / kGameProgram));
    auto status = fs::status(program, ec);
    if (ec || !fs::exists(status)) return std::unexpected("Nem talalhato: " + platform::path_to_utf8(program));
    auto started = start_game(how, program, {connect_address()}, root);
    if (!started) return std::unexpected("A kliens inditasa sikertelen: " + started.error());
    return {};
  }

  CommandContext& ctx_;
  std::string event_;
  const VerifyOptions& options_;
};

}  // namespace

namespace {

// Reads the list straight into entries: a document of thousands of names is read on every game start,
// and building it as a tree first costs more than the rest of the set-up together. One level only: the
// top object of name -> digest text; anything else ends the reading.
class ChecksumListReader : public nlohmann::json_sax<Json> {
 public:
  std::vector<ChecksumEntry> entries;

  bool start_object(std::size_t) override { return !std::exchange(opened_, true); }
  bool key(string_t& name) override {
    name_ = std::move(name);
    return true;
  }
  bool string(string_t& digest) override {
    if (!opened_) return false;
    entries.push_back({std::move(name_), std::move(digest)});
    return true;
  }
  bool end_object() override { return true; }
  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool opened_ = false;
  std::string name_;
};

}  // namespace

std::optional<std::vector<ChecksumEntry>> decode_checksum_list(std::string_view body) {
  // The JSON reader would skip a byte-order mark; a JSON document has none.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  ChecksumListReader reader;
  if (!Json::sax_parse(body.begin(), body.end(), &reader)) return std::nullopt;
  // In byte order of the names, a later duplicate winning.
  auto& entries = reader.entries;
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].name == entries[i].name) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.resize(kept);
  return std::move(entries);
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

  JobToken job;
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
