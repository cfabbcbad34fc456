#include "client/markers.h"

#include <algorithm>
#include <set>
#include <vector>

#include "command/json_limits.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/windows_paths.h"

namespace valdren::client {

namespace fs = std::filesystem;

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at `i`; invalid bytes decode as a non-space so they are kept.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
  if (extra < 0 || i + extra >= s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t c = extra == 0 ? b : (b & (0x3F >> extra));
  for (int k = 1; k <= extra; ++k) {
    auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  len = static_cast<std::size_t>(extra) + 1;
  return c;
}

// Deeper than any package nests; bounds the folders held open at once.
constexpr int kMaxLeftoverDepth = 64;

void remove_leftovers_below(const platform::Folder& folder, int depth) {
  auto listing = folder.list();
  if (!listing) return;
  for (const auto& name : listing->files)
    if (platform::is_temporary_name(name)) (void)folder.remove_file(name);
  if (depth >= kMaxLeftoverDepth) return;
  for (const auto& name : listing->folders)
    if (auto child = folder.child(name, false)) remove_leftovers_below(*child, depth + 1);
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  std::size_t first = text.size(), last = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    char32_t c = decode_at(text, i, len);
    if (!is_white_space(c)) {
      if (first == text.size()) first = i;
      last = i + len;
    }
    i += len;
  }
  if (first == text.size()) return {};
  return text.substr(first, last - first);
}

std::optional<std::string> usable_folder(const std::optional<Json>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  const auto& s = value->get_ref<const std::string&>();
  if (trim_whitespace(s).empty()) return std::nullopt;
  return s;
}

std::optional<std::filesystem::path> contained_path(const std::filesystem::path& root,
                                                    std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string normalized(name);
  for (char& c : normalized)
    if (c == '\\') c = '/';
  if (normalized.front() == '/') return std::nullopt;  // root, "\\server\share", "\\?\..."
  if (normalized.size() >= 2 && normalized[1] == ':' &&
      ((normalized[0] >= 'A' && normalized[0] <= 'Z') || (normalized[0] >= 'a' && normalized[0] <= 'z')))
    return std::nullopt;  // "C:..." drive prefix, relative or not

  std::filesystem::path out = root;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= normalized.size()) {
    std::size_t end = normalized.find('/', start);
    if (end == std::string::npos) end = normalized.size();
    std::string part = normalized.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      // "a/D:x" would replace the root on Windows; such names were never installed either.
      if (platform::is_unsafe_windows_component(part)) return std::nullopt;
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  for (const auto& p : parts) out /= platform::path_from_utf8(p);
  return out;
}

std::expected<void, std::string> prepare_install_folder(const std::filesystem::path& root) {
  auto prepared = platform::prepare_install_folder(root);
  if (!prepared) return std::unexpected(prepared.error());
  switch (*prepared) {
    case platform::InstallFolder::ready:
      return {};
    case platform::InstallFolder::link:
      return std::unexpected(std::string(kFolderIsLink) + platform::path_to_utf8(root));
    case platform::InstallFolder::foreign_owner:
      return std::unexpected(std::string(kFolderOfOtherAccount) + platform::path_to_utf8(root));
  }
  return {};
}

std::expected<void, std::string> confirm_install_folder(const platform::Folder& folder,
                                                        const std::filesystem::path& root) {
  if (auto checked = prepare_install_folder(root); !checked) return checked;
  auto opened = folder.identity();
  if (!opened) return std::unexpected(opened.error());
  auto again = platform::Folder::open(root);
  if (!again) return std::unexpected(again.error());
  auto now = again->identity();
  if (!now) return std::unexpected(now.error());
  if (*now != *opened) return std::unexpected(std::string(kFolderIsLink) + platform::path_to_utf8(root));
  return {};
}

std::expected<void, std::string> refuse_shared_folder(const std::filesystem::path& root, bool strict) {
  auto doubt = platform::shared_folder_doubt(root);
  if (!doubt) {
    if (strict) return std::unexpected(doubt.error());
    return {};
  }
  if (!*doubt) return {};
  const std::string where = platform::path_to_utf8((*doubt)->folder);
  log::write("client: refused a folder other accounts can change: " + where);
  if ((*doubt)->why == platform::SharedFolder::Why::foreign_owner)
    return std::unexpected(std::string(kSharedFolderOwner) + where);
  return std::unexpected(std::string(kSharedFolderWritable) + where);
}

std::string place_key(const std::filesystem::path& relative) {
  std::string text = platform::path_to_utf8(relative);
  for (char& c : text)
    if (c == '\\') c = '/';
  return platform::windows_name_key(text);
}

bool remove_installed_file(const platform::Folder& root, const std::filesystem::path& relative) {
  if (relative.empty() || is_lock_name(relative)) return false;  // held by us, and never a package file
  // A name already gone is as good as deleted; any other failure to look keeps the name ours to delete.
  auto gone = [](const platform::Folder& folder, const fs::path& name) {
    auto status = folder.status(name);
    return status && status->kind == platform::Folder::EntryStatus::Kind::missing;
  };
  // Below anything but a folder on the way (nothing, a link, a file) no file of ours can be: a link is
  // never entered, and what it leads to was never written by us.
  fs::path reached;
  for (const auto& part : relative.parent_path()) {
    auto at = root.descend(reached, false);
    if (!at) return false;
    auto status = at->status(part);
    if (!status) return false;
    if (status->kind != platform::Folder::EntryStatus::Kind::folder) return true;
    reached /= part;
  }
  auto parent = root.descend(relative.parent_path(), false);
  if (!parent) return false;
  if (parent->remove_file(relative.filename())) return true;
  return gone(*parent, relative.filename());
}

bool is_lock_name(const std::filesystem::path& relative) {
  static const std::string lock = place_key(platform::path_from_utf8(kLockFile));
  return place_key(relative) == lock;
}

std::expected<platform::FileLock, std::string> lock_install_folder(const platform::Folder& root) {
  auto lock = platform::FileLock::try_acquire_in(root, platform::path_from_utf8(kLockFile));
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return std::unexpected(std::string(kFolderBusy));
  return std::move(**lock);
}

std::optional<std::vector<std::string>> read_file_list(const platform::Folder& root) {
  auto marker = read_marker(root, kFilesMarker, kMaxFilesListBytes);
  const auto& bytes = marker.bytes;
  // The reader would skip a byte-order mark; the list format has none.
  if (!bytes || bytes->starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Json list = parse_json_within(*bytes);
  if (list.is_discarded() || !list.is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& element : list) {
    if (!element.is_string()) return std::nullopt;
    names.push_back(element.get<std::string>());
  }
  return names;
}

std::expected<void, std::string> replace_file(const platform::Folder& folder, std::string_view name,
                                              std::string_view bytes) {
  auto file = folder.create_file(platform::path_from_utf8(name));
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write_all(bytes); !written) return written;
  return file->commit();
}

void remove_leftover_temporaries(const platform::Folder& root) { remove_leftovers_below(root, 0); }

void remove_emptied_folders(const platform::Folder& root, const std::vector<fs::path>& removed) {
  std::set<fs::path> folders;
  for (const auto& file : removed)
    for (fs::path folder = file.parent_path(); !folder.empty(); folder = folder.parent_path()) folders.insert(folder);
  std::vector<fs::path> deepest_first(folders.begin(), folders.end());
  auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
  std::ranges::stable_sort(deepest_first, [&](const auto& a, const auto& b) { return depth(a) > depth(b); });
  for (const auto& relative : deepest_first) {
    // Through the folders on the way, never a link; removing a folder fails while anything is in it.
    auto parent = root.descend(relative.parent_path(), false);
    if (!parent || !root.descend(relative, false)) continue;  // gone, or a link on the way
    (void)parent->remove_folder(relative.filename());
  }
}

MarkerFile read_marker(const fs::path& file, std::uint64_t cap) {
  auto folder = platform::Folder::open(file.parent_path());
  if (!folder) return {};
  return read_marker(*folder, platform::path_to_utf8(file.filename()), cap);
}

MarkerFile read_marker(const platform::Folder& folder, std::string_view name, std::uint64_t cap) {
  using Kind = platform::Folder::EntryStatus::Kind;
  MarkerFile out;
  const fs::path file = platform::path_from_utf8(name);
  const auto status = folder.status(file);
  if (status && status->kind == Kind::folder) {
    out.refusal = std::string(kMarkerIsFolder) + platform::path_to_utf8(folder.path() / file);
    return out;
  }
  if (!status || status->kind != Kind::file) return out;  // missing, a link, a pipe: nothing of ours
  auto too_large = [&] {
    out.present = false;
    out.bytes.reset();
    out.refusal = std::string(kMarkerTooLarge) + platform::path_to_utf8(folder.path() / file);
    return out;
  };
  if (status->size > cap) return too_large();
  out.present = true;
  auto opened = platform::File::open_regular_in(folder, file);
  if (!opened) {
    // Swapped for something else since it was looked at: not ours either.
    if (opened.error().not_regular) out.present = false;
    return out;
  }
  std::string bytes;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto n = opened->read(buffer.data(), buffer.size());
    if (!n) return out;
    if (*n == 0) break;
    if (bytes.size() + *n > cap) return too_large();  // grown since its size was read
    bytes.append(buffer.data(), *n);
  }
  out.bytes = std::move(bytes);
  return out;
}

