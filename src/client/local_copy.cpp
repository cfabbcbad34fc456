#include "client/local_copy.h"

#include <algorithm>

#include "client/file_digest.h"
#include "crypto/sha256.h"

namespace valdren::client {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return out;
}

}  // namespace

void LocalSources::add(const fs::path& relative, std::string_view digest) {
  by_digest_.emplace(lower(digest), relative);
}

void LocalSources::add_candidates(const platform::Folder& root, const std::vector<fs::path>& relatives,
                                  const std::set<std::uint64_t>& sizes) {
  std::vector<char> buffer(256 * 1024);
  for (const auto& relative : relatives) {
    auto opened = open_regular_below(root, relative);
    if (!opened || !*opened) continue;
    auto size = (*opened)->size();
    if (!size || !sizes.contains(*size)) continue;
    auto digest = hash_open_file(**opened, buffer);
    if (digest) add(relative, *digest);
  }
}

std::optional<fs::path> LocalSources::find(std::string_view digest) const {
  auto it = by_digest_.find(lower(digest));
  if (it == by_digest_.end()) return std::nullopt;
  return it->second;
}

std::expected<bool, std::string> copy_installed_file(const platform::Folder& root, const fs::path& source,
                                                     const platform::Folder& folder, const fs::path& name,
                                                     unsigned unix_permissions, const std::string& expected,
                                                     std::vector<char>& buffer) {
  auto opened = open_regular_below(root, source);
  if (!opened || !*opened) return false;
  platform::File& in = **opened;
  auto out = folder.create_file(name);
  if (!out) return std::unexpected(out.error());
  crypto::Sha256 digest;
  for (;;) {
    auto n = in.read(buffer.data(), buffer.size());
    if (!n) return false;
    if (*n == 0) break;
    std::string_view part(buffer.data(), *n);
    digest.update(part);
    if (auto written = out->write_all(part); !written) return std::unexpected(written.error());
  }
  // The digest of the very bytes written, as for a fetched entry: a source changed since it was
  // hashed is never put in place.
  if (!crypto::digest_text_matches(crypto::to_hex(digest.finish()), expected)) return false;
  out->allow_execution(unix_permissions);
  if (auto committed = out->commit(); !committed) return std::unexpected(committed.error());
  return true;
}

}  // namespace valdren::client
