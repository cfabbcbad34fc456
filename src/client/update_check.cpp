#include "client/update_check.h"

#include <filesystem>
#include <set>

#include "client/download_address.h"
#include "client/markers.h"
#include "client/repair.h"
#include "command/args.h"
#include "log/log.h"
#include "command/json_limits.h"
#include "platform/platform.h"

namespace valdren::client {

namespace fs = std::filesystem;

std::optional<Manifest> decode_manifest(std::string_view body) {
  // The JSON reader would skip a byte-order mark; a JSON document has none.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // nlohmann keeps the last of two equal keys; the manifest must refuse them instead.
  std::set<std::string> seen;
  bool duplicate = false;
  // Depth 1 is the level of the top object's own members, so a name repeated inside a nested
  // object is not counted.
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
      duplicate = true;
    // Keeps every value: a duplicate is only noted here and refused after the parse.
    return true;
  };
  Json doc = parse_json_within(body, watch);
  if (doc.is_discarded() || duplicate || !doc.is_object()) return std::nullopt;

  Manifest m;
  auto url = doc.find("url");
  if (url == doc.end() || !url->is_string()) return std::nullopt;
  m.url = url->get<std::string>();
  // An absent version leaves the text empty, but null is refused here, unlike for the digest
  // below.
  if (auto v = doc.find("version"); v != doc.end()) {
    if (!v->is_string()) return std::nullopt;
    m.version = v->get<std::string>();
  }
  if (auto d = doc.find("sha256"); d != doc.end() && !d->is_null()) {
    if (!d->is_string()) return std::nullopt;
    m.sha256 = d->get<std::string>();
  }
  return m;
}

std::expected<Manifest, std::string> fetch_manifest(const std::string& url, const NetOptions& options) {
  net::Request request = pinned_request(url, options);
  request.max_body = kMaxManifestSize;
  auto response = net::get_all(request);
  if (!response) return std::unexpected(response.error());
  auto manifest = decode_manifest(response->body);
  if (!manifest) return std::unexpected(std::string(net::kDecodeError));
  return std::move(*manifest);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    int extra;
    // `min` is the smallest code point that needs this length; anything below it is an overlong
    // form.
    char32_t c, min;
    if ((b & 0xE0) == 0xC0)
      extra = 1, c = b & 0x1F, min = 0x80;
    else if ((b & 0xF0) == 0xE0)
      extra = 2, c = b & 0x0F, min = 0x800;
    else if ((b & 0xF8) == 0xF0)
      extra = 3, c = b & 0x07, min = 0x10000;
    else
      return false;
    // The last continuation byte sits at i + extra: a lead byte C3 at index 4 of a 5-byte text
    // gives 5 >= 5 and is refused.
    if (i + extra >= text.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      // Each byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      c = (c << 6) | (cont & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

namespace {

// The files a stopped repair left unlike the list, while the package's digest and the list it ran with
// are still the ones served; nullopt when there is no such repair, or something has changed since.
std::optional<Json> stopped_repair(const fs::path& root, const Manifest& manifest, const std::string& manifest_url,
                                   const NetOptions& options) {
  // It names files of the checksum list, so it is held to the files list's cap.
  auto stored = read_marker(root / kRepairStopped, kMaxFilesListBytes);
  if (!stored.bytes) return std::nullopt;
  Json marker = Json::parse(*stored.bytes, nullptr, /*allow_exceptions=*/false);
  if (marker.is_discarded() || !marker.is_object()) return std::nullopt;
  auto files = marker.find("files");
  auto list_digest = marker.find("list_sha256");
  auto package_digest = marker.find("package_sha256");
  if (files == marker.end() || !files->is_array() || list_digest == marker.end() || !list_digest->is_string() ||
      package_digest == marker.end())
    return std::nullopt;
  const Json served = manifest.sha256 ? Json(*manifest.sha256) : Json(nullptr);
  if (*package_digest != served) return std::nullopt;
  auto list = fetch_checksum_list(manifest_url, manifest.version, options);
  if (!list || list->sha256 != list_digest->get<std::string>()) return std::nullopt;
  return *files;
}

}  // namespace

Answer check_client_update_with(const Json& args, const NetOptions& options) {
  Args a("check_client_update", args);
  auto manifest_url = a.required_string("manifestUrl");
  if (!manifest_url) return std::unexpected(manifest_url.error());
  auto folder = usable_folder(a.optional_any("clientDir"));

  if (auto allowed = check_download_address(*manifest_url, options.download_base); !allowed)
    return std::unexpected(allowed.error());
  auto manifest = fetch_manifest(*manifest_url, options);
  if (!manifest) return std::unexpected(manifest.error());

  bool installed = false;
  std::string text;
  if (folder) {
    // A marker that is there but cannot be read is installed with an unknown version; a folder, a link or
    // an oversized file at its name is no marker of ours, and the install then says what stands there.
    auto marker = read_marker(platform::path_from_utf8(*folder) / kVersionMarker, kMaxVersionMarkerBytes);
    installed = marker.present;
    if (marker.bytes && is_valid_utf8(*marker.bytes)) text = std::string(trim_whitespace(*marker.bytes));
  }
  bool has_update = !(installed && text == manifest->version);
  log::write("client update check: installed " + (installed ? "\"" + text + "\"" : std::string("none")) +
             ", latest " + manifest->version);
  Json out{{"current", text},
           {"has_update", has_update},
           {"installed", installed},
           {"installed_version", text},
           {"latest", manifest->version}};
  if (installed && !has_update)
    if (auto stopped = stopped_repair(platform::path_from_utf8(*folder), *manifest, *manifest_url, options))
      out["repair_stopped"] = std::move(*stopped);
  return out;
}

Answer check_client_update(const Json& args, CommandContext&) {
  return check_client_update_with(args, {});
}

}  // namespace valdren::client
