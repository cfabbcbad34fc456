#include "state/settings.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <vector>

#include "log/log.h"
#include "platform/platform.h"
#include "valdren/build_config.h"

namespace valdren::state {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::expected<fs::path, std::string> settings_path() {
  auto root = platform::user_config_root();
  if (!root) return std::unexpected(root.error());
  fs::path dir = *root / std::string(config::identifier);
  if (auto made = platform::create_directories(dir); !made) return std::unexpected(made.error());
  return dir / "settings.json";
}

namespace {

std::optional<std::int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;  // fractions, exponents, strings and null are all invalid
}

bool read_install_path(const Json& v, Settings& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out.install_path = v.get<std::string>();
  return true;
}

bool read_flags(const Json& v, Settings& out) {
  if (!v.is_object()) return false;
  for (const auto& [name, value] : v.items()) {
    if (!value.is_boolean()) return false;
    out.flags[name] = value.get<bool>();
  }
  return true;
}

// A limit that is no positive number within range reads as none, rather than making the whole file
// (and with it the install folder and the terms acceptance) invalid.
void read_limit(const Json& v, Settings& out) {
  if (!v.is_number()) return;
  double mbps = v.get<double>();
  if (mbps > 0 && mbps <= kMaxDownloadLimitMbps) out.download_limit_mbps = mbps;
}

// As the limit: a value that is no text, or an empty one, reads as unset and leaves the rest of the file
// valid.
void read_optional_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) out = v.get<std::string>();
}

bool read_last_seen(const Json& v, Settings& out) {
  auto n = as_i64(v);
  if (!n) return false;
  out.last_seen_news_id = *n;
  return true;
}

std::string quote(const std::string& s) {
  return Json(s).dump(-1, ' ', false);
}

std::string flags_text(const Settings& s) {
  if (s.flags.empty()) return "{}";
  std::string value = "{\n";
  bool first = true;
  for (const auto& [name, on] : s.flags) {
    if (!first) value += ",\n";
    first = false;
    value += "    " + quote(name) + ": " + (on ? "true" : "false");
  }
  return value + "\n  }";
}

using Text = std::optional<std::string>;

// Every member of settings.json, in the order the writer puts them: its name, its reader (false makes
// the whole file invalid; the later members read a bad value as unset instead) and its value text in
// the written file (nullopt: not written).
struct Member {
  std::string_view name;
  bool (*read)(const Json& value, Settings& out);
  Text (*write)(const Settings& s);
};

constexpr std::array kMembers = {
    Member{"install_path", read_install_path,
           [](const Settings& s) -> Text { return s.install_path ? quote(*s.install_path) : "null"; }},
    Member{"flags", read_flags, [](const Settings& s) -> Text { return flags_text(s); }},
    Member{"last_seen_news_id", read_last_seen,
           [](const Settings& s) -> Text { return std::to_string(s.last_seen_news_id); }},
    // Written only when set, as the two Wine members, so the file of a player who never sets one stays
    // as it always was.
    Member{"download_limit_mbps",
           [](const Json& v, Settings& out) {
             read_limit(v, out);
             return true;
           },
           [](const Settings& s) -> Text {
             if (!s.download_limit_mbps) return std::nullopt;
             return Json(*s.download_limit_mbps).dump();
           }},
    Member{"wine_path",
           [](const Json& v, Settings& out) {
             read_optional_text(v, out.wine_path);
             return true;
           },
           [](const Settings& s) -> Text { return s.wine_path ? Text(quote(*s.wine_path)) : std::nullopt; }},
    Member{"wine_prefix",
           [](const Json& v, Settings& out) {
             read_optional_text(v, out.wine_prefix);
             return true;
           },
           [](const Settings& s) -> Text { return s.wine_prefix ? Text(quote(*s.wine_prefix)) : std::nullopt; }},
};

const Member* known_member(std::string_view name) {
  auto it = std::ranges::find(kMembers, name, &Member::name);
  return it == kMembers.end() ? nullptr : &*it;
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

// From the opening quote of a string to just past its closing one.
std::size_t skip_string(std::string_view text, std::size_t i) {
  for (++i; i < text.size() && text[i] != '"'; ++i)
    if (text[i] == '\\') ++i;
  return i + 1;
}

// Just past the value that starts at `i`.
std::size_t skip_value(std::string_view text, std::size_t i) {
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] == '{' || text[i] == '[') {
    int depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = skip_string(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' &&
         text[i] != '\t' && text[i] != '\n' && text[i] != '\r')
    ++i;
  return i;
}

