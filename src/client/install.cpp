#include "client/install.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "client/cancel.h"
#include "client/download_address.h"
#include "client/markers.h"
#include "client/package_download.h"
#include "client/repair.h"
#include "client/update_check.h"
#include "client/zip_reader.h"
#include "crypto/sha256.h"
#include "host/args.h"
#include "platform/platform.h"
#include "platform/windows_paths.h"
#include "state/settings.h"

namespace valdren::client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultEvent = "client:progress";
// Fixed, whatever the entry sizes: memory stays flat for any package.
constexpr std::size_t kCopyBuffer = 256 * 1024;

// "1234,5": megabytes with one decimal, written the Hungarian way.
std::string megabytes(std::uint64_t bytes) {
  std::string text = std::to_string((bytes * 10 + 524288) / 1048576);
  if (text.size() < 2) text.insert(0, "0");
  return text.substr(0, text.size() - 1) + "," + text.back();
}

std::string no_room_text(std::optional<std::uint64_t> needed, std::uint64_t free) {
  if (!needed) return std::string(kNoRoom) + "csak " + megabytes(free) + " MB szabad.";
  return std::string(kNoRoom) + "a telepiteshez kb. " + megabytes(*needed) + " MB kell, de csak " + megabytes(free) +
         " MB szabad.";
}

// The system's "disk full" in either system's numbers: ENOSPC, and Windows' ERROR_HANDLE_DISK_FULL and
// ERROR_DISK_FULL.
bool is_disk_full(const std::string& text) {
#if defined(_WIN32)
  return text.ends_with("(os error 39)") || text.ends_with("(os error 112)");
#else
  return text.ends_with("(os error 28)");
#endif
}

class Run {
 public:
  Run(CommandContext& ctx, std::string event, const NetOptions& options)
      : ctx_(ctx), event_(std::move(event)), options_(options) {}

  // The success result, or the failure text.
  std::expected<Json, std::string> install(const std::string& manifest_url, const std::string& target_dir) {
    if (auto allowed = check_download_address(manifest_url, options_.download_base); !allowed)
      return std::unexpected(allowed.error());
    auto manifest = fetch_manifest(manifest_url, options_);
    if (!manifest) return std::unexpected(manifest.error());
    if (auto allowed = check_package_address(manifest->url, manifest_url); !allowed)
      return std::unexpected(allowed.error());

    const fs::path root = platform::path_from_utf8(target_dir);
    if (auto made = prepare_install_folder(root); !made) return std::unexpected(made.error());
    // Held to the end of the run: a second install or an uninstall in this folder is refused meanwhile.
    auto lock = lock_install_folder(root);
    if (!lock) return std::unexpected(lock.error());
    auto folder = platform::Folder::open(root);
    if (!folder) return std::unexpected(folder.error());
    remove_leftover_temporaries(*folder);  // a killed run's, before this run writes its own
    const fs::path package = root / kDownloadFile;

    const Emit emit = [this](const Json& payload) { this->emit(payload); };
    const RoomCheck room = [&](std::uint64_t needed) { return make_room(root, needed); };
    std::optional<std::vector<std::string>> files;
    std::optional<std::uint64_t> unpacked_size;
    auto repaired = update_in_place(*manifest, manifest_url, *folder, options_, emit, room, &unpacked_size);
    if (!repaired) return std::unexpected(repaired.error());
    if (*repaired) {
      files = std::move(**repaired);
    } else {
      // A cancel during the work in place must not start the whole download instead.
      if (cancelled()) return std::unexpected(std::string(kCancelledText));
      // Room for the package and what it unpacks to, checked once its answer gives the size and before
      // a byte is written. Too little by the estimate: the package's directory tells the real figure, at
      // the cost of a request, and the download starts again if it fits.
      bool estimated_short = false;
      const TransferRoom transfer_room = [&](std::uint64_t incoming, std::uint64_t size) {
        auto fits = room_for_package(root, incoming, size, unpacked_size);
        estimated_short = !fits && !unpacked_size;
        return fits;
      };
      auto fetched = download_package(*manifest, root, options_, emit, transfer_room);
      if (!fetched && estimated_short && !cancelled())
        if ((unpacked_size = package_unpacked_size(manifest->url, options_)))
          fetched = download_package(*manifest, root, options_, emit, transfer_room);
      if (!fetched) return std::unexpected(fetched.error());
      // The package is whole and checked: the next run unpacks it without fetching it again.
      if (cancelled()) return std::unexpected(std::string(kCancelledText));
      auto unpacked = unpack(*folder, package);
      if (!unpacked) return std::unexpected(unpacked.error());
      files = std::move(*unpacked);
    }
    discard_download(root);  // a leftover package does no harm, but it is big

    if (auto recorded = record(*folder, manifest->version, *files); !recorded)
      return std::unexpected(recorded.error());
    return Json{{"files", files->size()}, {"success", true}, {"version", manifest->version}};
  }

  void emit(const Json& payload) { ctx_.emit(event_, payload); }
  bool cancelled() const { return options_.cancel != nullptr && options_.cancel->load(); }

