#include "client/install.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "client/cancel.h"
#include "client/download_address.h"
#include "client/markers.h"
#include "client/package_download.h"
#include "client/repair.h"
#include "client/update_check.h"
#include "client/zip_reader.h"
#include "crypto/sha256.h"
#include "command/args.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/windows_paths.h"
#include "state/settings.h"

namespace valdren::client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultEvent = "client:progress";
// Fixed, whatever the entry sizes: memory stays flat for any package.
constexpr std::size_t kCopyBuffer = 256 * 1024;
// Entries in the works at once, counted from the first one not yet in place: while one large entry
// holds up those after it, the files written meanwhile stay open (two descriptors each) up to this many.
constexpr std::size_t kUnpackWindow = 128;
// Files put in place together. Each has been on its way to the disk since it was written, so a round's
// commits wait only for what is left, while the workers go on writing the next files.
constexpr std::size_t kCommitRound = 64;

// An entry's name as the files list writes it.
std::string slashed(std::string name) {
  std::ranges::replace(name, '\\', '/');
  return name;
}

// What the unpack does with one entry, decided before any of it is written.
struct PlannedEntry {
  std::string name;  // as the archive names it
  EntryTarget::Kind kind;
  fs::path relative;
  unsigned permissions;
};

// Whether two files of the package meet at one place (one file twice, or a file where another one needs
// a folder), as Windows compares names. Their order then decides what happens, so such a package is
// unpacked one entry after another, each in place before the next starts.
bool entries_meet(const std::vector<PlannedEntry>& plan) {
  std::set<std::string> files, folders;
  for (const auto& p : plan) {
    if (p.kind != EntryTarget::Kind::file) continue;
    if (!files.insert(place_key(p.relative)).second) return true;
    for (fs::path up = p.relative.parent_path(); !up.empty(); up = up.parent_path())
      if (!folders.insert(place_key(up)).second) break;  // and so are the folders above it
  }
  return std::ranges::any_of(files, [&](const std::string& key) { return folders.contains(key); });
}

// The entries are written by up to two workers, each with its archive handle of its own (libzip promises
// nothing for one handle on two threads), taking the next entry in archive order as they finish one.
// A written file waits under its temporary name, already on its way to the disk, and the calling thread
// puts the files in place in archive order, a round at a time, emitting each entry's event as the
// single-threaded unpack did. So the events, the files list and the reported failure (the first in
// archive order) are the same, and a file after a failure is never put in place.
class ParallelUnpack {
 public:
  ParallelUnpack(const platform::Folder& root, std::vector<PlannedEntry> plan, bool one_at_a_time,
                 const Emit& emit)
      : root_(root),
        plan_(std::move(plan)),
        slots_(plan_.size()),
        window_(one_at_a_time ? 1 : kUnpackWindow),
        round_(one_at_a_time ? 1 : kCommitRound),
        limit_(plan_.size()),
        emit_(emit) {}

