#include "client_site.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "client/checksum_list.h"
#include "client/install.h"
#include "client/update_check.h"
#include "client/verify.h"
#include "client/zip_reader.h"
#include "crypto/sha256.h"
#include "command/json_limits.h"
#include "net/url.h"
#include "packer.h"
#include "platform/windows_paths.h"
#include "site_files.h"
#include "valdren/build_config.h"

namespace valdren::publish {
namespace fs = std::filesystem;

namespace {

// Why one component of a name cannot go into a package, if it cannot.
std::optional<std::string> component_problem(std::string_view part) {
  static const std::string marker = platform::windows_name_key(".valdren_");
  if (!client::is_valid_utf8(part)) return "not UTF-8 text";
  for (unsigned char c : part) {
    if (c < 0x20) return "a control character";
    if (c == '\\') return "a backslash, which the launcher reads as a folder separator";
    if (std::strchr("<>\"|?*", c) != nullptr)
      return std::string("\"") + static_cast<char>(c) + "\", which Windows cannot store in a name";
  }
  if (platform::is_unsafe_windows_component(part))
    return "a name Windows stores differently or not as a file (a device name, \":\", a trailing dot or "
           "space, or an 8.3 short name)";
  // The launcher's markers and temporaries; a file of that name would be taken for one of them.
  if (platform::windows_name_key(part).starts_with(marker)) return "the launcher's own names start with .valdren_";
  return std::nullopt;
}

std::optional<std::string> name_problem(const std::string& name) {
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = std::min(name.find('/', start), name.size());
    if (auto problem = component_problem(std::string_view(name).substr(start, end - start))) return problem;
    start = end + 1;
  }
  // The launcher's own reading of the name must land on the same place.
  auto where = client::entry_target("/", name);
  if (where.kind != client::EntryTarget::Kind::file || where.relative.generic_string() != name)
    return "the launcher would not unpack it at this place";
  return std::nullopt;
}

std::expected<std::string, std::string> file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  crypto::Sha256 digest;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return crypto::to_hex(digest.finish());
}

// A walked file read for the package: reached again through the walked folders, each of which must still
// be the one the walk saw, opened without following a link and refused unless it is the very file the
// walk saw. Its digest is taken from the same reads that fill the package.
class WalkedFile : public EntrySource {
 public:
  WalkedFile(const ClientTree& tree, const ClientFile& file, std::string& digest)
      : tree_(tree), file_(file), digest_out_(digest) {}

  std::expected<void, std::string> open() override {
    const std::string changed = "changed after the folder was read: ";
    auto here = tree_.root.descend({}, false);
    std::string prefix;
    const fs::path relative(file_.name);
    for (const auto& part : relative.parent_path()) {
      if (!here) break;
      prefix += (prefix.empty() ? "" : "/") + part.string();
      here = here->child(part, false);
      if (!here) return std::unexpected(changed + prefix + " is no longer a folder (" + here.error() + ")");
      auto id = here->identity();
      if (!id || *id != tree_.folders.at(prefix)) return std::unexpected(changed + "another folder stands at " + prefix);
    }
    if (!here) return std::unexpected(here.error());
    auto opened = platform::File::open_regular_in(*here, relative.filename());
    if (!opened)
      return std::unexpected(opened.error().not_regular ? changed + "a link or another kind of entry stands there now"
                                                        : "cannot read it: " + opened.error().text);
    auto status = opened->status();
    if (!status) return std::unexpected("cannot read it: " + status.error());
    if (status->identity != file_.identity) return std::unexpected(changed + "another file stands there now");
    file_handle_.emplace(std::move(*opened));
    return {};
  }
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
    auto n = file_handle_->read(buffer, size);
    if (!n) return std::unexpected("cannot read it: " + n.error());
    digest_.update(std::string_view(buffer, *n));
    return *n;
  }
  void close() override {
    file_handle_.reset();
    digest_out_ = crypto::to_hex(digest_.finish());
  }
  std::uint64_t size() const override { return file_.size; }

 private:
  const ClientTree& tree_;
  const ClientFile& file_;
  std::string& digest_out_;
  std::optional<platform::File> file_handle_;
  crypto::Sha256 digest_;
};

