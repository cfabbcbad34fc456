#pragma once
// The checksum list of one version, where the site keeps it beside the current list: a list that
// names the version installed stays right while a release is being uploaded, whatever the current
// list already says.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/net_options.h"
#include "client/verify.h"

namespace valdren::client {

struct VersionList {
  std::vector<ChecksumEntry> entries;
  std::string sha256;  // of its bytes as served
  std::string url;
};

// The list of `version` beside the current list at `list_url` (versioned_list_url), when the site
// answers it with a readable list; nullopt otherwise (not there, refused, unreadable, no such name),
// and the caller goes by the current list as before.
std::optional<VersionList> fetch_version_list(const std::string& list_url, const std::string& version,
                                              const NetOptions& options);

// The version the install in `root` records, as the update check reads it; nullopt without one.
std::optional<std::string> recorded_version(const std::filesystem::path& root);

}  // namespace valdren::client