std::expected<void, std::string> prepare_local_state(const platform::Folder& root) {
  using Kind = platform::Folder::EntryStatus::Kind;
  for (std::string_view name : kOwnFiles) {
    const fs::path file = root.path() / platform::path_from_utf8(name);
    auto status = root.status(platform::path_from_utf8(name));
    if (!status) return std::unexpected(status.error());
    if (status->kind == Kind::link) {
      // Never ours: the launcher writes its files whole under their own names.
      if (auto removed = root.remove_file(platform::path_from_utf8(name)); !removed)
        return std::unexpected(removed.error());
      continue;
    }
    if (status->kind == Kind::folder)
      return std::unexpected(std::string(kMarkerIsFolder) + platform::path_to_utf8(file));
    std::uint64_t cap = 0;
    if (name == kVersionMarker) cap = kMaxVersionMarkerBytes;
    if (name == kFilesMarker) cap = kMaxFilesListBytes;
    if (name == kJournalFile) cap = kMaxJournalBytes;
    if (name == kDownloadRecord) cap = kMaxDownloadRecordBytes;
    if (name == kKeptList) cap = kMaxKeptListBytes;
    if (cap != 0 && status->kind == Kind::file && status->size > cap)
      return std::unexpected(std::string(kMarkerTooLarge) + platform::path_to_utf8(file));
  }
  return {};
}

