#pragma once
// The install folder's marker files and the small rules every client command shares.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/command.h"

namespace valdren::client {

inline constexpr std::string_view kVersionMarker = ".valdren_version";
inline constexpr std::string_view kFilesMarker = ".valdren_files.json";
inline constexpr std::string_view kDownloadFile = ".valdren_download.zip";
// What a kept partial download was fetched from, so the next run can go on from where it stopped.
inline constexpr std::string_view kDownloadRecord = ".valdren_download.json";
// The pieces of the package that a repair fetched, at their places in an otherwise empty file.
inline constexpr std::string_view kRepairFile = ".valdren_repair.zip";
inline constexpr std::string_view kWriteTestFile = ".valdren_write_test";

// Removes leading and trailing Unicode white space (the White_Space property) from UTF-8 text.
std::string_view trim_whitespace(std::string_view text);

// `clientDir` counts only as a JSON string that is not blank after trimming; the folder is the
// string itself, untrimmed.
std::optional<std::string> usable_folder(const std::optional<Json>& value);

// A path from a package or a list, relative to the install folder, with "/" or "\" separators.
// Returns the path inside `root`, or nullopt when the name is absolute, carries a drive or network
// prefix, holds a NUL, or climbs above `root` through "..".
std::optional<std::filesystem::path> contained_path(const std::filesystem::path& root, std::string_view name);

}  // namespace valdren::client