  // `archives` are open on the package, one per worker.
  std::expected<std::vector<std::string>, std::string> run(std::vector<ZipReader>& archives) {
    const std::size_t n = plan_.size();
    std::vector<std::string> files;
    std::set<fs::path> touched;
    std::optional<std::string> failure;
    {
      // Made here, so a worker has nothing left to fail on outside its entries.
      std::vector<std::vector<char>> buffers(archives.size(), std::vector<char>(kCopyBuffer));
      Workers workers{*this, {}};
      for (std::size_t w = 0; w < archives.size(); ++w)
        workers.threads.emplace_back([this, &archive = archives[w], &buffer = buffers[w]] { work(archive, buffer); });

      std::unique_lock lock(mutex_);
      std::size_t resolved = 0;  // the entries before it are written (or have nothing to write)
      for (;;) {
        while (resolved < n && slots_[resolved].state == Slot::State::written) ++resolved;
        const bool failed = resolved < n && slots_[resolved].state == Slot::State::failed;
        const bool last = resolved == n || failed;
        if (!last && resolved - committed_ < round_) {
          main_cv_.wait(lock);
          continue;
        }
        if (failed) {
          stop_ = true;  // nothing after the failure is of use
          workers_cv_.notify_all();
        }
        std::vector<std::optional<platform::NewFile>> round;
        for (std::size_t i = committed_; i < resolved; ++i) round.push_back(std::move(slots_[i].file));
        const std::size_t first = committed_;
        lock.unlock();
        for (std::size_t k = 0; k < round.size() && !failure; ++k) {
          const std::size_t i = first + k;
          const PlannedEntry& p = plan_[i];
          if (p.kind == EntryTarget::Kind::skip) continue;
          if (p.kind == EntryTarget::Kind::file) {
            if (auto committed = round[k]->commit(); !committed) {
              failure = committed.error();
              break;
            }
            touched.insert(p.relative.parent_path());
            files.push_back(slashed(p.name));
          }
          emit_(Json{{"percent", static_cast<double>(i + 1) / static_cast<double>(n) * 100.0}, {"type", "extract"}});
        }
        round.clear();  // the files not put in place are removed
        lock.lock();
        committed_ = resolved;
        workers_cv_.notify_all();
        if (failed && !failure) failure = std::move(slots_[resolved].failure);
        if (last || failure) break;
      }
    }
    if (failure) return std::unexpected(std::move(*failure));
    // The new names reach the disk before the markers that vouch for them.
    for (const auto& relative : touched)
      if (auto folder = root_.descend(relative, false)) (void)folder->sync();
    return files;
  }

 private:
  struct Slot {
    enum class State : char { pending, written, failed } state = State::pending;
    std::optional<platform::NewFile> file;
    std::string failure;
  };

  // Stops and joins the workers however the run ends.
  struct Workers {
    ParallelUnpack& unpack;
    std::vector<std::thread> threads;
    ~Workers() {
      {
        std::lock_guard lock(unpack.mutex_);
        unpack.stop_ = true;
      }
      unpack.workers_cv_.notify_all();
      for (auto& t : threads) t.join();
    }
  };

  bool abandoned(std::size_t index) const { return stop_ || index >= limit_; }

  void work(ZipReader& archive, std::vector<char>& buffer) {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(mutex_);
        workers_cv_.wait(lock, [&] { return abandoned(next_) || next_ < committed_ + window_; });
        if (abandoned(next_)) return;
        i = next_++;
      }
      Slot done;
      try {
        done = unpack_one(archive, i, buffer);
      } catch (const std::exception& e) {
        done.state = Slot::State::failed;
        done.failure = e.what();
      }
      if (done.state == Slot::State::pending) continue;  // given up: an earlier entry failed
      {
        std::lock_guard lock(mutex_);
        // Whatever comes after a failure would never be put in place.
        if (done.state == Slot::State::failed) limit_ = std::min<std::size_t>(limit_, i + 1);
        slots_[i] = std::move(done);
      }
      main_cv_.notify_one();
    }
  }

  Slot unpack_one(ZipReader& archive, std::size_t i, std::vector<char>& buffer) const {
    Slot out;
    auto fail = [&](std::string text) {
      out.state = Slot::State::failed;
      out.failure = std::move(text);
      return std::move(out);
    };
    // Opened before the name is looked at: an entry that cannot be opened stops the run even when it
    // would have been skipped.
    auto entry = archive.open_entry(i);
    if (!entry) return fail(entry.error());
    const PlannedEntry& p = plan_[i];
    // Folders are opened one step at a time and files written under a temporary name, so a link
    // planted in the install folder is never written through. A folder entry makes nothing: the
    // folders a file needs come with it, and one holding no file could only stand where a later
    // version puts a file.
    if (p.kind == EntryTarget::Kind::file) {
      auto parent = root_.descend(p.relative.parent_path(), true);
      if (!parent) return fail(parent.error());
      auto file = stage_entry(*entry, *parent, p.relative.filename(), p.permissions, buffer, nullptr,
                              [&] { return !abandoned(i); });
      if (!file && file.error().stopped) return out;
      if (!file) return fail(file.error().text);
      file->start_flush();
      out.file.emplace(std::move(*file));
    }
    out.state = Slot::State::written;
    return out;
  }

  const platform::Folder& root_;
  const std::vector<PlannedEntry> plan_;
  std::vector<Slot> slots_;
  const std::size_t window_, round_;
  std::mutex mutex_;
  std::condition_variable main_cv_, workers_cv_;
  std::size_t next_ = 0, committed_ = 0;
  // Read by the workers between reads of an entry, to give up early; written under the mutex.
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> limit_;  // no entry from here on is worth unpacking
  const Emit& emit_;
};

