#include "client/zip_reader.h"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <streambuf>
#include <utility>

#include "platform/platform.h"

namespace valdren::client {

namespace {

constexpr std::string_view kInvalid = "invalid Zip archive: ";
constexpr std::string_view kUnsupported = "unsupported Zip archive: ";
constexpr std::string_view kIo = "i/o error: ";
constexpr std::string_view kPasswordRequired = "Password required to decrypt file";
constexpr std::string_view kMethodNotSupported = "Compression method not supported";

std::string libzip_text(zip_error_t* error) {
  return zip_error_strerror(error);
}

std::string system_text(zip_error_t* error) {
  if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0)
    // libzip keeps errno values (on Windows too, where it converts the system's error into one).
    return platform::os_error_text(std::error_code(zip_error_code_system(error), std::generic_category()));
  return libzip_text(error);
}

bool is_io(int code) {
  return code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_SEEK || code == ZIP_ER_TELL ||
         code == ZIP_ER_CLOSE;
}

// Failures of reading the directory.
std::string archive_error(zip_error_t* error) {
  int code = zip_error_code_zip(error);
  if (is_io(code)) return std::string(kIo) + system_text(error);
  switch (code) {
    case ZIP_ER_MULTIDISK:
      return std::string(kUnsupported) + "Support for multi-disk files is not implemented";
    case ZIP_ER_NOZIP:
      return std::string(kInvalid) + "Could not find central directory end";
    case ZIP_ER_COMPNOTSUPP:
      return std::string(kUnsupported) + std::string(kMethodNotSupported);
    case ZIP_ER_ENCRNOTSUPP:
      return std::string(kUnsupported) + std::string(kPasswordRequired);
    default:
      return std::string(kInvalid) + libzip_text(error);
  }
}

// Failures of opening one entry.
std::string entry_error(zip_error_t* error) {
  int code = zip_error_code_zip(error);
  if (is_io(code)) return std::string(kIo) + system_text(error);
  switch (code) {
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
      return std::string(kUnsupported) + std::string(kPasswordRequired);
    case ZIP_ER_COMPNOTSUPP:
      return std::string(kUnsupported) + std::string(kMethodNotSupported);
    default:
      return std::string(kInvalid) + "Invalid local file header";
  }
}

// Failures while inflating and copying: the reader's own message, no prefix.
std::string read_error(zip_error_t* error) {
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_CRC:
      return "Invalid checksum";
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
      return "Invalid compressed data";
    case ZIP_ER_EOF:
      return "unexpected end of file";
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
      return system_text(error);
    default:
      return libzip_text(error);
  }
}

struct RawEntry {
  bool name_has_nul;
  std::uint64_t local_offset;
};

std::uint16_t u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t u32(const unsigned char* p) {
  return u16(p) | (static_cast<std::uint32_t>(u16(p + 2)) << 16);
}
std::uint64_t u64(const unsigned char* p) {
  return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

// Walks the central directory's raw records: libzip neither shows a NUL inside a stored name (it turns
// it into a blank) nor checks an entry's local header before it reads the data. Streams the directory,
// so a large one costs no memory. Empty when the layout is not what libzip accepted; then nothing is
// flagged and no local header is checked here.
std::vector<RawEntry> scan_directory(std::istream& in, std::uint64_t file_size, std::uint64_t expected) {
  if (file_size < 22) return {};
  std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 22 + 0xFFFF + 20);
  std::vector<unsigned char> tail(tail_size);
  in.seekg(static_cast<std::streamoff>(file_size - tail_size));
  if (!in.read(reinterpret_cast<char*>(tail.data()), static_cast<std::streamsize>(tail_size))) return {};

  std::size_t eocd = tail_size - 22 + 1;
  while (eocd-- > 0)
    if (std::memcmp(&tail[eocd], "PK\5\6", 4) == 0) break;
  if (eocd == static_cast<std::size_t>(-1)) return {};
  std::uint64_t cd_size = u32(&tail[eocd + 12]);
  std::uint64_t cd_offset = u32(&tail[eocd + 16]);
  std::uint64_t dir_end = file_size - tail_size + eocd;  // where the directory really ends

  if (eocd >= 20 && std::memcmp(&tail[eocd - 20], "PK\6\7", 4) == 0) {
    std::uint64_t eocd64_pos = u64(&tail[eocd - 20 + 8]);
    unsigned char rec[56];
    in.seekg(static_cast<std::streamoff>(eocd64_pos));
    if (!in.read(reinterpret_cast<char*>(rec), sizeof rec) || std::memcmp(rec, "PK\6\6", 4) != 0) return {};
    cd_size = u64(rec + 40);
    cd_offset = u64(rec + 48);
    dir_end = eocd64_pos;
  }
  if (cd_size > dir_end) return {};
  // Data put in front of the archive (a self-extractor's stub) shifts every stored offset alike.
  const std::uint64_t cd_start = dir_end - cd_size;
  if (cd_offset > cd_start) return {};
  const std::uint64_t shift = cd_start - cd_offset;

  std::vector<RawEntry> entries;
  entries.reserve(expected);
  in.seekg(static_cast<std::streamoff>(cd_start));
  std::string name, extra;
  for (std::uint64_t i = 0; i < expected; ++i) {
    unsigned char header[46];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header) || std::memcmp(header, "PK\1\2", 4) != 0)
      return {};
    std::uint16_t name_len = u16(header + 28), extra_len = u16(header + 30), comment_len = u16(header + 32);
    name.resize(name_len);
    extra.resize(extra_len);
    if (!in.read(name.data(), name_len) || !in.read(extra.data(), extra_len)) return {};
    in.seekg(comment_len, std::ios::cur);

    std::uint64_t offset = u32(header + 42);
    if (offset == 0xFFFFFFFF) {
      // The ZIP64 extra field holds, in this order, whichever of these overflowed.
      bool wide[3] = {u32(header + 24) == 0xFFFFFFFF, u32(header + 20) == 0xFFFFFFFF, true};
      const auto* x = reinterpret_cast<const unsigned char*>(extra.data());
      for (std::size_t p = 0; p + 4 <= extra.size();) {
        std::uint16_t id = u16(x + p), size = u16(x + p + 2);
        if (id == 0x0001) {
          std::size_t q = p + 4;
          for (int k = 0; k < 3; ++k) {
            if (!wide[k]) continue;
            if (q + 8 > p + 4 + size || q + 8 > extra.size()) return {};
            if (k == 2) offset = u64(x + q);
            q += 8;
          }
          break;
        }
        p += 4 + static_cast<std::size_t>(size);
      }
    }
    entries.push_back({name.find('\0') != std::string::npos, offset + shift});
  }
  return entries;
}

}  // namespace

