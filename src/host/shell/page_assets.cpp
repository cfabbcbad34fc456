/*
 * Serves the page's files out of a ZIP archive held in memory. Opening builds an index from
 * cleaned entry names to archive positions, and this index does not change afterwards. A request
 * path is decoded, turned into candidate names and answered with the first one in the index, which
 * is then unpacked whole and verified.
 */
#include "host/shell/page_assets.h"

#include <zip.h>

#include "host/shell/page_rules.h"

namespace valdren::shell {

// Discarding frees the archive without trying to write anything back.
void PageAssets::Closer::operator()(zip_t* archive) const {
  zip_discard(archive);
}

std::expected<PageAssets, std::string> PageAssets::open(std::span<const std::byte> archive) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which still belongs to the caller.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected("the embedded page cannot be read: " + text);
  }
  zip_t* opened = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (opened == nullptr) {
    // A successful open hands the source over to the archive; after a failed one it is still ours
    // to free.
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected("the embedded page cannot be read: " + text);
  }
  zip_error_fini(&error);

  PageAssets assets;
  assets.archive_.reset(opened);
  // A mutex cannot be moved, so it sits behind a pointer to let the finished object be returned by
  // value.
  assets.mutex_ = std::make_unique<std::mutex>();
  zip_int64_t count = zip_get_num_entries(opened, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(opened, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;
    std::string_view n(name);
    while (n.starts_with("./")) n.remove_prefix(2);
    if (n.empty() || n.ends_with('/')) continue;  // folders
    // `emplace` keeps the first entry, so if both `./a.js` and `a.js` exist, the earlier one is
    // served.
    assets.index_.emplace(std::string(n), static_cast<std::uint64_t>(i));
  }
  return assets;
}

std::expected<std::string, std::string> PageAssets::read(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::unexpected("no embedded asset " + std::string(name));
  // The lookup above needs no lock, but the archive handle is shared and stays locked until the
  // entry is closed.
  std::lock_guard lock(*mutex_);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_.get(), it->second, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    return std::unexpected("embedded asset " + std::string(name) + ": " + zip_strerror(archive_.get()));
  zip_file_t* file = zip_fopen_index(archive_.get(), it->second, 0);
  if (file == nullptr)
    return std::unexpected("embedded asset " + std::string(name) + ": " + zip_strerror(archive_.get()));
  std::string body(static_cast<std::size_t>(st.size), '\0');
  zip_int64_t got = body.empty() ? 0 : zip_fread(file, body.data(), body.size());
  // libzip checks the entry's CRC when a read reaches its end.
  char past_end;
  // The buffer is exactly the stated size, so one more read is needed to reach the end. It returns
  // 0 for an intact entry, a negative value on a failed check, and 1 if there is more data than
  // stated.
  zip_int64_t tail = got < 0 ? 0 : zip_fread(file, &past_end, 1);
  // The message is copied now because closing the file frees the text it points to.
  std::string error = got < 0 || tail < 0 ? zip_file_strerror(file) : "";
  zip_fclose(file);
  if (got < 0 || tail != 0 || static_cast<zip_uint64_t>(got) != st.size)
    return std::unexpected("embedded asset " + std::string(name) + " is damaged" +
                           (error.empty() ? std::string() : ": " + error));
  return body;
}

std::expected<PageAssets::Served, std::string> PageAssets::serve(std::string_view request_path) const {
  // A path that does not decode names no asset, so it gets the document like any unknown path.
  auto decoded = percent_decode(request_path);
  for (const std::string& name : asset_candidates(decoded.value_or("")).names) {
    if (!contains(name)) continue;
    // A damaged candidate ends the search with an error, so the fallback document does not hide
    // it.
    auto body = read(name);
    if (!body) return std::unexpected(body.error());
    return Served{name, content_type_for(name), std::move(*body)};
  }
  return std::unexpected("the embedded page has no index.html");
}

}  // namespace valdren::shell