struct Walk {
  ClientTree tree;
  std::vector<Refusal> refused;
  std::map<std::string, std::string> spellings;  // every spelling of a name by its Windows key

  // Two spellings of one Windows key are one file there.
  void same_place(const std::string& name) {
    auto [at, fresh] = spellings.emplace(platform::windows_name_key(name), name);
    if (!fresh && at->second != name)
      refused.push_back({name, "the same file on Windows as " + at->second + " (letter case)"});
  }

  void folder(const platform::Folder& dir, const std::string& prefix) {
    auto listing = dir.list();
    if (!listing) {
      refused.push_back({prefix.empty() ? dir.path().string() : prefix, "cannot be read through: " + listing.error()});
      return;
    }
    auto sorted = [](std::vector<fs::path> names) {
      std::ranges::sort(names);
      return names;
    };
    for (const auto& link : listing->links) refused.push_back({prefix + link.string(), "a symbolic link"});
    for (const auto& other : listing->others) refused.push_back({prefix + other.string(), "not a regular file"});
    for (const auto& part : sorted(listing->folders)) {
      const std::string name = prefix + part.string();
      if (auto problem = name_problem(name)) {
        refused.push_back({name, *problem});  // all below would say the same
        continue;
      }
      same_place(name);
      auto child = dir.child(part, false);
      auto id = child ? child->identity() : std::unexpected(child.error());
      if (!id) {
        refused.push_back({name, "cannot be read through: " + id.error()});
        continue;
      }
      tree.folders[name] = *id;
      folder(*child, name + "/");
    }
    for (const auto& part : sorted(listing->files)) {
      const std::string name = prefix + part.string();
      if (auto problem = name_problem(name)) {
        refused.push_back({name, *problem});
        continue;
      }
      same_place(name);
      auto opened = platform::File::open_regular_in(dir, part);
      if (!opened) {
        refused.push_back({name, opened.error().not_regular ? "not a regular file" : "cannot be read: " + opened.error().text});
        continue;
      }
      auto status = opened->status();
      if (!status) {
        refused.push_back({name, "cannot be read: " + status.error()});
        continue;
      }
      tree.files.push_back({name, status->identity, status->size, status->executable, status->modified});
    }
  }
};

// The files of the written package as the launcher reads them: the same names and contents as listed.
std::expected<void, std::string> check_package(const fs::path& package, const Digests& listed) {
  auto archive = client::ZipReader::open(package);
  if (!archive) return std::unexpected("the written package cannot be read: " + archive.error());
  Digests found;
  std::vector<char> buffer(1 << 20);
  for (std::uint64_t i = 0; i < archive->size(); ++i) {
    std::string name = archive->name(i);
    auto where = client::entry_target("/", name);
    if (archive->name_has_nul(i) || where.kind == client::EntryTarget::Kind::skip)
      return std::unexpected("the written package holds an entry the launcher skips: " + name);
    if (where.kind == client::EntryTarget::Kind::folder) continue;
    auto entry = archive->open_entry(i);
    if (!entry) return std::unexpected("the written package's " + name + ": " + entry.error());
    crypto::Sha256 digest;
    for (;;) {
      auto n = entry->read(buffer.data(), buffer.size());
      if (!n) return std::unexpected("the written package's " + name + ": " + n.error());
      if (*n == 0) break;
      digest.update(std::string_view(buffer.data(), *n));
    }
    found[name] = crypto::to_hex(digest.finish());
  }
  if (found != listed)
    return std::unexpected("the written package does not hold the files as they were hashed (did a file "
                           "change while it was packed?)");
  return {};
}

}  // namespace

std::expected<ClientTree, std::vector<Refusal>> collect_client_files(const fs::path& folder) {
  // The folder itself is the operator's choice, links on the way included; nothing below it is followed.
  auto root = platform::Folder::open(folder);
  if (!root) return std::unexpected(std::vector<Refusal>{{folder.string(), "not a folder"}});
  Walk walk{ClientTree{std::move(*root), {}, {}}, {}, {}};
  walk.folder(walk.tree.root, "");
  auto& refused = walk.refused;
  if (walk.tree.files.empty() && refused.empty()) refused.push_back({folder.string(), "holds no files"});
  if (!refused.empty()) {
    std::ranges::sort(refused, {}, &Refusal::name);
    return std::unexpected(std::move(refused));
  }
  std::ranges::sort(walk.tree.files, {}, &ClientFile::name);
  return std::move(walk.tree);
}