ZipEntry::ZipEntry(ZipEntry&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}

ZipEntry& ZipEntry::operator=(ZipEntry&& other) noexcept {
  if (this != &other) {
    if (file_ != nullptr) zip_fclose(file_);
    file_ = std::exchange(other.file_, nullptr);
  }
  return *this;
}

ZipEntry::~ZipEntry() {
  if (file_ != nullptr) zip_fclose(file_);
}

std::expected<std::size_t, std::string> ZipEntry::read(char* buffer, std::size_t size) {
  zip_int64_t n = zip_fread(file_, buffer, size);
  if (n < 0) return std::unexpected(read_error(zip_file_get_error(file_)));
  return static_cast<std::size_t>(n);
}

namespace {

// One open file, shared by libzip's reads and the directory scan, each reading at its own offset.
using SharedFile = std::shared_ptr<platform::File>;

class FileBuffer : public std::streambuf {
 public:
  explicit FileBuffer(SharedFile file) : file_(std::move(file)) {}

 protected:
  int_type underflow() override {
    auto n = file_->read_at(next_, buffer_, sizeof buffer_);
    if (!n || *n == 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + *n);
    next_ += *n;
    return traits_type::to_int_type(buffer_[0]);
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    std::int64_t base = 0;
    if (dir == std::ios_base::cur) base = static_cast<std::int64_t>(next_) - (egptr() - gptr());
    if (dir == std::ios_base::end) {
      auto size = file_->size();
      if (!size) return pos_type(off_type(-1));
      base = static_cast<std::int64_t>(*size);
    }
    return seekpos(pos_type(base + off), std::ios_base::in);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
    if (off_type(pos) < 0) return pos_type(off_type(-1));
    next_ = static_cast<std::uint64_t>(off_type(pos));
    setg(buffer_, buffer_, buffer_);
    return pos;
  }

