#pragma once
// Fetching the client package into the install folder: streamed to `.valdren_download.zip` with its
// SHA-256 on the same pass, and picked up where it stopped when an earlier run was cut off.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "client/net_options.h"
#include "client/update_check.h"
#include "command/command.h"
#include "platform/platform.h"

namespace valdren::client {

using Emit = std::function<void(const Json&)>;

// What `.valdren_download.json` holds beside a kept partial package.
struct DownloadRecord {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;     // the manifest's digest of the whole package
  std::string version;    // the manifest's version
  std::string validator;  // a strong ETag as sent, else the Last-Modified date
};

std::optional<DownloadRecord> read_download_record(const platform::Folder& root);
std::expected<void, std::string> write_download_record(const platform::Folder& root, const DownloadRecord& record);
// The same by the record's path, for what only looks at an install folder from outside.
std::optional<DownloadRecord> read_download_record(const std::filesystem::path& file);
std::expected<void, std::string> write_download_record(const std::filesystem::path& file,
                                                       const DownloadRecord& record);

// What If-Range may carry for this response: a strong ETag, else Last-Modified; empty for neither.
std::string resume_validator(const net::ResponseHead& head);

// A Content-Range of "bytes FIRST-LAST/TOTAL"; nullopt for anything else (an unknown total included).
struct ContentRange {
  std::uint64_t first, last, total;
};
std::optional<ContentRange> parse_content_range(std::string_view text);

// "HTTP 404 Not Found - <url>".
std::string status_text(long status, std::string_view url);

// Downloads the manifest's package to `root`/.valdren_download.zip and checks its digest. A part kept
// from an earlier run for the same manifest is resumed with a Range request guarded by If-Range when
// the server allows; otherwise, or in any doubt, the whole package is fetched again. "download" events
// count the package's bytes so far against its size, a resumed one's kept bytes included.
// `room` is asked before any byte is written: once the answer says how many bytes this transfer carries
// (`incoming`, nullopt when the answer does not say) of a package of `size` (nullopt alike), and with
// `freed` the bytes of a kept part that this transfer drops (it starts the package over); also for a
// kept package that is already whole (`incoming` 0), before it is unpacked. Its text stops the
// transfer, and a kept part stays as it was.
using TransferRoom = std::function<std::expected<void, std::string>(
    std::optional<std::uint64_t> incoming, std::optional<std::uint64_t> size, std::uint64_t freed)>;
std::expected<void, std::string> download_package(const Manifest& manifest, const platform::Folder& root,
                                                  const NetOptions& options, const Emit& emit,
                                                  const TransferRoom& room = {});

// Removes the package and its record; what cannot be removed stays, harmlessly.
void discard_download(const platform::Folder& root);

}  // namespace valdren::client
