#include "client/package_download.h"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "client/markers.h"
#include "crypto/sha256.h"
#include "platform/platform.h"

namespace valdren::client {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashBuffer = 1024 * 1024;

std::string mismatch_text(std::string_view expected, std::string_view computed) {
  return "Hibas ellenorzoosszeg a csomagon (varva " + std::string(expected) + ", kapott " +
         std::string(computed) + ")";
}

double percent_of(std::uint64_t done, std::uint64_t total) {
  return total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
}

// The first `length` bytes of `file` into `digest`.
std::expected<void, std::string> hash_prefix(const platform::Folder& root, std::uint64_t length,
                                             crypto::Sha256& digest) {
  auto in = platform::File::open_read_in(root, platform::path_from_utf8(kDownloadFile));
  if (!in) return std::unexpected(in.error());
  std::vector<char> buffer(kHashBuffer);
  while (length > 0) {
    auto n = in->read(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length)));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(std::string("unexpected end of file"));
    digest.update(std::string_view(buffer.data(), *n));
    length -= *n;
  }
  return {};
}

// Hashes on a thread of its own what the transfer hands it, so the download's thread only receives and
// writes: on a fast line the digest alone would take as long as the transfer. At most kQueued bytes
// wait, which bounds the memory whatever the two speeds.
class BackgroundDigest {
 public:
  explicit BackgroundDigest(crypto::Sha256& digest) : digest_(digest), worker_([this] { work(); }) {}
  ~BackgroundDigest() { finish(); }
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  void feed(std::string_view chunk) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queued_ + chunk.size() <= kQueued || queue_.empty(); });
    queued_ += chunk.size();
    queue_.emplace_back(chunk);
    ready_.notify_one();
  }
  // Waits until everything fed is in the digest.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_one();
    if (worker_.joinable()) worker_.join();
  }

 private:
  static constexpr std::size_t kQueued = 4 * 1024 * 1024;

  void work() {
    for (;;) {
      std::string chunk;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        chunk = std::move(queue_.front());
        queue_.pop_front();
      }
      digest_.update(chunk);
      {
        std::lock_guard lock(mutex_);
        queued_ -= chunk.size();
      }
      room_.notify_one();
    }
  }

  crypto::Sha256& digest_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  bool done_ = false;
  std::thread worker_;
};

// A part kept from an earlier run that this manifest may go on from.
struct Kept {
  DownloadRecord record;
  std::uint64_t length = 0;
};

std::string too_large(std::uint64_t size, std::uint64_t limit) {
  return "A csomag tul nagy: " + std::to_string(size) + " bajt (legfeljebb " + std::to_string(limit) + " bajt)";
}

std::optional<Kept> kept_part(const Manifest& manifest, const platform::Folder& root, std::uint64_t limit) {
  // Without the whole-package digest a spliced file could not be told from a good one.
  if (!manifest.sha256) return std::nullopt;
  auto record = read_download_record(root);
  if (!record || record->url != manifest.url || record->sha256 != *manifest.sha256 ||
      record->version != manifest.version || record->validator.empty() || record->size == 0 ||
      record->size > limit)
    return std::nullopt;
  auto status = root.status(platform::path_from_utf8(kDownloadFile));
  // A part with another name besides ours could be a file of the player's: it is started over, never added to.
  if (!status || status->kind != platform::Folder::EntryStatus::Kind::file || status->links != 1)
    return std::nullopt;
  const std::uint64_t length = status->size;
  if (length == 0 || length > record->size) return std::nullopt;
  return Kept{std::move(*record), length};
}

class Transfer {
 public:
  Transfer(const Manifest& manifest, const platform::Folder& root, const NetOptions& options, const Emit& emit,
           const TransferRoom& room)
      : manifest_(manifest),
        root_(root),
        options_(options),
        emit_(emit),
        room_(room) {}

  // Whether a kept part was taken up and then failed the whole-package digest: worth one fresh try.
  bool spliced_mismatch = false;

