#pragma once
// Repairing or updating an installed client in place: only the package entries whose files are missing
// or differ from the checksum list are fetched (with byte ranges) and unpacked.
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/package_download.h"
#include "client/verify.h"
#include "platform/platform.h"

namespace valdren::client {

// When `root` holds a complete install (the manifest's version, to repair; or an earlier one with its
// files list, to update) and the server answers byte ranges, brings the install to the manifest's
// package and answers the names of all files of the package (archive order, "/" separators), as a full
// unpack would list them. The markers are the caller's to write. Nullopt: the work in place is not
// possible or not trusted, and the whole package must be fetched instead; what was already put in place
// matches the new checksum list. An error: writing into the install folder failed; the run fails with
// that text.
// `room` is asked, before any entry is fetched, whether the work fits on the disk: `download` bytes of
// the package kept while it works, and `unpacked` bytes of new files beside the ones they replace; its
// text fails the run. `seen`, when given, receives the package's size and what it unpacks to once its
// directory was read, also when the work then falls back to the whole package.
// `intend` is told the names of all the package's files before the first of them is written; its text
// fails the run, and nothing is written then.
using RoomCheck = std::function<std::expected<void, std::string>(std::uint64_t download, std::uint64_t unpacked)>;
using Intend = std::function<std::expected<void, std::string>(const std::vector<std::string>& names)>;
struct PackageFigures {
  std::uint64_t size = 0, unpacked = 0;
};
// The checksum list the work went by, and the SHA-256 of its bytes as served.
struct ListSeen {
  std::vector<ChecksumEntry> entries;
  std::string sha256;
};
// `list`, when given, receives the checksum list once it was read.
std::expected<std::optional<std::vector<std::string>>, std::string> update_in_place(
    const Manifest& manifest, const std::string& manifest_url, const platform::Folder& root,
    const NetOptions& options, const Emit& emit, const RoomCheck& room = {},
    std::optional<PackageFigures>* seen = nullptr, std::optional<ListSeen>* list = nullptr,
    const Intend& intend = {});

// The checksum list of `version` (the manifest's) beside the manifest at `manifest_url`, where the site
// keeps one, else the current list, as update_in_place reads it; nullopt when neither can be had or read.
std::optional<ListSeen> fetch_checksum_list(const std::string& manifest_url, const std::string& version,
                                            const NetOptions& options);

// The names of `list` whose file in `root` is missing, not a regular file, or of other content.
std::vector<std::string> files_unlike_list(const platform::Folder& root, const std::vector<ChecksumEntry>& list);

// What the package unpacks to, read from its directory through ranges; nullopt when the server does not
// answer ranges or the directory cannot be read.
std::optional<std::uint64_t> package_unpacked_size(const std::string& url, const NetOptions& options);

// The unpacked size of every entry of a ZIP central directory (its bytes, "PK\1\2" records), ZIP64
// sizes included; nullopt for bytes that are not such a directory.
std::optional<std::uint64_t> unpacked_size(std::string_view directory);

}  // namespace valdren::client
