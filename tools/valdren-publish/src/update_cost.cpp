#include "update_cost.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <vector>

#include "client/zip_reader.h"

namespace valdren::publish {
namespace fs = std::filesystem;

namespace {

std::uint64_t little(const std::string& bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Where the central directory starts, from the end records (ZIP64 ones where the classic record says so).
std::expected<std::uint64_t, std::string> directory_offset(const fs::path& package, std::uint64_t size) {
  std::ifstream in(package, std::ios::binary);
  const std::uint64_t tail = std::min<std::uint64_t>(size, 22 + 65535 + 20);
  std::string bytes(tail, '\0');
  in.seekg(static_cast<std::streamoff>(size - tail));
  in.read(bytes.data(), static_cast<std::streamsize>(tail));
  if (!in) return std::unexpected("cannot read the end of " + package.string());
  for (std::size_t at = tail >= 22 ? tail - 22 + 1 : 0; at-- > 0;) {
    if (bytes.compare(at, 4, "PK\x05\x06") != 0) continue;
    std::uint64_t offset = little(bytes, at + 16, 4);
    if (offset != 0xFFFFFFFF) return offset;
    if (at < 20 || bytes.compare(at - 20, 4, "PK\x06\x07") != 0) break;
    std::uint64_t record = little(bytes, at - 20 + 8, 8);
    std::string zip64(56, '\0');
    in.seekg(static_cast<std::streamoff>(record));
    in.read(zip64.data(), 56);
    if (!in || zip64.compare(0, 4, "PK\x06\x06") != 0) break;
    return little(zip64, 48, 8);
  }
  return std::unexpected("the end records of " + package.string() + " cannot be read");
}

}  // namespace

std::expected<PackageLayout, std::string> package_layout(const fs::path& package) {
  auto archive = client::ZipReader::open(package);
  if (!archive) return std::unexpected("cannot read " + package.string() + ": " + archive.error());
  PackageLayout out;
  std::error_code ec;
  out.size = fs::file_size(package, ec);
  if (ec) return std::unexpected("cannot read " + package.string() + ": " + ec.message());
  auto directory = directory_offset(package, out.size);
  if (!directory) return std::unexpected(directory.error());
  out.directory = out.size - *directory;
  std::vector<std::pair<std::uint64_t, std::string>> starts;
  for (std::uint64_t i = 0; i < archive->size(); ++i) {
    auto offset = archive->local_offset(i);
    if (!offset) return std::unexpected("the directory of " + package.string() + " cannot be followed");
    starts.emplace_back(*offset, archive->name(i));
  }
  std::ranges::sort(starts);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::uint64_t end = i + 1 < starts.size() ? starts[i + 1].first : *directory;
    if (!starts[i].second.ends_with('/')) out.entry_bytes[starts[i].second] = end - starts[i].first;
  }
  return out;
}

UpdateCost update_cost(const PackageLayout& layout, const Digests& wanted, const Digests& installed) {
  UpdateCost cost;
  cost.package = layout.size;
  cost.fetched = layout.directory;
  std::set<std::string> held;
  for (const auto& [name, digest] : installed) held.insert(digest);
  for (const auto& [name, digest] : wanted) {
    auto at = installed.find(name);
    if (at != installed.end() && at->second == digest) continue;
    if (held.contains(digest)) {
      ++cost.copied;
      continue;
    }
    ++cost.changed;
    auto bytes = layout.entry_bytes.find(name);
    cost.fetched += bytes != layout.entry_bytes.end() ? bytes->second : 0;
  }
  return cost;
}

}  // namespace valdren::publish