  std::expected<void, std::string> run(const std::optional<Kept>& kept) {
    if (manifest_.sha256) digest_.emplace();
    bool resume = false;
    if (kept) {
      resume = true;
      if (auto hashed = hash_prefix(root_, kept->length, *digest_); !hashed) resume = false;
      if (resume && kept->length == kept->record.size) {  // all there but unchecked
        if (room_)
          if (auto fits = room_(0, kept->record.size, 0); !fits) return std::unexpected(fits.error());
        return finish(true);
      }
      if (!resume) digest_.emplace();
    }

    net::Request request = make_request(manifest_.url, options_);
    if (resume) {
      request.headers.emplace_back("Range", "bytes=" + std::to_string(kept->length) + "-");
      request.headers.emplace_back("If-Range", kept->record.validator);
    }
    bool restart = false;
    bool aborted = false;
    bool oversized = false;
    std::optional<std::string> failure;
    // `base`: the kept bytes a resumed transfer goes on from, counted in its events, which tell of the
    // whole package from the first one.
    std::uint64_t total = 0, received = 0, base = 0;
    auto head = net::get(
        request,
        [&](const net::ResponseHead& h) {
          if (resume && h.status == 206) {
            auto range = parse_content_range(h.field("content-range").value_or(""));
            if (!range || range->first != kept->length || range->total != kept->record.size ||
                range->last + 1 != range->total) {
              restart = true;  // not the rest of the package we hold the start of
              return false;
            }
            if (range->total > options_.max_package_bytes) {
              failure = too_large(range->total, options_.max_package_bytes);
              return false;
            }
            total = range->last - range->first + 1;
            base = range->first;
            if (room_)
              if (auto fits = room_(total, range->total, 0); !fits) {
                failure = fits.error();
                return false;
              }
            auto opened = platform::File::open_append_in(root_, platform::path_from_utf8(kDownloadFile));
            if (!opened) {
              failure = opened.error();
              return false;
            }
            file_.emplace(std::move(*opened));
            return true;
          }
          if (resume && h.status == 416) {
            restart = true;
            return false;
          }
          if (h.status < 200 || h.status > 299) {
            failure = status_text(h.status, manifest_.url);
            return false;
          }
          // The whole package: whatever was kept is worthless now.
          resume = false;
          if (manifest_.sha256) digest_.emplace();
          total = h.content_length.value_or(0);
          if (total > options_.max_package_bytes) {
            failure = too_large(total, options_.max_package_bytes);
            return false;
          }
          // Before the kept part is given up: a refusal here leaves it for a later run. The part is
          // started over, so its bytes are room this transfer has.
          if (room_)
            if (auto fits = room_(h.content_length, h.content_length, kept_bytes()); !fits) {
              failure = fits.error();
              return false;
            }
          auto created = platform::File::create_in(root_, platform::path_from_utf8(kDownloadFile));
          if (!created) {
            failure = created.error();
            return false;
          }
          file_.emplace(std::move(*created));
          remember(h);
          return true;
        },
        [&](std::string_view chunk) {
          // A body of unannounced length is held to the same limit as it arrives.
          if (received + chunk.size() > options_.max_package_bytes) {
            failure = too_large(received + chunk.size(), options_.max_package_bytes);
            oversized = true;
            return false;
          }
          if (digest_) {
            if (!hashing_) hashing_.emplace(*digest_);
            hashing_->feed(chunk);
          }
          if (auto written = file_->write_all(chunk); !written) {
            failure = written.error();
            return false;
          }
          received += chunk.size();
          emit_(Json{{"downloaded", base + received},
                     {"percent", percent_of(base + received, base + total)},
                     {"total", base + total},
                     {"type", "download"}});
          return true;
        },
        &aborted);
    if (restart) {
      file_.reset();
      discard_download(root_);
      Transfer fresh(manifest_, root_, options_, emit_, room_);
      return fresh.run(std::nullopt);
    }
    if (oversized) {
      file_.reset();
      discard_download(root_);  // worth nothing, and as big as the limit
    }
    if (!head) return std::unexpected(aborted && failure ? *failure : head.error());
    if (!file_) return std::unexpected(std::string(net::kDecodeError));
    if (auto closed = file_->close(); !closed) return std::unexpected(closed.error());
    file_.reset();
    return finish(resume);
  }

 private:
  // The bytes a package file already there holds, which creating it anew gives back: only a plain file
  // with no other name, whose truncation frees its blocks.
  std::uint64_t kept_bytes() const {
    auto status = root_.status(platform::path_from_utf8(kDownloadFile));
    if (!status || status->kind != platform::Folder::EntryStatus::Kind::file || status->links != 1) return 0;
    return status->size;
  }

  // Keeps what the next run needs to go on from a cut: only with a validator to guard the splice,
  // a known length and the digest that checks the result.
  void remember(const net::ResponseHead& h) {
    std::string validator = resume_validator(h);
    if (!manifest_.sha256 || validator.empty() || !h.content_length || *h.content_length == 0) {
      (void)root_.remove_file(platform::path_from_utf8(kDownloadRecord));
      return;
    }
    DownloadRecord record{manifest_.url, *h.content_length, *manifest_.sha256, manifest_.version, validator};
    (void)write_download_record(root_, record);  // without it the next run only starts over
  }

