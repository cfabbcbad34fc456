#pragma once
// What an update costs a player: the bytes the launcher fetches from the new package to bring an install
// of an older version up to it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include "site_history.h"

namespace valdren::publish {

// Where the files of a package lie in it.
struct PackageLayout {
  std::uint64_t size = 0;       // the whole package
  std::uint64_t directory = 0;  // the central directory and its end records, which every update reads
  std::map<std::string, std::uint64_t> entry_bytes;  // a file's local header and data
};
std::expected<PackageLayout, std::string> package_layout(const std::filesystem::path& package);

struct UpdateCost {
  std::string from;  // the installed version
  std::uint64_t fetched = 0, package = 0;
  std::size_t changed = 0;  // entries fetched: new or of another content
  std::size_t copied = 0;   // entries whose content is installed under another name, copied locally
};

// An install matching `installed` updated in place to `wanted`: the directory, and each entry whose
// content the install holds under no name. The one place this is reckoned, so that it follows the
// launcher's request planning.
UpdateCost update_cost(const PackageLayout& layout, const Digests& wanted, const Digests& installed);

}  // namespace valdren::publish
