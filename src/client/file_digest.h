#pragma once
// The digest of an installed file, as the checksum list states it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace valdren::client {

// The lowercase hex SHA-256 of the file at `path`, read through `buffer`. Nullopt for something that is
// not a regular file itself (a link, a pipe, a device): the install never writes one, and opening what it
// names could block or read without end.
std::expected<std::optional<std::string>, std::string> hash_regular_file(const std::filesystem::path& path,
                                                                         std::vector<char>& buffer);

// The file `relative` below `root`, each folder on the way opened inside the one before it: a link on the
// way, like one at the file's own name, makes it no regular file (nullopt). Nothing at the name, or a
// folder on the way missing, is the system's error.
std::expected<std::optional<std::string>, std::string> hash_regular_file(const platform::Folder& root,
                                                                         const std::filesystem::path& relative,
                                                                         std::vector<char>& buffer);
// The file opened as hash_regular_file opens it, for a caller that goes on to use the very file it hashed.
std::expected<std::optional<platform::File>, std::string> open_regular_below(const platform::Folder& root,
                                                                             const std::filesystem::path& relative);
// The lowercase hex SHA-256 of what is left to read in `file`.
std::expected<std::string, std::string> hash_open_file(platform::File& file, std::vector<char>& buffer);

// hash_regular_file with the file's size and CRC-32 (as a ZIP directory states them) on the same pass.
struct FileFacts {
  std::string sha256;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};
std::expected<std::optional<FileFacts>, std::string> regular_file_facts(const platform::Folder& root,
                                                                        const std::filesystem::path& relative,
                                                                        std::vector<char>& buffer);

}  // namespace valdren::client