// Whether two names below `root` reach one file, each looked up through the folders on the way.
bool same_file(const platform::Folder& root, const fs::path& a, const fs::path& b) {
  auto identity = [&](const fs::path& relative) -> std::optional<platform::FileIdentity> {
    auto parent = root.descend(relative.parent_path(), false);
    if (!parent) return std::nullopt;
    auto file = platform::File::open_regular_in(*parent, relative.filename());
    if (!file) return std::nullopt;
    auto status = file->status();
    if (!status) return std::nullopt;
    return status->identity;
  };
  auto first = identity(a), second = identity(b);
  // Unknown counts as the same: the file is kept rather than deleted.
  return !first || !second || *first == *second;
}

// "1234,5": megabytes with one decimal, written the Hungarian way.
std::string megabytes(std::uint64_t bytes) {
  std::string text = std::to_string((bytes * 10 + 524288) / 1048576);
  if (text.size() < 2) text.insert(0, "0");
  return text.substr(0, text.size() - 1) + "," + text.back();
}

// What a run needs on the disk, as the player is told it: the package bytes it downloads (or keeps while
// it works), what the new files add beyond the ones they replace, and the bytes of a kept part that it
// drops before it writes, which count as free.
struct RoomNeed {
  std::uint64_t download = 0, unpacked = 0, freed = 0;
  std::uint64_t total() const { return download + unpacked; }
};

