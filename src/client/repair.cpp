#include "client/repair.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "client/checksum_list.h"
#include "client/download_address.h"
#include "client/file_digest.h"
#include "client/install.h"
#include "client/local_copy.h"
#include "client/markers.h"
#include "client/ranged_package.h"
#include "client/verify.h"
#include "client/version_list.h"
#include "client/zip_reader.h"
#include "crypto/sha256.h"
#include "command/json_limits.h"
#include "log/log.h"
#include "platform/platform.h"

namespace valdren::client {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBuffer = 256 * 1024;
// The end of central directory record, a comment of up to 64 KiB, the ZIP64 locator and record.
constexpr std::uint64_t kTailLength = 22 + 0xFFFF + 20 + 56;
// Past these a repair is no cheaper than the whole package, and far chattier (client_bench shows where
// in place stops paying).
constexpr std::size_t kMaxRequests = 256;
constexpr std::uint64_t kMaxDirectory = 64 * 1024 * 1024;

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) { return u16(p) | (static_cast<std::uint32_t>(u16(p + 2)) << 16); }
std::uint64_t u64(const unsigned char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

std::string slashed(std::string name) {
  std::ranges::replace(name, '\\', '/');
  return name;
}

// Where the central directory lies, read from the package's last bytes.
std::optional<std::pair<std::uint64_t, std::uint64_t>> directory_span(const std::string& tail,
                                                                      std::uint64_t tail_first) {
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  if (tail.size() < 22) return std::nullopt;
  std::size_t eocd = tail.size() - 22 + 1;
  while (eocd-- > 0)
    if (std::memcmp(t + eocd, "PK\5\6", 4) == 0) break;
  if (eocd == static_cast<std::size_t>(-1)) return std::nullopt;
  std::uint64_t cd_size = u32(t + eocd + 12);
  std::uint64_t dir_end = tail_first + eocd;
  if (eocd >= 20 && std::memcmp(t + eocd - 20, "PK\6\7", 4) == 0) {
    std::uint64_t record = u64(t + eocd - 20 + 8);
    if (record < tail_first || record - tail_first + 56 > tail.size()) return std::nullopt;
    const unsigned char* r = t + (record - tail_first);
    if (std::memcmp(r, "PK\6\6", 4) != 0) return std::nullopt;
    cd_size = u64(r + 40);
    dir_end = record;
  }
  if (cd_size > dir_end || cd_size > kMaxDirectory) return std::nullopt;
  return std::pair{dir_end - cd_size, dir_end};
}

std::optional<std::string> installed_version(const platform::Folder& root) {
  auto bytes = read_marker(root, kVersionMarker, kMaxVersionMarkerBytes).bytes;
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::string(trim_whitespace(*bytes));
}

// Whether the first component of `relative` is one of the launcher's own names (".valdren_" in any
// letter case), where a package has nothing to put.
bool names_launcher_file(const fs::path& relative) {
  if (relative.empty()) return false;
  const std::string first = platform::path_to_utf8(*relative.begin());
  constexpr std::string_view prefix = ".valdren_";
  return first.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), first.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

struct PackageFile {
  std::uint64_t index;
  std::string name;  // "/" separators
  fs::path target, relative;
  const std::string* expected;  // the list's digest
};

// The scratch file goes whatever way the repair ends, closed first (Windows keeps an open file).
struct ScratchFile {
  const platform::Folder& root;
  std::optional<platform::File>& handle;
  static fs::path name() { return platform::path_from_utf8(kRepairFile); }
  ~ScratchFile() {
    handle.reset();
    (void)root.remove_file(name());
  }
};

// The files whose entries must be fetched: missing, other content than the list's, or not a regular file
// (a link or a pipe in its place is replaced). Nullopt when a file that matches the list is not what the
// package's directory states (size, CRC-32): the list belongs to another package, so keeping that file
// would put an old version under the new marker. Hashed on both cores: an update reads the whole install.
std::optional<std::vector<const PackageFile*>> to_fetch(const platform::Folder& root, const ZipReader& archive,
                                                        const std::vector<PackageFile>& files,
                                                        const std::atomic<bool>* cancel) {
  enum : char { keep, fetch, disagree };
  std::vector<char> verdict(files.size(), keep);
  // Read before the threads start: libzip promises nothing about one archive used from two.
  std::vector<std::optional<ZipReader::Stated>> stated;
  stated.reserve(files.size());
  for (const auto& f : files) stated.push_back(archive.stated(f.index));
  std::atomic<std::size_t> next = 0;
  auto work = [&] {
    std::vector<char> buffer(kBuffer);
    for (std::size_t i; (i = next++) < files.size();) {
      // A cancelled run stops reading the install; what is left unread counts as disagreeing.
      if (cancel != nullptr && cancel->load()) {
        verdict[i] = disagree;
        continue;
      }
      const PackageFile& f = files[i];
      auto facts = regular_file_facts(root, f.relative, buffer);
      if (!facts || !*facts || !crypto::digest_text_matches((*facts)->sha256, *f.expected)) {
        verdict[i] = fetch;
        continue;
      }
      if (!stated[i] || stated[i]->size != (*facts)->size || stated[i]->crc != (*facts)->crc) verdict[i] = disagree;
    }
  };
  {
    std::vector<std::jthread> helpers;
    if (std::thread::hardware_concurrency() > 1 && files.size() > 1) helpers.emplace_back(work);
    work();
  }
  std::vector<const PackageFile*> out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (verdict[i] == disagree) return std::nullopt;
    if (verdict[i] == fetch) out.push_back(&files[i]);
  }
  return out;
}

