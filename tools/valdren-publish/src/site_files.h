#pragma once
// Files of the published site, each put in place whole: a player's request meets the old file or the
// new one, never half of one.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace valdren::publish {

// A fresh name beside `path` for a file that will become it (hidden, in the same folder, so the rename
// stays on one file system).
std::filesystem::path temporary_beside(const std::filesystem::path& path);

// Flushes `temporary` to disk, makes it readable to the web server (0644) and renames it over `path`.
std::expected<void, std::string> commit_file(const std::filesystem::path& temporary,
                                             const std::filesystem::path& path);

// Writes `bytes` under a temporary name, then commit_file.
std::expected<void, std::string> write_site_file(const std::filesystem::path& path, std::string_view bytes);

// Who runs this: "user@host, process N", for the lock's holder file.
std::string this_run();

// Now as RFC 3339 UTC.
std::string utc_now();

}  // namespace valdren::publish