 private:
  SharedFile file_;
  std::uint64_t next_ = 0;
  char buffer_[64 * 1024];
};

// libzip's view of the file: reads at an offset of its own, so the scan above never moves them.
struct SourceState {
  SharedFile file;
  std::uint64_t size = 0, at = 0;
  zip_error_t error;
};

zip_int64_t source_callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* s = static_cast<SourceState*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      s->at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      auto n = s->file->read_at(s->at, static_cast<char*>(data), static_cast<std::size_t>(length));
      if (!n) {
        zip_error_set(&s->error, ZIP_ER_READ, EIO);
        return -1;
      }
      s->at += *n;
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SEEK: {
      zip_int64_t to = zip_source_seek_compute_offset(s->at, s->size, data, length, &s->error);
      if (to < 0) return -1;
      s->at = static_cast<std::uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(s->at);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

struct ZipReader::RawStream {
  explicit RawStream(SharedFile file) : buffer(std::move(file)), in(&buffer) {}
  FileBuffer buffer;
  std::istream in;
};

std::expected<ZipReader, std::string> ZipReader::open(const std::filesystem::path& path) {
  // Opened ourselves: libzip words a failed open with errno values even on Windows.
  auto file = platform::File::open_read(path);
  if (!file) return std::unexpected(file.error());
  return open(std::move(*file));
}

std::expected<ZipReader, std::string> ZipReader::open(platform::File opened) {
  auto file = std::make_shared<platform::File>(std::move(opened));
  auto size = file->size();
  if (!size) return std::unexpected(std::string(kIo) + size.error());
  zip_error_t error;
  zip_error_init(&error);
  if (*size == 0) {
    // libzip takes an empty source for an empty archive; an empty package is no archive at all.
    zip_error_set(&error, ZIP_ER_NOZIP, 0);
    std::string text = archive_error(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  auto* state = new SourceState{file, *size, 0, {}};
  zip_error_init(&state->error);
  zip_source_t* source = zip_source_function_create(source_callback, state, &error);
  if (source == nullptr) {
    zip_error_fini(&state->error);
    delete state;
    std::string text = archive_error(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    std::string text = archive_error(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  zip_error_fini(&error);
  ZipReader reader;
  reader.archive_ = archive;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  reader.count_ = count < 0 ? 0 : static_cast<std::uint64_t>(count);
  reader.raw_ = std::make_unique<RawStream>(file);
  reader.file_size_ = *size;
  auto entries = scan_directory(reader.raw_->in, reader.file_size_, reader.count_);
  for (const auto& e : entries) {
    reader.nul_names_.push_back(e.name_has_nul);
    reader.local_offsets_.push_back(e.local_offset);
  }
  return reader;
}

ZipReader::ZipReader(ZipReader&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      count_(other.count_),
      nul_names_(std::move(other.nul_names_)),
      local_offsets_(std::move(other.local_offsets_)),
      raw_(std::move(other.raw_)),
      file_size_(other.file_size_) {}

ZipReader& ZipReader::operator=(ZipReader&& other) noexcept {
  if (this != &other) {
    if (archive_ != nullptr) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
    count_ = other.count_;
    nul_names_ = std::move(other.nul_names_);
    local_offsets_ = std::move(other.local_offsets_);
    raw_ = std::move(other.raw_);
    file_size_ = other.file_size_;
  }
  return *this;
}

bool ZipReader::local_header_holds(std::uint64_t index) {
  if (index >= local_offsets_.size() || !raw_) return true;  // nothing known beyond what libzip checked
  std::uint64_t at = local_offsets_[index];
  unsigned char header[30];
  std::istream& raw = raw_->in;
  raw.clear();
  raw.seekg(static_cast<std::streamoff>(at));
  if (at + sizeof header > file_size_ || !raw.read(reinterpret_cast<char*>(header), sizeof header))
    return false;
  if (std::memcmp(header, "PK\3\4", 4) != 0) return false;
  return at + sizeof header + u16(header + 26) + u16(header + 28) <= file_size_;
}

ZipReader::~ZipReader() {
  if (archive_ != nullptr) zip_discard(archive_);
}

std::expected<ZipEntry, std::string> ZipReader::open_entry(std::uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, 0, &st) != 0) {
    std::string text = entry_error(zip_get_error(archive_));
    zip_error_clear(archive_);
    return std::unexpected(text);
  }
  // libzip would decrypt with a default password or inflate bzip2 and others; the package format is
  // stored or deflated, unencrypted, and nothing else.
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    return std::unexpected(std::string(kUnsupported) + std::string(kPasswordRequired));
  if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
    return std::unexpected(std::string(kUnsupported) + std::string(kMethodNotSupported));
  if (!local_header_holds(index)) return std::unexpected(std::string(kInvalid) + "Invalid local file header");
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr) {
    std::string text = entry_error(zip_get_error(archive_));
    zip_error_clear(archive_);
    return std::unexpected(text);
  }
  return ZipEntry(file);
}

std::optional<ZipReader::Stated> ZipReader::stated(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, 0, &st) != 0) {
    zip_error_clear(archive_);
    return std::nullopt;
  }
  if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_CRC)) return std::nullopt;
  return Stated{st.size, st.crc};
}

unsigned ZipReader::unix_permissions(std::uint64_t index) const {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_, index, 0, &opsys, &attributes) != 0) return 0;
  if (opsys != ZIP_OPSYS_UNIX) return 0;
  return (attributes >> 16) & 0777;
}

std::string ZipReader::name(std::uint64_t index) const {
  const char* n = zip_get_name(archive_, index, ZIP_FL_ENC_STRICT);
  return n == nullptr ? std::string() : std::string(n);
}

}  // namespace valdren::client