class Repair {
 public:
  Repair(const Manifest& manifest, const platform::Folder& root, const NetOptions& options, const Emit& emit,
         const RoomCheck& room, std::optional<PackageFigures>* unpacked, const Intend& intend)
      : root_(root),
        options_(options),
        emit_(emit),
        room_(room),
        intend_(intend),
        unpacked_(unpacked),
        version_(manifest.version),
        package_(manifest.url, options) {}

  std::expected<std::optional<std::vector<std::string>>, std::string> run(const std::string& manifest_url,
                                                                           std::optional<ListSeen>* list_seen) {
    auto seen = fetch_checksum_list(manifest_url, version_, options_);
    if (!seen) return std::nullopt;
    if (list_seen != nullptr) *list_seen = *seen;
    const std::vector<ChecksumEntry>* list = &seen->entries;

    // The directory, at its place in a file as long as the package; the rest stays unwritten.
    std::string tail;
    if (!package_.fetch(std::nullopt, kTailLength, [&](std::uint64_t, std::string_view chunk) {
          tail.append(chunk);
          return tail.size() <= kTailLength;
        }))
      return std::nullopt;
    const std::uint64_t size = package_.size();
    const std::uint64_t tail_first = size - tail.size();
    auto dir = directory_span(tail, tail_first);
    if (!dir) return std::nullopt;
    const std::uint64_t cd_start = dir->first;

    ScratchFile scratch{root_, file_};
    auto sparse = platform::File::create_sparse_in(root_, scratch.name(), size);
    if (!sparse) return std::nullopt;
    file_.emplace(std::move(*sparse));
    if (!file_->write_at(tail_first, tail)) return std::nullopt;
    if (cd_start < tail_first &&
        !package_.fetch(cd_start, tail_first - cd_start,
                        [&](std::uint64_t at, std::string_view chunk) { return bool(file_->write_at(at, chunk)); }))
      return std::nullopt;

    auto readable = platform::File::open_read_in(root_, scratch.name());
    if (!readable) return std::nullopt;
    auto archive = ZipReader::open(std::move(*readable));
    if (!archive) return std::nullopt;
    if (unpacked_ != nullptr) {
      std::uint64_t sum = 0;
      for (std::uint64_t i = 0; i < archive->size(); ++i)
        if (auto stated = archive->stated(i)) sum += stated->size;
      *unpacked_ = PackageFigures{size, sum};
    }
    auto files = match_list(*archive, *list);
    if (!files) return std::nullopt;

    auto fetching = to_fetch(root_, *archive, *files, options_.cancel);
    if (!fetching) return std::nullopt;
    const std::vector<const PackageFile*>& damaged = *fetching;
    log::write("client install: in place, " + std::to_string(damaged.size()) + " of " +
               std::to_string(files->size()) + " files to fetch");
    std::vector<char> buffer(kBuffer);

    if (!damaged.empty()) {
      // Each new file beside the one it replaces, and its piece of the package in the scratch file.
      if (room_) {
        std::uint64_t pieces = tail_first - cd_start + tail.size(), files_size = 0;
        for (const PackageFile* f : damaged)
          if (auto stated = archive->stated(f->index)) files_size += stated->size;
        if (auto room = room_(pieces + files_size, files_size); !room) return std::unexpected(room.error());
      }
      if (intend_) {
        std::vector<std::string> names;
        for (const auto& f : *files) names.push_back(f.name);
        if (auto noted = intend_(names); !noted) return std::unexpected(noted.error());
      }
      std::size_t written = 0;
      auto extracted = [&] {
        ++written;
        emit_(Json{{"percent", static_cast<double>(written) / static_cast<double>(damaged.size()) * 100.0},
                   {"type", "extract"}});
      };
      // What the install holds under another name is copied, not fetched; none of those sources is
      // written by this run, so the order of the copies does not matter.
      std::vector<const PackageFile*> fetching;
      const LocalSources local = local_sources(*archive, *files, damaged);
      for (const PackageFile* f : damaged) {
        auto from = local.find(*f->expected);
        if (!from) {
          fetching.push_back(f);
          continue;
        }
        auto parent = root_.descend(f->relative.parent_path(), true);
        if (!parent) return std::unexpected(parent.error());
        auto copied = copy_installed_file(root_, *from, *parent, f->relative.filename(),
                                          archive->unix_permissions(f->index), *f->expected, buffer);
        if (!copied) return std::unexpected(copied.error());
        if (!*copied) {
          fetching.push_back(f);
          continue;
        }
        (void)parent->sync();
        extracted();
      }
      if (!fetching.empty() && !fetch_entries(*archive, fetching, cd_start)) return std::nullopt;
      file_.reset();
      for (const PackageFile* f : fetching) {
        auto outcome = unpack(*archive, *f, buffer);
        if (!outcome) return std::unexpected(outcome.error());
        if (!*outcome) return std::nullopt;
        extracted();
      }
    }
    std::vector<std::string> names;
    names.reserve(files->size());
    for (auto& f : *files) names.push_back(std::move(f.name));
    return names;
  }