Journal read_journal(const platform::Folder& root) {
  Journal out;
  auto marker = read_marker(root, kJournalFile, kMaxJournalBytes);
  if (!marker.bytes) return out;
  Json doc = parse_json_within(*marker.bytes);
  if (doc.is_discarded() || !doc.is_object()) return out;
  if (auto write = doc.find("write"); write != doc.end() && write->is_array())
    for (const auto& name : *write)
      if (name.is_string()) out.write.push_back(name.get<std::string>());
  if (auto remove = doc.find("remove"); remove != doc.end() && remove->is_array())
    for (const auto& entry : *remove) {
      if (!entry.is_object()) continue;
      auto name = entry.find("name"), size = entry.find("size"), time = entry.find("time");
      if (name == entry.end() || !name->is_string() || size == entry.end() || !size->is_number_unsigned() ||
          time == entry.end() || !time->is_number_integer())
        continue;
      out.remove.push_back({name->get<std::string>(), size->get<std::uint64_t>(), time->get<std::int64_t>()});
    }
  return out;
}

std::expected<void, std::string> write_journal(const platform::Folder& root, const Journal& journal) {
  Json remove = Json::array();
  for (const auto& r : journal.remove) remove.push_back(Json{{"name", r.name}, {"size", r.size}, {"time", r.time}});
  Json doc{{"remove", std::move(remove)}, {"write", journal.write}};
  if (auto written = replace_file(root, kJournalFile, doc.dump(-1, ' ', false, Json::error_handler_t::replace));
      !written)
    return written;
  (void)root.sync();  // named on the disk before the first file it names is touched
  return {};
}

std::optional<Journal::Removal> removal_facts(const platform::Folder& root, const std::string& name) {
  auto relative = contained_path({}, name);
  if (!relative) return std::nullopt;
  auto parent = root.descend(relative->parent_path(), false);
  if (!parent) return std::nullopt;
  auto status = parent->status(relative->filename());
  if (!status || status->kind != platform::Folder::EntryStatus::Kind::file) return std::nullopt;
  return Journal::Removal{name, status->size, static_cast<std::int64_t>(status->modified.time_since_epoch().count())};
}

std::vector<std::string> journal_names(const platform::Folder& root, const Journal& journal) {
  std::vector<std::string> names = journal.write;
  for (const auto& r : journal.remove)
    if (auto now = removal_facts(root, r.name); now && now->size == r.size && now->time == r.time)
      names.push_back(r.name);
  return names;
}

}  // namespace valdren::client