// The members of the top-level object of `text`, which the JSON reader has already found valid: each
// name and its value's text as written.
std::vector<std::pair<std::string, std::string_view>> top_level_members(std::string_view text) {
  std::vector<std::pair<std::string, std::string_view>> out;
  std::size_t i = skip_blanks(text, 0) + 1;  // past the '{'
  for (;;) {
    i = skip_blanks(text, i);
    if (i >= text.size() || text[i] == '}') break;
    if (text[i] == ',') i = skip_blanks(text, i + 1);
    const std::size_t name_end = skip_string(text, i);
    std::string name = Json::parse(text.substr(i, name_end - i)).get<std::string>();
    i = skip_blanks(text, skip_blanks(text, name_end) + 1);  // past the ':'
    const std::size_t value_end = skip_value(text, i);
    out.emplace_back(std::move(name), text.substr(i, value_end - i));
    i = value_end;
  }
  return out;
}

// The members the object holds that the writer does not know, each placed after the written known member it
// came closest behind: the one it followed in the file or, when that one is not written, the nearest
// written one before it in the writer's order.
std::vector<UnknownMember> unknown_members(std::string_view text, const Settings& s) {
  std::vector<UnknownMember> out;
  const Member* after = nullptr;
  for (auto& [name, value] : top_level_members(text)) {
    if (const Member* known = known_member(name)) {
      after = known;
      continue;
    }
    const Member* anchor = after;
    while (anchor != nullptr && !anchor->write(s)) --anchor;  // the first three are always written
    out.push_back({std::string(anchor != nullptr ? anchor->name : ""), std::move(name), std::string(value)});
  }
  // In the order the writer puts them, so what is read back from a written file is the same record.
  auto slot = [](const UnknownMember& m) {
    const Member* known = known_member(m.after);
    return known == nullptr ? 0 : 1 + (known - kMembers.data());
  };
  std::ranges::stable_sort(out, {}, slot);
  return out;
}

}  // namespace

std::optional<Settings> parse_settings(std::string_view bytes) {
  // The JSON reader would skip a byte-order mark; the file format does not allow one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;

  // A top-level member named twice makes the file invalid. Inside "flags" the later of two equal names
  // wins, but every value must still be a boolean: the reader keeps only the later one, so the values
  // are checked here as they are read.
  bool invalid = false;
  std::set<std::string> top_keys;
  struct Open {
    bool object = false;
    std::string key;        // the latest member name, for an object
    std::size_t index = 0;  // elements so far, for an array
    bool flags = false;     // this is the "flags" value
  };
  std::vector<Open> open;
  auto in_flags = [&] { return !open.empty() && open.back().flags; };
  // Counts an element of the innermost open container; true when that element is the "flags" value.
  auto begin_element = [&] {
    if (open.empty()) return false;
    Open& parent = open.back();
    bool flags = open.size() == 1 && (parent.object ? parent.key == "flags" : parent.index == 1);
    if (!parent.object) ++parent.index;
    return flags;
  };
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start: {
        if (in_flags()) invalid = true;
        bool flags = begin_element();
        open.push_back({event == Json::parse_event_t::object_start, {}, 0, flags});
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (depth == 1 && !top_keys.insert(parsed.get<std::string>()).second) invalid = true;
        if (!open.empty()) open.back().key = parsed.get<std::string>();
        break;
      case Json::parse_event_t::value:
        if (in_flags() && !parsed.is_boolean()) invalid = true;
        begin_element();
        break;
    }
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(bytes.begin(), bytes.end(), watch, /*allow_exceptions=*/true);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (invalid) return std::nullopt;

  Settings out;
  if (doc.is_object()) {
    for (const Member& m : kMembers)
      if (auto it = doc.find(std::string(m.name)); it != doc.end() && !m.read(*it, out)) return std::nullopt;
    out.unknown_members = unknown_members(bytes, out);
    return out;
  }
  if (doc.is_array()) {
    if (doc.size() > 3) return std::nullopt;
    if (doc.size() > 0 && !read_install_path(doc[0], out)) return std::nullopt;
    if (doc.size() > 1 && !read_flags(doc[1], out)) return std::nullopt;
    if (doc.size() > 2 && !read_last_seen(doc[2], out)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::string serialize_settings(const Settings& s) {
  std::vector<std::pair<std::string, std::string>> members;  // name, value text, in the file's order
  auto keep_after = [&](std::string_view known) {
    for (const auto& m : s.unknown_members)
      if (m.after == known) members.emplace_back(m.name, m.value);
  };
  keep_after("");
  for (const Member& m : kMembers) {
    if (auto value = m.write(s)) members.emplace_back(std::string(m.name), std::move(*value));
    keep_after(m.name);
  }
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    out += quote(members[i].first) + ": " + members[i].second;
  }
  out += "\n}";
  return out;
}

std::uint64_t download_limit_bytes() {
  auto mbps = load_settings().download_limit_mbps;
  if (!mbps) return 0;
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(*mbps * 1048576.0)));
}