std::expected<void, std::string> check_version_text(const std::string& version) {
  // It names files and goes into documents, so plain characters only.
  bool plain = !version.empty() && version.size() <= 64 && std::isalnum(static_cast<unsigned char>(version[0])) &&
               std::ranges::all_of(version, [](char c) {
                 return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == '_';
               });
  if (!plain)
    return std::unexpected("the version \"" + version +
                           "\" must start with a letter or digit and hold only letters, digits and . - + _");
  return {};
}

std::expected<std::string, std::string> check_base_url(const std::string& url) {
  auto parts = net::split_url(url);
  if (!parts || net::browser_form(url) != url || url.find_first_of("?#") != std::string::npos)
    return std::unexpected("the address \"" + url + "\" is not a plain absolute http(s) address");
  if (parts->scheme != "https" && !net::is_loopback_host(parts->host))
    return std::unexpected("the address " + url + " must use https (plain http only to this computer)");
  std::string out = url;
  while (out.ends_with('/')) out.pop_back();
  return out;
}

std::expected<void, std::string> check_client_version(const std::string& version) {
  auto named = client::version_file_name(version);
  if (!named) return std::unexpected("the version \"" + version + "\" cannot be published: " + named.error());
  bool control = std::ranges::any_of(version, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (!client::is_valid_utf8(version) || control || blank(version.front()) || blank(version.back()))
    return std::unexpected("the version \"" + version +
                           "\" must be UTF-8 text without control characters or surrounding blanks (the launcher "
                           "compares it with the trimmed version marker)");
  return {};
}

namespace {

constexpr const char* kProgram = "Multi Theft Auto.exe";

// The launcher starts the program at the top of the install folder and nowhere else.
std::optional<std::string> program_problem(const std::vector<ClientFile>& files) {
  std::vector<std::string> deeper;
  for (const auto& f : files) {
    if (f.name == kProgram) return std::nullopt;
    if (fs::path(f.name).filename() == kProgram) deeper.push_back(f.name);
  }
  std::string text = std::string(kProgram) + " is not at the top of the client folder, where the launcher starts it";
  if (!deeper.empty()) text += "; it was found at " + deeper.front() + " (is --files one folder too high?)";
  return text;
}

// The package time follows from its content alone, so every publish and copy of the same package has the
// same time and nginx the same ETag; two packages of one size almost never share one.
constexpr std::time_t kEntryTime = 1577836800;  // 2020-01-01: the entries' time, whatever the files say

fs::file_time_type package_time(const std::string& sha256) {
  const std::time_t seconds = kEntryTime + static_cast<std::time_t>(std::stoul(sha256.substr(0, 6), nullptr, 16));
  return fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
}

std::string list_text_of(const Digests& digests) { return Json(digests).dump(1) + "\n"; }

// The first names whose content differs between two lists.
std::string first_differences(const Digests& a, const Digests& b) {
  std::vector<std::string> names;
  for (const auto& [name, digest] : a)
    if (auto at = b.find(name); at == b.end() || at->second != digest) names.push_back(name);
  for (const auto& [name, digest] : b)
    if (!a.contains(name)) names.push_back(name);
  std::ranges::sort(names);
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < 5; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > 5) out += " and " + std::to_string(names.size() - 5) + " more";
  return out;
}

// The package the site already holds with this digest, if any: left as it is.
std::optional<std::string> package_on_site(const fs::path& site, const std::vector<Published>& history,
                                           const std::string& sha256) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->sha256 != sha256) continue;
    std::error_code ec;
    if (fs::is_regular_file(site / it->package, ec) && file_sha256(site / it->package) == sha256) return it->package;
  }
  return std::nullopt;
}

