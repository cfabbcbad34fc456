#pragma once
// Repairing or updating an installed client in place: only the package entries whose files are missing
// or differ from the checksum list are fetched (with byte ranges) and unpacked.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/package_download.h"
#include "platform/platform.h"

namespace valdren::client {

// When `root` holds a complete install (the manifest's version, to repair; or an earlier one with its
// files list, to update) and the server answers byte ranges, brings the install to the manifest's
// package and answers the names of all files of the package (archive order, "/" separators), as a full
// unpack would list them. The markers are the caller's to write. Nullopt: the work in place is not
// possible or not trusted, and the whole package must be fetched instead; what was already put in place
// matches the new checksum list. An error: writing into the install folder failed; the run fails with
// that text.
std::expected<std::optional<std::vector<std::string>>, std::string> update_in_place(
    const Manifest& manifest, const std::string& manifest_url, const platform::Folder& root,
    const NetOptions& options, const Emit& emit);

}  // namespace valdren::client