 private:
  // The package's files, each tied to the list's digest. Nullopt, so that the whole package comes
  // instead and the manifest's digest vouches for it, when the list names a file the package lacks (it
  // describes another package), when the package holds a file the list does not name (nothing would
  // vouch for it), or when two entries land on one file (after ".." and in Windows' letter case).
  std::optional<std::vector<PackageFile>> match_list(const ZipReader& archive,
                                                     const std::vector<ChecksumEntry>& list) {
    std::map<std::string, const std::string*> listed;
    for (const auto& entry : list) listed.emplace(slashed(entry.name), &entry.expected);
    std::set<std::string> places, parents, folders;
    std::vector<PackageFile> files;
    for (std::uint64_t i = 0; i < archive.size(); ++i) {
      if (!archive.local_offset(i)) return std::nullopt;  // its layout was not understood
      if (archive.name_has_nul(i)) continue;  // never unpacked
      std::string name = archive.name(i);
      EntryTarget where = entry_target(root_.path(), name);
      if (where.kind == EntryTarget::Kind::folder) {
        // Nothing vouches for a folder entry here: one that is not on the way to a listed file, or
        // that names a launcher file, could only stand where a later file or marker must go.
        if (names_launcher_file(where.relative)) return std::nullopt;
        if (!where.relative.empty()) folders.insert(place_key(where.relative));
        continue;
      }
      if (where.kind != EntryTarget::Kind::file) continue;
      for (fs::path up = where.relative.parent_path(); !up.empty(); up = up.parent_path())
        parents.insert(place_key(up));
      // The place, not the name: "a/../b" and "B" are one file on Windows.
      if (!places.insert(place_key(where.relative)).second)
        return std::nullopt;
      name = slashed(std::move(name));
      auto digest = listed.find(name);
      if (digest == listed.end()) return std::nullopt;
      files.push_back({i, std::move(name), std::move(where.target), std::move(where.relative), digest->second});
    }
    if (files.size() != listed.size()) return std::nullopt;
    if (!std::ranges::includes(parents, folders)) return std::nullopt;
    return files;
  }