// A site published before the history was kept: its current version joins the history with a list of its
// own, so its players keep a list of their version while the next one is uploaded.
std::vector<Published> adopt_current(const fs::path& site, const std::string& base) {
  auto manifest_text = platform::read_file(site / kManifestPath);
  auto list_text = platform::read_file(site / kChecksumListPath);
  if (!manifest_text || !list_text || !read_list(site / kChecksumListPath)) return {};
  auto manifest = client::decode_manifest(*manifest_text);
  if (!manifest || !manifest->sha256 || !manifest->url.starts_with(base + "/") || !check_client_version(manifest->version))
    return {};
  auto list = versioned_list_path(manifest->version);
  const std::string package = manifest->url.substr(base.size() + 1);
  std::error_code ec;
  if (!list || package.find('%') != std::string::npos || !fs::is_regular_file(site / package, ec)) return {};
  return {{manifest->version, utc_now(), package, *manifest->sha256, *list, crypto::to_hex(crypto::sha256(*list_text))}};
}

}  // namespace

std::expected<PublishedClient, std::string> publish_client(const ClientRequest& request) {
  if (auto ok = check_client_version(request.version); !ok) return std::unexpected(ok.error());
  auto base = check_base_url(request.base_url);
  if (!base) return std::unexpected(base.error());
  auto list_path = versioned_list_path(request.version);
  if (!list_path) return std::unexpected(list_path.error());
  const bool from_folder = request.from_version.empty();

  std::vector<std::string> refused;
  std::optional<ClientTree> tree;
  if (from_folder) {
    auto files = collect_client_files(request.files);
    if (!files) {
      std::string text = std::to_string(files.error().size()) + " name(s) the launcher would skip or refuse:";
      for (const auto& r : files.error()) text += "\n  " + r.name + ": " + r.reason;
      return std::unexpected(text);
    }
    if (auto problem = program_problem(files->files)) refused.push_back(*problem);
    tree.emplace(std::move(*files));
    if (request.after_walk) request.after_walk();
  }

  // One run at a time from here on: what the history says stays true until this run has written.
  std::error_code ec;
  std::optional<SiteLock> lock;
  if (!request.dry_run) {
    fs::create_directories(request.site / "files", ec);
    if (!ec) fs::create_directories(request.site / "data" / "checksum", ec);
    if (ec) return std::unexpected("cannot create the site folders in " + request.site.string() + ": " + ec.message());
    auto taken = SiteLock::take(request.site, request.lock_wait);
    if (!taken) return std::unexpected(taken.error());
    lock.emplace(std::move(*taken));
  }
  auto history = read_history(request.site);
  if (!history) return std::unexpected(history.error());
  std::vector<Published> adopted;
  if (history->empty()) adopted = adopt_current(request.site, *base);

  PublishedClient out;
  out.list = *list_path;
  Digests digests;
  std::optional<fs::path> temporary;  // the new package until it is in place
  auto remove_temporary = [&] {
    if (temporary) fs::remove(*temporary, ec);
  };
  fs::path package_file;

  if (from_folder) {
    std::vector<PackEntry> entries;
    std::set<std::string> folders;
    for (const auto& file : tree->files) {
      for (auto slash = file.name.find('/'); slash != std::string::npos; slash = file.name.find('/', slash + 1))
        if (folders.insert(file.name.substr(0, slash + 1)).second)
          entries.push_back(PackEntry::folder(file.name.substr(0, slash + 1)));
      entries.push_back(
          PackEntry::from(file.name, std::make_shared<WalkedFile>(*tree, file, digests[file.name]), file.executable));
      out.unpacked += file.size;
    }
    out.files = tree->files.size();
    // A dry run packs outside the site, which it leaves as it is.
    temporary = request.dry_run ? temporary_beside(fs::temp_directory_path() / "valdren-client.zip")
                                : temporary_beside(request.site / "files" / "package.zip");
    if (auto packed = pack_to_file(std::move(entries), kEntryTime, *temporary); !packed) {
      remove_temporary();
      return std::unexpected(packed.error());
    }
    auto sha256 = file_sha256(*temporary);
    auto checked = sha256 ? check_package(*temporary, digests) : std::unexpected(sha256.error());
    if (!checked) {
      remove_temporary();
      return std::unexpected(checked.error());
    }
    out.sha256 = *sha256;
    std::vector<Published> known = adopted.empty() ? *history : adopted;
    if (auto kept = package_on_site(request.site, known, out.sha256)) {
      out.package = *kept;
      out.package_kept = true;
    } else {
      // The digest makes the name; the version in it is for people, so only its plain characters.
      std::string shown = request.version;
      for (char& c : shown)
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("._-+", c) == nullptr) c = '_';
      out.package = "files/valdren-client-" + shown + "-" + out.sha256.substr(0, 12) + ".zip";
    }
    package_file = *temporary;
  } else {
    const std::vector<Published>& known = adopted.empty() ? *history : adopted;
    auto it = std::ranges::find(known.rbegin(), known.rend(), request.from_version, &Published::version);
    if (it == known.rend()) return std::unexpected("the version " + request.from_version + " was never published here");
    auto old_list = read_list(request.site / it->list);
    if (!old_list || file_sha256(request.site / it->package) != it->sha256)
      return std::unexpected("the package or list of " + request.from_version + " is no longer on the site (pruned?)");
    digests = std::move(*old_list);
    out.sha256 = it->sha256;
    out.package = it->package;
    out.package_kept = true;
    out.files = digests.size();
    package_file = request.site / it->package;
  }
  out.packed = fs::file_size(package_file, ec);
  if (out.packed > config::max_package_bytes) {
    remove_temporary();
    return std::unexpected("the package has " + std::to_string(out.packed) + " bytes, more than the " +
                           std::to_string(config::max_package_bytes) + " the launcher accepts");
  }
  out.url = *base + "/" + out.package;

  // A version number means one content for good: players of it are told there is no update.
  const std::string list_text = list_text_of(digests);
  const std::string list_sha256 = crypto::to_hex(crypto::sha256(list_text));
  std::vector<Published> all = adopted.empty() ? *history : adopted;
  for (const auto& p : all) {
    if (p.version != request.version || p.list_sha256 == list_sha256) continue;
    auto old_list = read_list(request.site / p.list);
    refused.push_back("the version " + request.version + " was published on " + p.time + " with other content (" +
                      (old_list ? "first differing files: " + first_differences(*old_list, digests)
                                : std::string("its list has been pruned")) +
                      "); publish it under a new version");
    break;
  }
  if (!refused.empty()) {
    remove_temporary();
    std::string text = std::to_string(refused.size()) + " reason(s) not to publish:";
    for (const auto& r : refused) text += "\n  " + r;
    return std::unexpected(text);
  }

  // The launcher's own readers must read back what is written.
  auto decoded_list = client::decode_checksum_list(list_text);
  bool list_ok = decoded_list && list_text.size() <= kMaxChecksumListSize && decoded_list->size() == digests.size();
  for (std::size_t i = 0; list_ok && i < decoded_list->size(); ++i) {
    auto at = digests.find((*decoded_list)[i].name);
    list_ok = at != digests.end() && at->second == (*decoded_list)[i].expected;
  }
  const std::string manifest_text =
      Json{{"version", request.version}, {"url", out.url}, {"sha256", out.sha256}}.dump(1) + "\n";
  auto manifest = client::decode_manifest(manifest_text);
  if (!list_ok || !manifest || manifest->url != out.url || manifest->version != request.version ||
      manifest->sha256 != out.sha256) {
    remove_temporary();
    return std::unexpected("the launcher would not read the written " +
                           std::string(list_ok ? "manifest" : "checksum list"));
  }

  // What players of the newest earlier versions will fetch.
  auto layout = package_layout(out.package_kept ? request.site / out.package : package_file);
  if (!layout) {
    remove_temporary();
    return std::unexpected(layout.error());
  }
  std::set<std::string> reported{request.version};
  for (auto it = all.rbegin(); it != all.rend() && out.costs.size() < request.report_versions; ++it) {
    if (!reported.insert(it->version).second) continue;
    // An adopted version's list is written with this run; until then it is the current one.
    if (auto old_list = read_list(request.site / (adopted.empty() ? it->list : std::string(kChecksumListPath)))) {
      out.costs.push_back(update_cost(*layout, digests, *old_list));
      out.costs.back().from = it->version;
    }
  }

  // Players of an older version read their own list; the manifest names the new package only once the
  // package and its list are there. The history goes in before the manifest: a run cut between the two
  // leaves a version the history knows, never one it does not.
  std::vector<Published> next = all;
  std::vector<std::string> lists;
  for (const auto& p : adopted) lists.push_back(p.list);
  lists.push_back(out.list);
  out.upload_order = {out.package};
  out.upload_order.insert(out.upload_order.end(), lists.begin(), lists.end());
  out.upload_order.insert(out.upload_order.end(), {kChecksumListPath, kManifestPath});
  if (!out.package_kept) out.written.push_back(out.package);
  out.written.insert(out.written.end(), lists.begin(), lists.end());
  out.written.insert(out.written.end(), {kChecksumListPath, kHistoryPath, kManifestPath});
  if (next.empty() || next.back().version != request.version || next.back().sha256 != out.sha256)
    next.push_back({request.version, utc_now(), out.package, out.sha256, out.list, list_sha256});
  if (request.dry_run) {
    remove_temporary();
    return out;
  }

  if (!out.package_kept) {
    fs::last_write_time(*temporary, package_time(out.sha256), ec);
    if (auto put = commit_file(*temporary, request.site / out.package); !put) return std::unexpected(put.error());
  } else {
    remove_temporary();
  }
  for (const auto& p : adopted) {
    auto text = platform::read_file(request.site / kChecksumListPath);
    if (!text) return std::unexpected("cannot read " + (request.site / kChecksumListPath).string() + ": " + text.error());
    if (auto put = write_site_file(request.site / p.list, *text); !put) return std::unexpected(put.error());
  }
  const std::vector<std::pair<std::string, std::string>> documents = {
      {out.list, list_text}, {kChecksumListPath, list_text}, {kHistoryPath, history_text(next)}, {kManifestPath, manifest_text}};
  for (const auto& [path, text] : documents)
    if (auto put = write_site_file(request.site / path, text); !put) return std::unexpected(put.error());
  return out;
}

