#pragma once
// Reading the client package with libzip, and turning its failures into the texts the page shows
// ("invalid Zip archive: ...", "unsupported Zip archive: ...", "i/o error: ...").
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

struct zip;
struct zip_file;

namespace valdren::client {

class ZipEntry {
 public:
  ZipEntry(ZipEntry&&) noexcept;
  ZipEntry& operator=(ZipEntry&&) noexcept;
  ~ZipEntry();

  // Inflated data; 0 at the end. A CRC mismatch at the end fails with "Invalid checksum".
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size);

 private:
  friend class ZipReader;
  explicit ZipEntry(zip_file* file) : file_(file) {}
  zip_file* file_ = nullptr;
};

class ZipReader {
 public:
  // Reads the central directory (ZIP64 included). Split archives and damaged directories fail here.
  static std::expected<ZipReader, std::string> open(const std::filesystem::path& path);
  // The same over a file already open (one found through a folder the caller holds): every read goes
  // to this very file, whatever its name is by then.
  static std::expected<ZipReader, std::string> open(platform::File file);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  std::uint64_t size() const { return count_; }

  // Opens entry `index` for reading. Encrypted entries and methods other than stored and deflated are
  // refused, as is an entry whose local header does not hold together.
  std::expected<ZipEntry, std::string> open_entry(std::uint64_t index);

  // The name as UTF-8 (code page 437 converted unless the entry is flagged UTF-8).
  std::string name(std::uint64_t index) const;
  // libzip shows a NUL inside a stored name as a blank, so the raw directory tells.
  bool name_has_nul(std::uint64_t index) const { return index < nul_names_.size() && nul_names_[index]; }
  // The permission bits an archive made on a Unix system stores for the entry; 0 when it stores none.
  unsigned unix_permissions(std::uint64_t index) const;
  // The size and CRC-32 of the entry's data as the directory states them; nullopt when it does not.
  struct Stated {
    std::uint64_t size;
    std::uint32_t crc;
  };
  std::optional<Stated> stated(std::uint64_t index) const;
  // Where the entry's local header starts in the file; nullopt when the directory's layout was not
  // understood beyond what libzip reads.
  std::optional<std::uint64_t> local_offset(std::uint64_t index) const {
    if (index >= local_offsets_.size()) return std::nullopt;
    return local_offsets_[index];
  }

 private:
  ZipReader() = default;
  bool local_header_holds(std::uint64_t index);

  zip* archive_ = nullptr;
  std::uint64_t count_ = 0;
  std::vector<bool> nul_names_;
  std::vector<std::uint64_t> local_offsets_;
  struct RawStream;
  std::unique_ptr<RawStream> raw_;  // the same file, for what libzip does not tell
  std::uint64_t file_size_ = 0;
};

}  // namespace valdren::client
