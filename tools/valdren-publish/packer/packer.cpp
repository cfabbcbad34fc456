/*
 * Builds ZIP archives whose bytes follow from the entries and one given time, not from the order
 * of the input, the time zone or the umask. pack_in_memory and pack_to_file sort their own copy of
 * the entries, open an archive, fill it through add_entries and close it, which is when libzip
 * writes the data. Errors come back as text, and an archive that was not closed successfully is
 * discarded by its deleter.
 */
#include "packer.h"

#include <zip.h>

#include <algorithm>
#include <memory>

namespace valdren::publish {
namespace {

struct ZipArchiveDeleter {
  // Drops the archive without writing it, which is right for every early return. After a
  // successful zip_close the handle is already freed, so the owner has to release it.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipSourceDeleter {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using Archive = std::unique_ptr<zip_t, ZipArchiveDeleter>;

// The text belongs to the archive handle, so it is copied out before the handle goes away.
std::string zip_failure(zip_t* archive) { return std::string("zip: ") + zip_strerror(archive); }

// Byte order of the names: a folder ("a/") comes before what is in it ("a/b"), and the order does not
// depend on the locale or on how the caller found the files.
void sort_entries(std::vector<PackEntry>& entries) {
  std::ranges::sort(entries, {}, &PackEntry::name);
}

// The sources only point at the content, and files are read when the archive is closed. The
// entries must therefore stay alive and unchanged until after zip_close.
std::expected<void, std::string> add_entries(zip_t* archive, const std::vector<PackEntry>& entries,
                                             std::time_t mtime) {
  const DosTime when = dos_time(mtime);
  for (const auto& entry : entries) {
    const bool folder = entry.name.ends_with('/');
    zip_int64_t index;
    if (folder) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* data = entry.source.empty()
                               ? zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0)
                               : zip_source_file(archive, entry.source.c_str(), 0, 0);
      if (!data) return std::unexpected(zip_failure(archive) + ": " + entry.name);
      // Without the overwrite flag a name that is already in the archive is an error, so
      // duplicates end the packing.
      index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
      // The archive takes over the source only if the call succeeds.
      if (index < 0) zip_source_free(data);
    }
    if (index < 0) return std::unexpected(zip_failure(archive) + ": " + entry.name);
    auto i = static_cast<zip_uint64_t>(index);
    // File type and permissions as Unix stores them. They belong in the upper 16 bits of the
    // attributes: 0100644 is 0x81A4 and becomes 0x81A40000.
    zip_uint32_t mode = folder ? 040755 : entry.executable ? 0100755 : 0100644;
    int method = !folder && entry.compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
    // A fixed level, so another libzip default cannot change the bytes.
    if (zip_set_file_compression(archive, i, method, method == ZIP_CM_DEFLATE ? 6 : 0) != 0 ||
        zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, mode << 16) != 0 ||
        zip_file_set_dostime(archive, i, when.time, when.date, 0) != 0)
      return std::unexpected(zip_failure(archive) + ": " + entry.name);
  }
  return {};
}

}  // namespace

DosTime dos_time(std::time_t utc) {
  std::tm tm{};
  gmtime_r(&utc, &tm);
  // The year has 7 bits counted from 1980, so 2107 is the last one that fits.
  int year = std::clamp(tm.tm_year + 1900, 1980, 2107);
  // A time out of range becomes midnight on 1 January of the nearest year that fits.
  if (year != tm.tm_year + 1900) {
    tm = std::tm{};
    tm.tm_mday = 1;
  }
  DosTime out;
  // Seconds are kept in steps of two: 12:34:57 gives 24576 + 1088 + 28 = 25692.
  out.time = static_cast<unsigned short>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  // 5 March 2024 gives 44 * 512 + 3 * 32 + 5 = 22629.
  out.date = static_cast<unsigned short>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return out;
}

std::expected<std::string, std::string> pack_in_memory(std::vector<PackEntry> entries, std::time_t mtime) {
  sort_entries(entries);
  zip_error_t error;
  zip_error_init(&error);
  // Declared before the archive, so the archive, which uses this buffer, is destroyed first.
  std::unique_ptr<zip_source_t, ZipSourceDeleter> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) return std::unexpected(std::string("zip: ") + zip_error_strerror(&error));
  Archive archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) return std::unexpected(std::string("zip: ") + zip_error_strerror(&error));
  zip_source_keep(buffer.get());  // the archive releases its reference on close

  if (auto added = add_entries(archive.get(), entries, mtime); !added) return std::unexpected(added.error());
  // A failed close leaves the archive open, and the deleter then discards it.
  if (zip_close(archive.get()) != 0) return std::unexpected(zip_failure(archive.get()));
  archive.release();

  zip_stat_t stat;
  // The kept reference lets the buffer be opened again and read after the archive is gone.
  if (zip_source_open(buffer.get()) != 0 || zip_source_stat(buffer.get(), &stat) != 0)
    return std::unexpected(std::string("zip: ") + zip_error_strerror(zip_source_error(buffer.get())));
  std::string bytes(stat.size, '\0');
  zip_int64_t read = zip_source_read(buffer.get(), bytes.data(), bytes.size());
  zip_source_close(buffer.get());
  if (read != static_cast<zip_int64_t>(bytes.size()))
    return std::unexpected("zip: could not read the finished archive");
  return bytes;
}

std::expected<void, std::string> pack_to_file(std::vector<PackEntry> entries, std::time_t mtime,
                                              const std::filesystem::path& path) {
  sort_entries(entries);
  int code = 0;
  Archive archive(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!archive) {
    // zip_open reports only a number, which needs a zip_error_t to become text.
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = std::string("zip: ") + zip_error_strerror(&error) + ": " + path.string();
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  if (auto added = add_entries(archive.get(), entries, mtime); !added) return std::unexpected(added.error());
  // An archive without entries is not written at all by libzip; the caller refuses empty packages.
  if (zip_close(archive.get()) != 0) return std::unexpected(zip_failure(archive.get()));
  archive.release();
  return {};
}

}  // namespace valdren::publish
