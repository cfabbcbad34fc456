#pragma once
// Files an update needs that the install already holds under another name (a renamed folder, a copy):
// found by their digest and copied on the disk instead of fetched.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace valdren::client {

class LocalSources {
 public:
  // A file in place below the install folder whose content has `digest` (any letter case).
  void add(const std::filesystem::path& relative, std::string_view digest);
  // Files below `root` that may hold wanted content: each is hashed only when its size is one of
  // `sizes`, and only a regular file counts (never one reached through a link on the way or at its name).
  void add_candidates(const platform::Folder& root, const std::vector<std::filesystem::path>& relatives,
                      const std::set<std::uint64_t>& sizes);
  // A file holding content of `digest`, if any.
  std::optional<std::filesystem::path> find(std::string_view digest) const;
  bool empty() const { return by_digest_.empty(); }

 private:
  std::map<std::string, std::filesystem::path> by_digest_;
};

// Copies the file `source` below `root` to `name` in `folder` under a temporary name and puts it in
// place only when its content has the digest `expected`. False when it has not (it changed meanwhile,
// or cannot be read): the entry is then fetched as any other. An error when the install folder refused
// the write.
std::expected<bool, std::string> copy_installed_file(const platform::Folder& root,
                                                     const std::filesystem::path& source,
                                                     const platform::Folder& folder,
                                                     const std::filesystem::path& name, unsigned unix_permissions,
                                                     const std::string& expected, std::vector<char>& buffer);

}  // namespace valdren::client
