#include "client/uninstall.h"

#include <set>
#include <string>
#include <vector>

#include "client/game_start.h"
#include "client/install_dir.h"
#include "client/markers.h"
#include "command/args.h"
#include "log/log.h"
#include "platform/platform.h"
#include "state/settings.h"

namespace valdren::client {

namespace fs = std::filesystem;

namespace {

// The deletions reach the disk before the answer: a power cut right after it must not bring the client
// back. Every folder that lost a name (the folders of the removed files, the install folder itself) and
// the install folder's parent, whose entry for it changes when the folder goes. Best effort: a file
// system that cannot flush a folder loses nothing by it.
void flush_removals(const platform::Folder& root, const std::vector<fs::path>& removed) {
  std::set<fs::path> folders;
  for (const auto& file : removed)
    for (fs::path folder = file.parent_path(); !folder.empty(); folder = folder.parent_path()) folders.insert(folder);
  for (const auto& relative : folders)
    if (auto folder = root.descend(relative, false)) (void)folder->flush();
  (void)root.flush();
  const fs::path parent = root.path().parent_path();
  if (!parent.empty() && parent != root.path())
    if (auto above = platform::Folder::open(parent)) (void)above->flush();
}

// The launcher's own data beside the settings: what the game's start keeps (the Wine prefix, which may
// hold hundreds of MB, so the command runs off the window's thread), the emptied install folder where
// this system removes it, and the log folder once the log is closed.
void remove_launcher_data(const fs::path& root, const state::Settings& settings) {
  (void)state::remove_settings();
  if (auto data = own_game_start_data(settings)) {
    auto removed = platform::remove_tree(*data);
    log::write("client uninstall: the launcher's " + platform::path_to_utf8(data->filename()) +
               (removed ? " removed" : " not removed: " + removed.error()));
    // Its folder too, when nothing else of the launcher's is left in it.
    std::error_code ignored;
    fs::remove(data->parent_path(), ignored);
  }
  if (uninstall_removes_empty_install_folder()) {
    // Only when empty, and never through a link: what the game or the player keeps there stays. Removed
    // as a name of its parent, which refuses a link or anything not empty by itself.
    fs::path folder = root;
    while (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();  // "games/"
    if (folder.has_filename() && folder.has_parent_path())
      if (auto above = platform::Folder::open(folder.parent_path())) (void)above->remove_folder(folder.filename());
  }
  log::write("client uninstall: the log folder goes once the log is closed");
  log::remove_folder_when_closed();
}

}  // namespace

Answer uninstall_client(const Json& args, CommandContext&) {
  auto delete_user_data = Args("uninstall_client", args).optional_bool("deleteUserData");
  if (!delete_user_data) return std::unexpected(delete_user_data.error());

  const state::Settings settings = state::load_settings();
  const auto& stored = settings.install_path;
  // An empty folder would make every name relative to wherever the launcher was started from.
  if (!stored || stored->empty()) return std::unexpected(std::string(kNoInstallFolder));
  const fs::path root = platform::path_from_utf8(*stored);

  // A folder that cannot be opened has nothing of ours to delete; only the settings may still go.
  if (auto folder = platform::Folder::open(root)) {
    // An install in this folder right now would write files and markers behind our back.
    auto lock = lock_install_folder(*folder);
    if (!lock && lock.error() == kFolderBusy) return std::unexpected(lock.error());
    // The list names what the last finished run installed; the journal what a cut run was writing or
    // deleting, so nothing of ours stays after any cut.
    std::vector<std::string> names = read_file_list(*folder).value_or(std::vector<std::string>{});
    for (auto& name : journal_names(*folder, read_journal(*folder))) names.push_back(std::move(name));
    std::vector<fs::path> removed;
    for (const auto& name : names)
      if (auto relative = contained_path({}, name)) {
        // Resolved folder by folder, never through a link: a folder swapped for a link meanwhile
        // cannot lead the deletion elsewhere.
        (void)remove_installed_file(*folder, *relative);
        removed.push_back(std::move(*relative));
      }
    // Under the lock no write is under way, so every temporary file is a cut run's; they go before the
    // folders, which they would keep.
    if (lock) remove_leftover_temporaries(*folder);
    remove_emptied_folders(*folder, removed);
    for (std::string_view own : kOwnFiles) (void)folder->remove_file(platform::path_from_utf8(own));
    // Last, while still held: nothing of the client is left for a lock to guard. The install folder
    // itself stays; the settings may still name it.
    if (lock) (void)folder->remove_file(platform::path_from_utf8(kLockFile));
    flush_removals(*folder, removed);
    log::write("client uninstall: done in " + *stored + ", " + std::to_string(removed.size()) +
               " files listed");
  }

  if (delete_user_data->value_or(false)) remove_launcher_data(root, settings);
  return Json{{"success", true}};
}

}  // namespace valdren::client
