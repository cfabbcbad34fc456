#include "client/uninstall.h"

#include <algorithm>

#include "client/install_dir.h"
#include "client/markers.h"
#include "host/args.h"
#include "platform/platform.h"
#include "state/settings.h"

namespace valdren::client {

namespace fs = std::filesystem;

namespace {

std::optional<std::vector<std::string>> read_file_list(const fs::path& file) {
  auto bytes = platform::read_file(file);
  // The reader would skip a byte-order mark; the list format has none.
  if (!bytes || bytes->starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Json list;
  try {
    list = Json::parse(*bytes);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (!list.is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& element : list) {
    if (!element.is_string()) return std::nullopt;
    names.push_back(element.get<std::string>());
  }
  return names;
}

// True when `target`'s folder, with every link resolved, still lies inside `root`: a folder inside the
// install that was swapped for a link must not lead the deletion elsewhere.
bool really_inside(const fs::path& root, const fs::path& target) {
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  fs::path real_parent = fs::weakly_canonical(target.parent_path(), ec);
  if (ec) return false;
  auto [r, p] = std::mismatch(real_root.begin(), real_root.end(), real_parent.begin(), real_parent.end());
  return r == real_root.end();
}

void remove_file_only(const fs::path& p) {
  std::error_code ec;
  auto status = fs::symlink_status(p, ec);
  if (ec || fs::is_directory(status)) return;  // folders always stay
  fs::remove(p, ec);
}

}  // namespace

Answer uninstall_client(const Json& args, CommandContext&) {
  auto delete_user_data = Args("uninstall_client", args).optional_bool("deleteUserData");
  if (!delete_user_data) return std::unexpected(delete_user_data.error());

  auto stored = state::load_settings().install_path;
  // An empty folder would make every name relative to wherever the launcher was started from.
  if (!stored || stored->empty()) return std::unexpected(std::string(kNoInstallFolder));
  const fs::path root = platform::path_from_utf8(*stored);

  if (auto names = read_file_list(root / kFilesMarker)) {
    for (const auto& name : *names) {
      auto target = contained_path(root, name);
      if (!target || !really_inside(root, *target)) continue;
      remove_file_only(*target);
    }
  }
  remove_file_only(root / kVersionMarker);
  remove_file_only(root / kFilesMarker);

  if (delete_user_data->value_or(false)) {
    if (auto path = state::settings_path()) remove_file_only(*path);
  }
  return Json{{"success", true}};
}

}  // namespace valdren::client
