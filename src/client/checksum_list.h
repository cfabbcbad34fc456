#pragma once
// Where the checksum list ("/data/checksum.json") lives for a given release manifest, and where the list
// of one version is kept beside it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace valdren::client {

// Beside the manifest on the same server: the manifest address with its last path segment (and any
// query) replaced by "checksum.json". Nullopt when the address has no path.
std::optional<std::string> checksum_list_url(std::string_view manifest_url);

// The file name (without ".json") under which the list of `version` is kept. Versions are opaque text,
// so every byte outside [A-Za-z0-9._-] is percent-encoded (upper-case hex): two versions never share a
// name, and no version climbs out of the folder. "." and "..", an empty version and one whose name would
// pass 200 bytes are refused. The publishing tool and the launcher both name lists by this.
std::expected<std::string, std::string> version_file_name(std::string_view version);

// The list of `version` beside the current list at `list_url`: ".../checksum.json" gives
// ".../checksum/<version_file_name>.json". The name's own "%" is escaped again for the address, so the
// server finds the file under the very name the tool wrote. Nullopt when either cannot be had.
std::optional<std::string> versioned_list_url(std::string_view list_url, std::string_view version);

}  // namespace valdren::client
