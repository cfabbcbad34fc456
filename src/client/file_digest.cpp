#include "client/file_digest.h"

#include <zlib.h>

#include "crypto/sha256.h"
#include "platform/platform.h"

namespace valdren::client {

std::expected<std::string, std::string> hash_open_file(platform::File& file, std::vector<char>& buffer) {
  crypto::Sha256 digest;
  for (;;) {
    auto n = file.read(buffer.data(), buffer.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    digest.update(std::string_view(buffer.data(), *n));
  }
  return crypto::to_hex(digest.finish());
}

std::expected<std::optional<std::string>, std::string> hash_regular_file(const std::filesystem::path& path,
                                                                         std::vector<char>& buffer) {
  auto file = platform::File::open_regular(path);
  if (!file && file.error().not_regular) return std::nullopt;
  if (!file) return std::unexpected(file.error().text);
  return hash_open_file(*file, buffer);
}

std::expected<std::optional<platform::File>, std::string> open_regular_below(const platform::Folder& root,
                                                                             const std::filesystem::path& relative) {
  using Kind = platform::Folder::EntryStatus::Kind;
  platform::Folder at = *root.descend({}, false);
  for (const auto& part : relative.parent_path()) {
    auto status = at.status(part);
    if (!status) return std::unexpected(status.error());
    if (status->kind != Kind::folder && status->kind != Kind::missing) return std::nullopt;  // a link, a file
    auto next = at.child(part, false);
    if (!next) return std::unexpected(next.error());
    at = std::move(*next);
  }
  auto file = platform::File::open_regular_in(at, relative.filename());
  if (!file && file.error().not_regular) return std::nullopt;
  if (!file) return std::unexpected(file.error().text);
  return std::optional<platform::File>(std::move(*file));
}

std::expected<std::optional<std::string>, std::string> hash_regular_file(const platform::Folder& root,
                                                                         const std::filesystem::path& relative,
                                                                         std::vector<char>& buffer) {
  auto file = open_regular_below(root, relative);
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::nullopt;
  return hash_open_file(**file, buffer);
}

std::expected<std::optional<FileFacts>, std::string> regular_file_facts(const platform::Folder& root,
                                                                        const std::filesystem::path& relative,
                                                                        std::vector<char>& buffer) {
  auto file = open_regular_below(root, relative);
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::nullopt;
  crypto::Sha256 digest;
  FileFacts facts;
  uLong crc = ::crc32(0L, Z_NULL, 0);
  for (;;) {
    auto n = (*file)->read(buffer.data(), buffer.size());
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
