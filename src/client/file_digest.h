#pragma once
// The digest of an installed file, as the checksum list states it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace valdren::client {

// The lowercase hex SHA-256 of the file at `path`, read through `buffer`. Nullopt for something that is
// not a regular file itself (a link, a pipe, a device): the install never writes one, and opening what it
// names could block or read without end.
std::expected<std::optional<std::string>, std::string> hash_regular_file(const std::filesystem::path& path,
                                                                         std::vector<char>& buffer);

// hash_regular_file with the file's size and CRC-32 (as a ZIP directory states them) on the same pass.
struct FileFacts {
  std::string sha256;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};
std::expected<std::optional<FileFacts>, std::string> regular_file_facts(const std::filesystem::path& path,
                                                                        std::vector<char>& buffer);

}  // namespace valdren::client