  // Where the damaged entries' content may already be: the package's files that stay as they are (the
  // list's digest vouches for them) and the files the earlier install listed that the package no longer
  // has (a rename), hashed when their size is one a damaged entry states.
  LocalSources local_sources(const ZipReader& archive, const std::vector<PackageFile>& files,
                             const std::vector<const PackageFile*>& damaged) const {
    LocalSources out;
    std::set<const PackageFile*> writing(damaged.begin(), damaged.end());
    std::set<std::string> places;
    for (const auto& f : files) {
      places.insert(place_key(f.relative));
      if (!writing.contains(&f)) out.add(f.relative, *f.expected);
    }
    std::set<std::uint64_t> sizes;
    for (const PackageFile* f : damaged)
      if (auto stated = archive.stated(f->index)) sizes.insert(stated->size);
    std::vector<fs::path> dropped;
    for (const auto& name : read_file_list(root_).value_or(std::vector<std::string>{})) {
      auto relative = contained_path({}, name);
      if (relative && !relative->empty() && !names_launcher_file(*relative) && !places.contains(place_key(*relative)))
        dropped.push_back(std::move(*relative));
    }
    out.add_candidates(root_, dropped, sizes);
    return out;
  }

  // Fetches the bytes of the damaged entries (local header, data, descriptor) into the scratch file.
  bool fetch_entries(const ZipReader& archive, const std::vector<const PackageFile*>& damaged,
                     std::uint64_t cd_start) {
    std::set<std::uint64_t> starts{cd_start};
    for (std::uint64_t i = 0; i < archive.size(); ++i) starts.insert(*archive.local_offset(i));
    std::vector<ByteSpan> pieces;
    for (const PackageFile* f : damaged) {
      std::uint64_t first = *archive.local_offset(f->index);
      auto next = starts.upper_bound(first);
      if (first >= cd_start || next == starts.end()) return false;
      pieces.push_back({first, *next});
    }
    std::uint64_t total = 0, received = 0;
    const bool fetched = package_.fetch_pieces(
        pieces, kMaxRequests, package_.size() / 2, [&](std::uint64_t bytes) { total = received + bytes; },
        [&](std::uint64_t at, std::string_view chunk) {
          if (!file_->write_at(at, chunk)) return false;
          received += chunk.size();
          // The whole package's size beside it, so the page can say how much less this is.
          emit_(Json{{"downloaded", received},
                     {"package_size", package_.size()},
                     {"percent", static_cast<double>(received) / static_cast<double>(total) * 100.0},
                     {"total", total},
                     {"type", "download"}});
          return true;
        });
    if (!fetched) return false;
    return file_->close().has_value();
  }

  // True once the file is in place and matches; false when the package's data is not what the
  // directory and the list promise (no repair then); an error when the install folder refused it.
  std::expected<bool, std::string> unpack(ZipReader& archive, const PackageFile& f, std::vector<char>& buffer) {
    auto entry = archive.open_entry(f.index);
    if (!entry) return false;
    auto parent = root_.descend(f.relative.parent_path(), true);
    if (!parent) return std::unexpected(parent.error());
    auto written =
        write_entry(*entry, *parent, f.relative.filename(), archive.unix_permissions(f.index), buffer, f.expected);
    if (!written && written.error().package_at_fault) return false;
    if (!written) return std::unexpected(written.error().text);
    (void)parent->sync();  // the new name reaches the disk before the markers that vouch for it
    return true;
  }

  const platform::Folder& root_;
  const NetOptions& options_;
  const Emit& emit_;
  const RoomCheck& room_;
  const Intend& intend_;
  std::optional<PackageFigures>* unpacked_;
  const std::string& version_;
  RangedPackage package_;
  std::optional<platform::File> file_;
};

}  // namespace