  // A failure on a full disk, said as the check before the download says it.
  std::string disk_full_text(const std::string& target_dir) const {
    auto free = platform::free_space(platform::path_from_utf8(target_dir));
    return no_room_text(needed_, free.value_or(0));
  }

 private:
  // The markers come last, the version after the list, so an interrupted update keeps reporting the old
  // version. The list first names every file that may be there (the new ones in package order, then
  // those of the earlier list that the new package lacks); those go, as the uninstall would delete them,
  // and the list is written again without the ones that went. Whatever step is cut, the next run finds
  // every file of ours listed and finishes the rest.
  static std::expected<void, std::string> record(const platform::Folder& root, const std::string& version,
                                                 const std::vector<std::string>& files) {
    auto write_list = [&](const std::vector<std::string>& names) -> std::expected<void, std::string> {
      std::string list = Json(names).dump(-1, ' ', false, Json::error_handler_t::replace);
      if (auto written = replace_file(root, kFilesMarker, list); !written) return written;
      (void)root.sync();  // the list's rename lands before what follows it
      return {};
    };
    std::vector<std::string> listed = files;
    std::vector<std::pair<std::string, fs::path>> stale;
    if (auto earlier = read_file_list(root.path())) {
      std::set<fs::path> kept;
      std::map<std::string, fs::path> places;
      for (const auto& name : files)
        if (auto relative = contained_path({}, name)) {
          places.emplace(place_key(*relative), *relative);
          kept.insert(std::move(*relative));
        }
      for (auto& name : *earlier) {
        auto relative = contained_path({}, name);
        if (!relative || !kept.insert(*relative).second) continue;
        // "MTA/Core.dll" is the new "mta/core.dll" where the file system ignores letter case (Windows,
        // a FAT or NTFS drive here); the file system itself tells.
        if (auto place = places.find(place_key(*relative)); place != places.end()) {
          std::error_code ec;
          if (fs::equivalent(root.path() / *relative, root.path() / place->second, ec) || ec) continue;
        }
        listed.push_back(name);
        stale.emplace_back(std::move(name), std::move(*relative));
      }
    }
    if (auto written = write_list(listed); !written) return written;
    if (!stale.empty()) {
      listed = files;
      for (auto& [name, relative] : stale)
        if (!remove_installed_file(root, relative)) listed.push_back(std::move(name));  // still ours to delete
      if (auto written = write_list(listed); !written) return written;
    }
    if (auto written = replace_file(root, kVersionMarker, version); !written) return written;
    (void)root.sync();
    return {};
  }

  std::expected<std::vector<std::string>, std::string> unpack(const platform::Folder& root,
                                                              const fs::path& package) {
    if (auto readable = platform::File::open_read(package); !readable)
      return std::unexpected(readable.error());
    auto archive = ZipReader::open(package);
    if (!archive) return std::unexpected("ZIP hiba: " + archive.error());

    std::vector<std::string> files;
    std::set<fs::path> touched;
    std::vector<char> buffer(kCopyBuffer);
    const std::uint64_t n = archive->size();
    for (std::uint64_t i = 0; i < n; ++i) {
      // Opened before the name is looked at: an entry that cannot be opened stops the run even when
      // it would have been skipped.
      auto entry = archive->open_entry(i);
      if (!entry) return std::unexpected(entry.error());
      std::string name = archive->name(i);
      if (archive->name_has_nul(i)) continue;
      EntryTarget where = entry_target(root.path(), name);
      if (where.kind == EntryTarget::Kind::skip) continue;

      // Folders are opened one step at a time and files written under a temporary name, so a link
      // planted in the install folder is never written through.
      if (where.kind == EntryTarget::Kind::folder) {
        if (auto made = root.descend(where.relative, true); !made) return std::unexpected(made.error());
      } else {
        auto parent = root.descend(where.relative.parent_path(), true);
        if (!parent) return std::unexpected(parent.error());
        if (auto copied =
                write_entry(*entry, *parent, where.relative.filename(), archive->unix_permissions(i), buffer);
            !copied)
          return std::unexpected(copied.error().text);
        touched.insert(where.relative.parent_path());
        for (char& c : name)
          if (c == '\\') c = '/';
        files.push_back(std::move(name));
      }
      double percent = static_cast<double>(i + 1) / static_cast<double>(n) * 100.0;
      emit(Json{{"percent", percent}, {"type", "extract"}});
    }
    // The new names reach the disk before the markers that vouch for them.
    for (const auto& relative : touched)
      if (auto folder = root.descend(relative, false)) (void)folder->sync();
    return files;
  }

  // Fails with the player's message when `needed` bytes do not fit on the install folder's volume. A
  // volume that does not say how much is free lets the run go on.
  std::expected<void, std::string> make_room(const fs::path& root, std::uint64_t needed) {
    needed_ = needed;
    auto free = platform::free_space(root);
    if (free && *free < needed) return std::unexpected(no_room_text(needed, *free));
    return {};
  }

