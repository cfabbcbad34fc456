#pragma once
// Where the checksum list ("/data/checksum.json") lives for a given release manifest.
#include <optional>
#include <string>
#include <string_view>

namespace valdren::client {

// Beside the manifest on the same server: the manifest address with its last path segment (and any
// query) replaced by "checksum.json". Nullopt when the address has no path.
std::optional<std::string> checksum_list_url(std::string_view manifest_url);

}  // namespace valdren::client
