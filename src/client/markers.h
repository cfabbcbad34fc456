#pragma once
// The install folder's marker files and the small rules every client command shares.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/command.h"
#include "command/json_limits.h"
#include "platform/platform.h"

namespace valdren::client {

inline constexpr std::string_view kVersionMarker = ".valdren_version";
inline constexpr std::string_view kFilesMarker = ".valdren_files.json";
inline constexpr std::string_view kDownloadFile = ".valdren_download.zip";
// What a kept partial download was fetched from, so the next run can go on from where it stopped.
inline constexpr std::string_view kDownloadRecord = ".valdren_download.json";
// The pieces of the package that a repair fetched, at their places in an otherwise empty file.
inline constexpr std::string_view kRepairFile = ".valdren_repair.zip";
inline constexpr std::string_view kWriteTestFile = ".valdren_write_test";
// Left by a repair that fetched the whole package and still found files other than the checksum list
// states: the package's digest and the list's it ran with, and those files. While both stay the same,
// the same repair would end the same way, so it is not offered again.
inline constexpr std::string_view kRepairStopped = ".valdren_repair_stopped.json";
// What such a repair fails with: the count, then the names in brackets.
inline constexpr std::string_view kRepairStillDamaged = "A javitas leallt: a teljes csomag letoltese utan is hibas maradt ";
// Held by an install or an uninstall for as long as it works in the folder. It is not the package's, so
// it is never unpacked over, listed, or deleted.
inline constexpr std::string_view kLockFile = ".valdren_lock";
// What an install or update is about to write, and which dropped files it is about to delete, named
// before it touches any of them: so whatever cuts the run, the next run and the uninstall know every
// file of ours, even before the files list names it.
inline constexpr std::string_view kJournalFile = ".valdren_journal.json";
// The checksum list the last passed verification went by, with the version it belongs to: what the game
// is checked against when no list can be fetched.
inline constexpr std::string_view kKeptList = ".valdren_checksums.json";

// How large each file of ours can honestly be. The version is the manifest's own text, and a manifest
// is never read past kMaxManifestSize. The files list names only files that the checksum list names
// too, each there with a 64-digit digest beside it, so it stays below the checksum list's limit; the
// journal holds at most two such lists (one to write, one to delete). A larger file at one of these
// names is not ours, and is never read whole.
inline constexpr std::uint64_t kMaxVersionMarkerBytes = kMaxManifestSize;
inline constexpr std::uint64_t kMaxFilesListBytes = kMaxChecksumListSize;
inline constexpr std::uint64_t kMaxJournalBytes = 2 * kMaxChecksumListSize;
inline constexpr std::uint64_t kMaxDownloadRecordBytes = 64 * 1024;
inline constexpr std::uint64_t kMaxKeptListBytes = kMaxChecksumListSize + kMaxVersionMarkerBytes + 1024;

// The texts a file of ours is refused with (its path after them) when something else stands at its name:
// a folder, which may hold anything and is never removed, or a file far larger than ours can be.
inline constexpr std::string_view kMarkerIsFolder =
    "A telepitesi mappaban egy mappa all a launcher egyik sajat fajljanak helyen, ezert nem hasznalhato: ";
inline constexpr std::string_view kMarkerTooLarge =
    "A telepitesi mappaban a launcher egyik sajat fajlja tul nagy, ezert nem hasznalhato: ";

// The text an install or uninstall answers when another one is already working in the same folder.
inline constexpr std::string_view kFolderBusy =
    "A telepitesi mappaban mar fut egy masik telepites vagy eltavolitas.";

// The texts an install folder is refused with (Folder's path after them): a link or junction, or a folder
// that another account owns.
inline constexpr std::string_view kFolderIsLink =
    "A telepitesi mappa egy mas helyre mutato hivatkozas (link vagy csatlakozasi pont), ezert nem hasznalhato: ";
inline constexpr std::string_view kFolderOfOtherAccount =
    "A telepitesi mappa egy masik felhasznaloi fiok tulajdona, ezert nem hasznalhato: ";

// Confirms that `folder`, opened from `root` after prepare_install_folder, is the folder that was checked:
// the path is checked again, and must still lead to this very folder. Another account swapping the path
// for a link around the open is refused as the link is.
std::expected<void, std::string> confirm_install_folder(const platform::Folder& folder,
                                                        const std::filesystem::path& root);

// What verification and the game's start refuse a folder with (the folder after them): the install folder
// or one above it belongs to another account, or other accounts may rename or replace what it holds.
inline constexpr std::string_view kSharedFolderOwner =
    "A telepitesi mappa vagy egy felette levo mappa egy masik felhasznaloi fiok tulajdona, ezert a jatek "
    "nem ellenorizheto es nem indithato: ";
inline constexpr std::string_view kSharedFolderWritable =
    "A telepitesi mappaban vagy egy felette levo mappaban mas felhasznaloi fiokok is atnevezhetnek vagy "
    "lecserelhetnek fajlokat, ezert a jatek nem ellenorizheto es nem indithato: ";

// Refuses `root` when another account could swap what the launcher checks or starts there, naming the
// first such folder from the top. When the folders cannot be looked at (`root` is not there), only a
// `strict` caller fails, with the system's text.
std::expected<void, std::string> refuse_shared_folder(const std::filesystem::path& root, bool strict);

// Creates the install folder and its parents, or refuses the folder already there that another account
// could change behind the launcher's back.
std::expected<void, std::string> prepare_install_folder(const std::filesystem::path& root);

// Whether `relative` (below the install folder) is the lock's name, as Windows compares names: on every
// system, so one package installs the same files everywhere.
bool is_lock_name(const std::filesystem::path& relative);

// The place of `relative` (below the install folder) as Windows compares names: two names with one key
// are one file there.
std::string place_key(const std::filesystem::path& relative);

// Deletes the file `relative` below `root` as the uninstall does: each folder on the way resolved inside
// the one before it, never through a link; the lock and folders stay. True when no file of ours is left
// at that name (deleted, or gone already).
bool remove_installed_file(const platform::Folder& root, const std::filesystem::path& relative);

// Removes the folders below `root` that held the files `removed` and are empty now, deepest first, so a
// folder left with nothing but empty folders goes after them. One reached through a link stays, and so
// does a folder with anything in it: what the game or the player put there.
void remove_emptied_folders(const platform::Folder& root, const std::vector<std::filesystem::path>& removed);

// What a run that would not fit on the disk fails with, the figures after it.
inline constexpr std::string_view kNoRoom = "Nincs eleg hely a lemezen: ";

// Removes leading and trailing Unicode white space (the White_Space property) from UTF-8 text.
std::string_view trim_whitespace(std::string_view text);

// `clientDir` counts only as a JSON string that is not blank after trimming; the folder is the
// string itself, untrimmed.
std::optional<std::string> usable_folder(const std::optional<Json>& value);

// A path from a package or a list, relative to the install folder, with "/" or "\" separators.
// Returns the path inside `root`, or nullopt when the name is absolute, carries a drive or network
// prefix, holds a NUL, or climbs above `root` through "..".
std::optional<std::filesystem::path> contained_path(const std::filesystem::path& root, std::string_view name);

// Takes the folder's lock without waiting: kFolderBusy while another install or uninstall holds it.
std::expected<platform::FileLock, std::string> lock_install_folder(const platform::Folder& root);

// The names of `.valdren_files.json` in `root`; nullopt when it cannot be read or is not an array of
// strings with nothing after it.
std::optional<std::vector<std::string>> read_file_list(const platform::Folder& root);

// Removes the temporary files of writes that a killed run left in `root` and the folders below it: regular
// files named as platform::NewFile names them, found without following a link. Best effort: what cannot
// be removed stays, and does no harm. Only while the folder's lock is held, so no write is under way.
void remove_leftover_temporaries(const platform::Folder& root);

// One of our files as it stands at `file`: only a regular file of at most `cap` bytes counts. A link is
// never followed (it is not ours; the install removes it), and neither a folder nor an oversized file is
// read, but both are named in `refusal`.
struct MarkerFile {
  bool present = false;              // a regular file within the cap
  std::optional<std::string> bytes;  // its content, when it could be read
  std::string refusal;               // kMarkerIsFolder or kMarkerTooLarge with the path, else empty
};
MarkerFile read_marker(const platform::Folder& folder, std::string_view name, std::uint64_t cap);
// read_marker for a file given by its path, for the commands that only look (through its folder, opened
// once).
MarkerFile read_marker(const std::filesystem::path& file, std::uint64_t cap);

// Makes the names of our files in `root` fit for the run: a link at one of them is removed (the link,
// never what it names), so the file is written anew; a folder or an oversized file there fails the run
// with the text naming it, and stays.
std::expected<void, std::string> prepare_local_state(const platform::Folder& root);

// The journal's content. A name to delete carries what its file was when the journal was written, so
// a file put at that name since is never taken for ours.
struct Journal {
  struct Removal {
    std::string name;
    std::uint64_t size = 0;
    std::int64_t time = 0;  // the last write, in the file system's own ticks
  };
  std::vector<std::string> write;
  std::vector<Removal> remove;
};
// The journal in `root`; empty when there is none or it cannot be used.
Journal read_journal(const platform::Folder& root);
std::expected<void, std::string> write_journal(const platform::Folder& root, const Journal& journal);
// What the file `name` (below `root`) is now, for a journal that is about to delete it; nullopt unless it
// is a regular file.
std::optional<Journal::Removal> removal_facts(const platform::Folder& root, const std::string& name);
// The names in `journal` that are still ours: every one about to be written, and each one about to be
// deleted whose file is still the one the journal saw.
std::vector<std::string> journal_names(const platform::Folder& root, const Journal& journal);

// Our files that the uninstall removes besides the listed ones: markers, the download and its record,
// the repair's scratch file and its stop record, the journal and the kept list (the lock goes last, by
// itself).
inline constexpr std::string_view kOwnFiles[] = {kVersionMarker, kFilesMarker,   kDownloadFile, kDownloadRecord,
                                                 kRepairFile,    kJournalFile,   kRepairStopped, kKeptList};

// Replaces the file `name` in `folder` whole: a crash or a full disk leaves the old content or the new.
std::expected<void, std::string> replace_file(const platform::Folder& folder, std::string_view name,
                                              std::string_view bytes);

}  // namespace valdren::client