  std::expected<void, std::string> finish(bool resumed) {
    hashing_.reset();  // everything received is in the digest
    if (!digest_) return {};
    std::string computed = crypto::to_hex(digest_->finish());
    if (crypto::digest_text_matches(computed, *manifest_.sha256)) return {};
    discard_download(root_);
    spliced_mismatch = resumed;
    return std::unexpected(mismatch_text(*manifest_.sha256, computed));
  }

  const Manifest& manifest_;
  const platform::Folder& root_;
  const NetOptions& options_;
  const Emit& emit_;
  const TransferRoom& room_;
  std::optional<crypto::Sha256> digest_;
  std::optional<BackgroundDigest> hashing_;  // after digest_: it goes first, before the digest it feeds
  std::optional<platform::File> file_;
};

}  // namespace

std::optional<DownloadRecord> read_download_record(const fs::path& file) {
  auto folder = platform::Folder::open(file.parent_path());
  if (!folder || file.filename() != platform::path_from_utf8(kDownloadRecord)) return std::nullopt;
  return read_download_record(*folder);
}

std::optional<DownloadRecord> read_download_record(const platform::Folder& root) {
  auto bytes = read_marker(root, kDownloadRecord, kMaxDownloadRecordBytes).bytes;
  if (!bytes) return std::nullopt;
  Json doc = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto size = doc.find("size");
  auto url = text("url"), sha256 = text("sha256"), version = text("version"), validator = text("validator");
  if (!url || !sha256 || !version || !validator || size == doc.end() || !size->is_number_unsigned())
    return std::nullopt;
  return DownloadRecord{*url, size->get<std::uint64_t>(), *sha256, *version, *validator};
}

namespace {

std::string record_text(const DownloadRecord& record) {
  Json doc{{"sha256", record.sha256},
           {"size", record.size},
           {"url", record.url},
           {"validator", record.validator},
           {"version", record.version}};
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::expected<void, std::string> write_download_record(const fs::path& file, const DownloadRecord& record) {
  return platform::write_file_atomic(file, record_text(record));
}

std::expected<void, std::string> write_download_record(const platform::Folder& root, const DownloadRecord& record) {
  return replace_file(root, kDownloadRecord, record_text(record));
}

std::string resume_validator(const net::ResponseHead& head) {
  // A weak ETag may not guard a range (RFC 9110 13.1.5); the date may.
  if (auto etag = head.field("etag"); etag && etag->size() >= 2 && etag->front() == '"' && etag->back() == '"')
    return *etag;
  if (auto date = head.field("last-modified"); date && !date->empty()) return *date;
  return {};
}

std::optional<ContentRange> parse_content_range(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  auto number = [&](char end) -> std::optional<std::uint64_t> {
    auto stop = end == '\0' ? text.size() : text.find(end);
    if (stop == std::string_view::npos || stop == 0) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + stop, n);
    if (ec != std::errc() || p != text.data() + stop) return std::nullopt;
    text.remove_prefix(stop == text.size() ? stop : stop + 1);
    return n;
  };
  auto first = number('-'), last = number('/'), total = number('\0');
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

std::string status_text(long status, std::string_view url) {
  std::string code = std::to_string(status);
  while (code.size() < 3) code.insert(code.begin(), '0');
  std::string_view reason = net::canonical_reason(status);
  return "HTTP " + code + " " +
         (reason.empty() ? std::string("<unknown status code>") : std::string(reason)) + " - " +
         std::string(url);
}

std::expected<void, std::string> download_package(const Manifest& manifest, const platform::Folder& root,
                                                  const NetOptions& options, const Emit& emit,
                                                  const TransferRoom& room) {
  auto kept = kept_part(manifest, root, options.max_package_bytes);
  Transfer first(manifest, root, options, emit, room);
  auto done = first.run(kept);
  // A kept part that spoils the digest (a file changed on disk, a server that reused its validator)
  // costs one fresh download, not a failed run.
  if (!done && first.spliced_mismatch) {
    Transfer fresh(manifest, root, options, emit, room);
    return fresh.run(std::nullopt);
  }
  return done;
}

void discard_download(const platform::Folder& root) {
  (void)root.remove_file(platform::path_from_utf8(kDownloadFile));
  (void)root.remove_file(platform::path_from_utf8(kDownloadRecord));
}

}  // namespace valdren::client