std::expected<std::optional<std::vector<std::string>>, std::string> update_in_place(
    const Manifest& manifest, const std::string& manifest_url, const platform::Folder& root,
    const NetOptions& options, const Emit& emit, const RoomCheck& room, std::optional<PackageFigures>* unpacked,
    std::optional<ListSeen>* list, const Intend& intend) {
  auto installed = installed_version(root);
  if (manifest.version.empty() || !installed) return std::nullopt;
  // Without the earlier files list, what the new package no longer has could not be told from the
  // player's own files.
  if (*installed != manifest.version && !read_file_list(root)) return std::nullopt;
  log::write("client install: trying in place over the installed version " + *installed);
  Repair repair(manifest, root, options, emit, room, unpacked, intend);
  return repair.run(manifest_url, list);
}

std::optional<ListSeen> fetch_checksum_list(const std::string& manifest_url, const std::string& version,
                                            const NetOptions& options) {
  auto url = checksum_list_url(manifest_url);
  if (!url) return std::nullopt;
  if (!version.empty())
    if (auto kept = fetch_version_list(*url, version, options))
      return ListSeen{std::move(kept->entries), std::move(kept->sha256)};
  net::Request request = pinned_request(*url, options);
  request.max_body = kMaxChecksumListSize;
  auto response = net::get_all(request);
  if (!response || response->head.status < 200 || response->head.status > 299) return std::nullopt;
  auto entries = decode_checksum_list(response->body);
  if (!entries) return std::nullopt;
  return ListSeen{std::move(*entries), crypto::to_hex(crypto::sha256(response->body))};
}

std::vector<std::string> files_unlike_list(const platform::Folder& root, const std::vector<ChecksumEntry>& list) {
  std::vector<std::string> out;
  std::vector<char> buffer(kBuffer);
  for (const auto& entry : list) {
    auto relative = contained_path({}, entry.name);
    if (!relative) {
      out.push_back(entry.name);
      continue;
    }
    auto digest = hash_regular_file(root, *relative, buffer);
    if (!digest || !*digest || !crypto::digest_text_matches(**digest, entry.expected)) out.push_back(entry.name);
  }
  return out;
}

std::optional<std::uint64_t> unpacked_size(std::string_view directory) {
  const auto* d = reinterpret_cast<const unsigned char*>(directory.data());
  std::uint64_t total = 0;
  std::size_t at = 0;
  while (at < directory.size()) {
    if (directory.size() - at < 46 || std::memcmp(d + at, "PK\1\2", 4) != 0) return std::nullopt;
    std::uint64_t size = u32(d + at + 24);
    const std::size_t name = u16(d + at + 28), extra = u16(d + at + 30), comment = u16(d + at + 32);
    if (directory.size() - at - 46 < name + extra + comment) return std::nullopt;
    if (size == 0xFFFFFFFF) {
      // The ZIP64 field holds the real size first.
      std::size_t e = at + 46 + name, end = e + extra;
      bool found = false;
      while (e + 4 <= end) {
        std::uint16_t id = u16(d + e), length = u16(d + e + 2);
        if (e + 4 + length > end) return std::nullopt;
        if (id == 0x0001 && length >= 8) {
          size = u64(d + e + 4);
          found = true;
          break;
        }
        e += 4 + length;
      }
      if (!found) return std::nullopt;
    }
    total += size;
    at += 46 + name + extra + comment;
  }
  return total;
}

std::optional<std::uint64_t> package_unpacked_size(const std::string& url, const NetOptions& options) {
  RangedPackage package(url, options);
  std::string tail;
  if (!package.fetch(std::nullopt, kTailLength, [&](std::uint64_t, std::string_view chunk) {
        tail.append(chunk);
        return tail.size() <= kTailLength;
      }))
    return std::nullopt;
  const std::uint64_t tail_first = package.size() - tail.size();
  auto dir = directory_span(tail, tail_first);
  if (!dir) return std::nullopt;
  std::string directory;
  if (dir->first < tail_first &&
      !package.fetch(dir->first, tail_first - dir->first, [&](std::uint64_t, std::string_view chunk) {
        directory.append(chunk);
        return true;
      }))
    return std::nullopt;
  directory += tail.substr(0, static_cast<std::size_t>(dir->second - std::min(dir->second, tail_first)));
  if (dir->first > tail_first) directory.erase(0, static_cast<std::size_t>(dir->first - tail_first));
  return unpacked_size(directory);
}

}  // namespace valdren::client