Settings load_settings() {
  auto path = settings_path();
  if (!path) return {};
  auto bytes = platform::read_file(*path);
  if (!bytes) return {};
  return parse_settings(*bytes).value_or(Settings{});
}

namespace {

// The Windows uninstaller reads no JSON, so the install folder is also kept where it looks: under the
// installer's own key. Only a convenience for its farewell text; a failure here never fails a save.
void record_install_folder(const std::optional<std::string>& install_path) {
  if (auto recorded = platform::set_user_registry_text(kInstallerRegistryKey, kInstallFolderValue, install_path);
      !recorded)
    log::write("settings: the install folder could not be recorded for the uninstaller: " + recorded.error());
}

// Written beside and renamed over, so a crash mid-write never leaves a truncated file that would
// silently reset the player's folder and terms acceptance.
std::expected<void, std::string> write_settings(const fs::path& path, const Settings& settings) {
  if (auto written = platform::write_file_atomic(path, serialize_settings(settings)); !written) return written;
  record_install_folder(settings.install_path);
  return {};
}

}  // namespace

std::expected<void, std::string> save_settings(const Settings& settings) {
  auto path = settings_path();
  if (!path) return std::unexpected(path.error());
  return write_settings(*path, settings);
}

namespace {

// Beside settings.json rather than on it: the file itself is replaced by a rename on every save.
std::expected<platform::FileLock, std::string> lock_settings(const fs::path& settings) {
  return platform::FileLock::acquire(settings.parent_path() / "settings.lock");
}

}  // namespace

void remove_abandoned_temporaries(const fs::path& folder) {
  // A write takes milliseconds; one this old was cut and will never be renamed into place.
  constexpr auto kAbandonedAfter = std::chrono::minutes(5);
  auto opened = platform::Folder::open(folder);
  if (!opened) return;
  auto listing = opened->list();
  if (!listing) return;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& name : listing->files) {
    if (!platform::is_temporary_name(name)) continue;
    std::error_code ec;
    const auto written = fs::last_write_time(folder / name, ec);
    if (!ec && now - written >= kAbandonedAfter) (void)opened->remove_file(name);
  }
}

std::expected<void, std::string> update_settings(const std::function<void(Settings&)>& change) {
  auto path = settings_path();
  if (!path) return std::unexpected(path.error());
  auto lock = lock_settings(*path);
  if (!lock) return std::unexpected(lock.error());
  remove_abandoned_temporaries(path->parent_path());
  auto bytes = platform::read_file_if_present(*path);
  if (!bytes) return std::unexpected(bytes.error());
  Settings s = *bytes ? parse_settings(**bytes).value_or(Settings{}) : Settings{};
  change(s);
  return write_settings(*path, s);
}

std::expected<void, std::string> remove_settings() {
  auto path = settings_path();
  if (!path) return std::unexpected(path.error());
  auto lock = lock_settings(*path);
  if (!lock) return std::unexpected(lock.error());
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(*path, ec))) return {};  // a folder there is not ours to delete
  fs::remove(*path, ec);
  if (ec) return std::unexpected(platform::os_error_text(ec));
  record_install_folder(std::nullopt);
  return {};
}

}  // namespace valdren::state