std::expected<std::vector<std::string>, std::string> prune_site(const PruneRequest& request) {
  if (request.keep == 0) return std::unexpected(std::string("--keep must be at least 1"));
  std::optional<SiteLock> lock;
  if (!request.dry_run) {
    auto taken = SiteLock::take(request.site, request.lock_wait);
    if (!taken) return std::unexpected(taken.error());
    lock.emplace(std::move(*taken));
  }
  auto history = read_history(request.site);
  if (!history) return std::unexpected(history.error());
  if (history->empty()) return std::unexpected("the site " + request.site.string() + " has no publish history");

  // The newest `keep` versions by their last publish, and whatever the manifest names.
  std::set<std::string> versions, packages, lists;
  for (auto it = history->rbegin(); it != history->rend(); ++it)
    if (versions.size() < request.keep || versions.contains(it->version)) {
      versions.insert(it->version);
      packages.insert(it->package);
      lists.insert(it->list);
    }
  auto manifest_text = platform::read_file(request.site / kManifestPath);
  auto manifest = manifest_text ? client::decode_manifest(*manifest_text) : std::nullopt;
  if (!manifest) return std::unexpected("the site's manifest cannot be read, so what it names cannot be kept");
  for (const auto& p : *history)
    if (p.version == manifest->version || (manifest->sha256 && p.sha256 == *manifest->sha256)) {
      if (p.version == manifest->version) lists.insert(p.list);
      if (manifest->sha256 && p.sha256 == *manifest->sha256) packages.insert(p.package);
    }

  std::vector<std::string> removed;
  std::set<std::string> seen;
  for (const auto& p : *history)
    for (const auto& path : {p.package, p.list}) {
      std::error_code ec;
      if (packages.contains(path) || lists.contains(path) || !seen.insert(path).second ||
          !fs::exists(request.site / path, ec))
        continue;
      if (!request.dry_run && !fs::remove(request.site / path, ec) && ec)
        return std::unexpected("cannot remove " + (request.site / path).string() + ": " + ec.message());
      removed.push_back(path);
    }
  return removed;
}

}  // namespace valdren::publish