  // The bytes still to come, and what the package unpacks to, less what the files it replaces hold now
  // (each new file takes an old one's place). Without the package's directory, twice the package is
  // taken for what it unpacks to.
  std::expected<void, std::string> room_for_package(const fs::path& root, std::uint64_t incoming, std::uint64_t size,
                                                    const std::optional<std::uint64_t>& unpacked_size) {
    std::error_code ec;
    std::uint64_t replaced = 0;
    if (auto listed = read_file_list(root))
      for (const auto& name : *listed)
        if (auto at = contained_path(root, name); at && fs::is_regular_file(fs::symlink_status(*at, ec)))
          replaced += fs::file_size(*at, ec);
    const std::uint64_t unpacked = unpacked_size.value_or(2 * size);
    return make_room(root, incoming + (unpacked > replaced ? unpacked - replaced : 0));
  }

  CommandContext& ctx_;
  std::string event_;
  const NetOptions& options_;
  std::optional<std::uint64_t> needed_;
};

}  // namespace

EntryTarget entry_target(const fs::path& root, std::string_view name) {
  const EntryTarget skip{EntryTarget::Kind::skip, {}, {}};
  if (name.find('\0') != std::string_view::npos) return skip;
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return skip;  // root, "\\server\share"
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return skip;  // "C:", with or without a separator after it

  // Resolved here rather than by the file system, so "a/../x" lands on x whether or not "a" exists.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return skip;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      // Names Windows would store differently (or not as a file) are skipped everywhere, so one
      // package installs the same files on every system.
      if (platform::is_unsafe_windows_component(part)) return skip;
      parts.push_back(part);
    }
    start = end + 1;
  }
  EntryTarget out{EntryTarget::Kind::file, root, {}};
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) out.kind = EntryTarget::Kind::folder;
  for (std::string_view part : parts) out.relative /= platform::path_from_utf8(part);
  // The lock must stay the file its holder locked, also where names differ only in letter case.
  if (is_lock_name(out.relative)) return skip;
  if (!out.relative.empty()) out.target /= out.relative;
  return out;
}

std::expected<void, EntryWriteFailure> write_entry(ZipEntry& entry, const platform::Folder& folder,
                                                   const fs::path& name, unsigned unix_permissions,
                                                   std::vector<char>& buffer, const std::string* expected) {
  auto out = folder.create_file(name);
  if (!out) return std::unexpected(EntryWriteFailure{out.error()});
  crypto::Sha256 digest;
  for (;;) {
    auto n = entry.read(buffer.data(), buffer.size());
    if (!n) return std::unexpected(EntryWriteFailure{n.error(), true});
    if (*n == 0) break;
    std::string_view part(buffer.data(), *n);
    if (expected != nullptr) digest.update(part);
    if (auto written = out->write_all(part); !written) return std::unexpected(EntryWriteFailure{written.error()});
  }
  if (expected != nullptr && !crypto::digest_text_matches(crypto::to_hex(digest.finish()), *expected))
    return std::unexpected(EntryWriteFailure{"Hibas ellenorzoosszeg: " + platform::path_to_utf8(name), true});
  // Where programs need an executable bit, the one the package stores must survive unpacking.
  out->allow_execution(unix_permissions);
  if (auto committed = out->commit(); !committed) return std::unexpected(EntryWriteFailure{committed.error()});
  return {};
}

Answer download_client_with(const Json& args, CommandContext& ctx, const NetOptions& options) {
  Args a("download_client", args);
  auto manifest_url = a.required_string("manifestUrl");
  if (!manifest_url) return std::unexpected(manifest_url.error());
  auto target_dir = a.required_string("targetDir");
  if (!target_dir) return std::unexpected(target_dir.error());
  auto event_name = a.optional_string("eventName");
  if (!event_name) return std::unexpected(event_name.error());

  // The player's speed limit and a way to stop this run: both the run's own, read as it starts.
  DownloadToken token;
  NetOptions run_options = options;
  run_options.cancel = token.flag();
  if (run_options.max_bytes_per_second == 0) run_options.max_bytes_per_second = state::download_limit_bytes();
  Run run(ctx, event_name->value_or(std::string(kDefaultEvent)), run_options);
  std::expected<Json, std::string> outcome;
  try {
    outcome = run.install(*manifest_url, *target_dir);
  } catch (const std::exception& e) {
    // Once the arguments are in, the page always gets a result object.
    outcome = std::unexpected(std::string(e.what()));
  }
  // Whatever a cancelled run failed on, it failed because the player stopped it; the part fetched so
  // far stays for the next run.
  if (!outcome && token.cancelled()) return Json{{"error", kCancelledText}, {"success", false}};
  if (!outcome && is_disk_full(outcome.error())) outcome = std::unexpected(run.disk_full_text(*target_dir));
  if (!outcome) {
    run.emit(Json{{"message", outcome.error()}, {"type", "error"}});
    return Json{{"error", outcome.error()}, {"success", false}};
  }
  run.emit(Json{{"type", "done"}});
  return *outcome;
}

Answer download_client(const Json& args, CommandContext& ctx) {
  return download_client_with(args, ctx, {});
}

}  // namespace valdren::client
