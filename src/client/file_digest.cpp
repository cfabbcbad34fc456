#include "client/file_digest.h"

#include <zlib.h>

#include "crypto/sha256.h"
#include "platform/platform.h"

namespace valdren::client {

std::expected<std::optional<std::string>, std::string> hash_regular_file(const std::filesystem::path& path,
                                                                         std::vector<char>& buffer) {
  auto file = platform::File::open_regular(path);
  if (!file && file.error().not_regular) return std::nullopt;
  if (!file) return std::unexpected(file.error().text);
  crypto::Sha256 digest;
  for (;;) {
    auto n = file->read(buffer.data(), buffer.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    digest.update(std::string_view(buffer.data(), *n));
  }
  return crypto::to_hex(digest.finish());
}

std::expected<std::optional<FileFacts>, std::string> regular_file_facts(const std::filesystem::path& path,
                                                                        std::vector<char>& buffer) {
  auto file = platform::File::open_regular(path);
  if (!file && file.error().not_regular) return std::nullopt;
  if (!file) return std::unexpected(file.error().text);
  crypto::Sha256 digest;
  FileFacts facts;
  uLong crc = ::crc32(0L, Z_NULL, 0);
  for (;;) {
    auto n = file->read(buffer.data(), buffer.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    digest.update(std::string_view(buffer.data(), *n));
    crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(buffer.data()), *n);
    facts.size += *n;
  }
  facts.sha256 = crypto::to_hex(digest.finish());
  facts.crc = static_cast<std::uint32_t>(crc);
  return facts;
}

}  // namespace valdren::client
