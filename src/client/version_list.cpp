#include "client/version_list.h"

#include "client/checksum_list.h"
#include "client/download_address.h"
#include "client/markers.h"
#include "client/update_check.h"
#include "command/json_limits.h"
#include "crypto/sha256.h"
#include "log/log.h"

namespace valdren::client {

std::optional<VersionList> fetch_version_list(const std::string& list_url, const std::string& version,
                                              const NetOptions& options) {
  auto url = versioned_list_url(list_url, version);
  if (!url || !check_download_address(*url, options.download_base)) return std::nullopt;
  net::Request request = pinned_request(*url, options);
  request.max_body = kMaxChecksumListSize;
  auto response = net::get_all(request);
  // A site published before lists were kept per version answers 404 (or, behind some stores, 403).
  if (!response || response->head.status < 200 || response->head.status > 299) {
    log::write("client list: no list of version " + version + " (" +
               (response ? std::to_string(response->head.status) : response.error()) + "), the current one counts");
    return std::nullopt;
  }
  auto entries = decode_checksum_list(response->body);
  if (!entries) {
    log::write("client list: the list of version " + version + " is unreadable, the current one counts");
    return std::nullopt;
  }
  return VersionList{std::move(*entries), crypto::to_hex(crypto::sha256(response->body)), std::move(*url)};
}

std::optional<std::string> recorded_version(const std::filesystem::path& root) {
  auto marker = read_marker(root / kVersionMarker, kMaxVersionMarkerBytes);
  if (!marker.bytes || !is_valid_utf8(*marker.bytes)) return std::nullopt;
  std::string version(trim_whitespace(*marker.bytes));
  if (version.empty()) return std::nullopt;
  return version;
}

}  // namespace valdren::client