std::string no_room_text(const std::optional<RoomNeed>& need, std::uint64_t free) {
  if (!need) return std::string(kNoRoom) + "csak " + megabytes(free) + " MB szabad.";
  std::string text = std::string(kNoRoom) + "a telepiteshez kb. " + megabytes(need->total()) + " MB kell (" +
                     megabytes(need->download) + " MB letoltes, " + megabytes(need->unpacked) +
                     " MB kicsomagolva), de csak " + megabytes(free + need->freed) + " MB szabad";
  if (need->freed > 0) text += " (a felbehagyott letoltes " + megabytes(need->freed) + " MB-javal egyutt)";
  return text + ".";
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
    log::write("client install: version " + manifest->version + " into " + target_dir);
    if (auto made = prepare_install_folder(root); !made) return std::unexpected(made.error());
    // Every name from here on is resolved in this very folder: one swapped for a link at its path, by
    // an account that may write the folder above, never receives a byte of this run.
    auto folder = platform::Folder::open(root);
    if (!folder) return std::unexpected(folder.error());
    if (auto same = confirm_install_folder(*folder, root); !same) return std::unexpected(same.error());
    // Held to the end of the run: a second install or an uninstall in this folder is refused meanwhile.
    auto lock = lock_install_folder(*folder);
    if (!lock) return std::unexpected(lock.error());
    remove_leftover_temporaries(*folder);  // a killed run's, before this run writes its own
    if (auto ready = prepare_local_state(*folder); !ready) return std::unexpected(ready.error());
    // A cut run's journal still names files of ours; this run's names join them until the end.
    journal_ = read_journal(*folder);
    const Intend intend = [&](const std::vector<std::string>& names) { return note_intent(*folder, names); };

    const Emit emit = [this](const Json& payload) { this->emit(payload); };
    const RoomCheck room = [&](std::uint64_t download, std::uint64_t unpacked) {
      return make_room(root, RoomNeed{download, unpacked, 0});
    };
    std::optional<std::vector<std::string>> files;
    std::optional<PackageFigures> seen;
    std::optional<ListSeen> list;
    const bool repairing = installed_version(*folder) == manifest->version;
    auto repaired =
        update_in_place(*manifest, manifest_url, *folder, options_, emit, room, &seen, &list, intend);
    if (!repaired) return std::unexpected(repaired.error());
    if (*repaired) {
      files = std::move(**repaired);
    } else {
      log::write("client install: downloading the whole package");
      // A cancel during the work in place must not start the whole download instead.
      if (cancelled()) return std::unexpected(std::string(kCancelledText));
      // Room for the package and what it unpacks to, checked again here, whatever the work in place
      // found room for: once the answer gives the size (or the work in place saw it) and before a byte
      // is written. Too little by the estimate: the package's directory tells the real figure, at the
      // cost of a request, and the download starts again if it fits.
      std::optional<std::uint64_t> unpacked_size;
      if (seen) unpacked_size = seen->unpacked;
      bool estimated_short = false;
      const TransferRoom transfer_room = [&](std::optional<std::uint64_t> incoming, std::optional<std::uint64_t> size,
                                             std::uint64_t freed) -> std::expected<void, std::string> {
        if (!size && seen) size = seen->size;
        if (!size) return {};  // nothing tells the size: the disk itself will say
        auto fits = room_for_package(*folder, incoming.value_or(*size), *size, freed, unpacked_size);
        estimated_short = !fits && !unpacked_size;
        return fits;
      };
      auto fetched = download_package(*manifest, *folder, options_, emit, transfer_room);
      if (!fetched && estimated_short && !cancelled())
        if ((unpacked_size = package_unpacked_size(manifest->url, options_)))
          fetched = download_package(*manifest, *folder, options_, emit, transfer_room);
      if (!fetched) return std::unexpected(fetched.error());
      log::write("client install: package downloaded and its digest checked");
      // The package is whole and checked: the next run unpacks it without fetching it again.
      if (cancelled()) return std::unexpected(std::string(kCancelledText));
      auto unpacked = unpack(*folder, intend);
      if (!unpacked) return std::unexpected(unpacked.error());
      files = std::move(*unpacked);
      log::write("client install: unpacked " + std::to_string(files->size()) + " files");
    }
    discard_download(*folder);  // a leftover package does no harm, but it is big

    if (auto recorded = record(*folder, manifest->version, *files); !recorded)
      return std::unexpected(recorded.error());
    log::write("client install: version " + manifest->version + " recorded, " +
               std::to_string(files->size()) + " files");
    // A repair that needed the whole package and still leaves files unlike the list would end the same
    // way every time it is offered: it stops, and says so until the package or the list changes.
    if (repairing && !*repaired && list)
      if (auto unlike = files_unlike_list(*folder, list->entries); !unlike.empty())
        return std::unexpected(repair_stopped(*folder, *manifest, *list, unlike));
    (void)folder->remove_file(platform::path_from_utf8(kRepairStopped));
    return Json{{"files", files->size()}, {"success", true}, {"version", manifest->version}};
  }

  static std::optional<std::string> installed_version(const platform::Folder& root) {
    auto bytes = read_marker(root, kVersionMarker, 4096).bytes;
    if (!bytes) return std::nullopt;
    return std::string(trim_whitespace(*bytes));
  }

  static std::string repair_stopped(const platform::Folder& root, const Manifest& manifest, const ListSeen& list,
                                    const std::vector<std::string>& unlike) {
    Json marker{{"files", unlike},
                {"list_sha256", list.sha256},
                {"package_sha256", manifest.sha256 ? Json(*manifest.sha256) : Json(nullptr)}};
    // Without it the page offers the same repair again; the run's answer says what happened anyway.
    (void)replace_file(root, kRepairStopped, marker.dump(-1, ' ', false, Json::error_handler_t::replace));
    std::string names;
    for (std::size_t i = 0; i < unlike.size() && i < 5; ++i) names += (i ? ", " : "") + unlike[i];
    if (unlike.size() > 5) names += ", ...";
    log::write("client install: the repair stopped, " + std::to_string(unlike.size()) +
               " files still unlike the checksum list");
    return std::string(kRepairStillDamaged) + std::to_string(unlike.size()) + " fajl (" + names +
           "), mert a csomag nem egyezik az ellenorzolistaval.";
  }

  void emit(const Json& payload) { ctx_.emit(event_, payload); }
  bool cancelled() const { return options_.cancel != nullptr && options_.cancel->load(); }

  // A failure on a full disk, said as the check before the download says it.
  std::string disk_full_text(const std::string& target_dir) const {
    auto free = platform::free_space(platform::path_from_utf8(target_dir));
    return no_room_text(needed_, free.value_or(0));
  }

 private:
  // The names about to be written join those of the journal, which reaches the disk before any of them.
  std::expected<void, std::string> note_intent(const platform::Folder& root, const std::vector<std::string>& names) {
    std::set<std::string> known(journal_.write.begin(), journal_.write.end());
    for (const auto& name : names)
      if (known.insert(name).second) journal_.write.push_back(name);
    return write_journal(root, journal_);
  }

  // The markers come last, the version after the list, so an interrupted update keeps reporting the old
  // version. Every file that may be ours (the earlier list's and the journal's) that the new package
  // lacks goes, as the uninstall would delete it; the journal names it, with what it is now, before the
  // new list (without it) is written and before it is deleted. So at every step the list names only
  // files that are there, and the next run or the uninstall finds the rest in the journal, which goes last.
  std::expected<void, std::string> record(const platform::Folder& root, const std::string& version,
                                          const std::vector<std::string>& files) {
    auto write_list = [&](const std::vector<std::string>& names) -> std::expected<void, std::string> {
      std::string list = Json(names).dump(-1, ' ', false, Json::error_handler_t::replace);
      if (auto written = replace_file(root, kFilesMarker, list); !written) return written;
      (void)root.sync();  // the list's rename lands before what follows it
      return {};
    };
    std::vector<std::string> earlier = read_file_list(root).value_or(std::vector<std::string>{});
    for (auto& name : journal_names(root, journal_)) earlier.push_back(std::move(name));
    std::vector<std::pair<std::string, fs::path>> stale;
    {
      std::set<fs::path> kept;
      std::map<std::string, fs::path> places;
      for (const auto& name : files)
        if (auto relative = contained_path({}, name)) {
          places.emplace(place_key(*relative), *relative);
          kept.insert(std::move(*relative));
        }
      for (auto& name : earlier) {
        auto relative = contained_path({}, name);
        if (!relative || !kept.insert(*relative).second) continue;
        // "MTA/Core.dll" is the new "mta/core.dll" where the file system ignores letter case (Windows,
        // a FAT or NTFS drive here); the file system itself tells.
        if (auto place = places.find(place_key(*relative)); place != places.end())
          if (same_file(root, *relative, place->second)) continue;
        stale.emplace_back(std::move(name), std::move(*relative));
      }
    }
    Journal removing{files, {}};
    for (const auto& [name, relative] : stale)
      if (auto facts = removal_facts(root, name)) removing.remove.push_back(std::move(*facts));
    if (!removing.remove.empty())
      if (auto written = write_journal(root, removing); !written) return written;
    if (auto written = write_list(files); !written) return written;
    std::vector<std::string> listed = files;
    for (auto& [name, relative] : stale)
      if (!remove_installed_file(root, relative)) listed.push_back(std::move(name));  // still ours to delete
    if (listed.size() != files.size())
      if (auto written = write_list(listed); !written) return written;
    std::vector<fs::path> dropped;
    for (const auto& entry : stale) dropped.push_back(entry.second);
    remove_emptied_folders(root, dropped);
    if (auto written = replace_file(root, kVersionMarker, version); !written) return written;
    (void)root.remove_file(platform::path_from_utf8(kJournalFile));
    (void)root.sync();
    return {};
  }

  std::expected<std::vector<std::string>, std::string> unpack(const platform::Folder& root, const Intend& intend) {
    auto open_package = [&] { return platform::File::open_read_in(root, platform::path_from_utf8(kDownloadFile)); };
    auto package = open_package();
    if (!package) return std::unexpected(package.error());
    auto archive = ZipReader::open(std::move(*package));
    if (!archive) return std::unexpected("ZIP hiba: " + archive.error());

    std::vector<PlannedEntry> plan;
    plan.reserve(archive->size());
    for (std::uint64_t i = 0; i < archive->size(); ++i) {
      std::string name = archive->name(i);
      EntryTarget where = archive->name_has_nul(i) ? EntryTarget{EntryTarget::Kind::skip, {}, {}}
                                                   : entry_target(root.path(), name);
      plan.push_back({std::move(name), where.kind, std::move(where.relative), archive->unix_permissions(i)});
    }
    std::vector<std::string> names;
    for (const auto& p : plan)
      if (p.kind == EntryTarget::Kind::file) names.push_back(slashed(p.name));
    if (auto noted = intend(names); !noted) return std::unexpected(noted.error());
    const bool one_at_a_time = entries_meet(plan);
    std::vector<ZipReader> archives;
    archives.reserve(2);
    archives.push_back(std::move(*archive));
    if (!one_at_a_time && std::thread::hardware_concurrency() > 1 && plan.size() > 1) {
      // A second handle that cannot be had leaves the work to the first.
      if (auto again = open_package())
        if (auto second = ZipReader::open(std::move(*again))) archives.push_back(std::move(*second));
    }
    const Emit emit = [this](const Json& payload) { this->emit(payload); };
    ParallelUnpack unpacking(root, std::move(plan), one_at_a_time, emit);
    return unpacking.run(archives);
  }

  // Fails with the player's message when `needed` bytes do not fit on the install folder's volume. A
  // volume that does not say how much is free lets the run go on.
  std::expected<void, std::string> make_room(const fs::path& root, const RoomNeed& need) {
    needed_ = need;
    needed_->freed = 0;  // dropped by the time a full disk could be met
    auto free = platform::free_space(root);
    if (free && *free + need.freed < need.total()) return std::unexpected(no_room_text(need, *free));
    return {};
  }

  // The bytes still to come, and what the package unpacks to, less what the files it replaces hold now
  // (each new file takes an old one's place). Without the package's directory, twice the package is
  // taken for what it unpacks to.
  std::expected<void, std::string> room_for_package(const platform::Folder& root, std::uint64_t incoming,
                                                    std::uint64_t size, std::uint64_t freed,
                                                    const std::optional<std::uint64_t>& unpacked_size) {
    std::uint64_t replaced = 0;
    if (auto listed = read_file_list(root))
      for (const auto& name : *listed)
        if (auto facts = removal_facts(root, name)) replaced += facts->size;
    const std::uint64_t unpacked = unpacked_size.value_or(2 * size);
    return make_room(root.path(), RoomNeed{incoming, unpacked > replaced ? unpacked - replaced : 0, freed});
  }

  CommandContext& ctx_;
  std::string event_;
  const NetOptions& options_;
  std::optional<RoomNeed> needed_;
  Journal journal_;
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

std::expected<platform::NewFile, EntryWriteFailure> stage_entry(ZipEntry& entry, const platform::Folder& folder,
                                                                const fs::path& name, unsigned unix_permissions,
                                                                std::vector<char>& buffer, const std::string* expected,
                                                                const std::function<bool()>& go_on) {
  auto out = folder.create_file(name);
  if (!out) return std::unexpected(EntryWriteFailure{out.error()});
  crypto::Sha256 digest;
  for (;;) {
    if (go_on && !go_on()) return std::unexpected(EntryWriteFailure{{}, false, true});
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
  return std::move(*out);
}

std::expected<void, EntryWriteFailure> write_entry(ZipEntry& entry, const platform::Folder& folder,
                                                   const fs::path& name, unsigned unix_permissions,
                                                   std::vector<char>& buffer, const std::string* expected) {
  auto staged = stage_entry(entry, folder, name, unix_permissions, buffer, expected);
  if (!staged) return std::unexpected(staged.error());
  if (auto committed = staged->commit(); !committed) return std::unexpected(EntryWriteFailure{committed.error()});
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
