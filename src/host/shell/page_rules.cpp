/*
 * Holds the rules for what the page may load, where it may navigate and which of its messages
 * count as requests. They are plain functions of their arguments, with no shared state. Asset
 * rules turn a path into names and a content type, and address rules compare a URI with the
 * launcher's own origin. The request check first establishes that a message is from our page, and
 * only then reports faults in a form that can be answered.
 */
#include "host/shell/page_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "command/json_limits.h"

namespace valdren::shell {

namespace {

constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;  // what a page number holds exactly

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares in time that does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
  // The early return depends on length alone; for equal lengths every byte is visited and the
  // differences are gathered in `diff`.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Candidates run from most to least specific: `/news` gives `news`, `news.html`, `news/index.html`
// and finally `index.html`, so an unknown path ends at the main document.
AssetCandidates asset_candidates(std::string_view request_path) {
  std::string_view path = request_path;
  while (path.starts_with('/')) path.remove_prefix(1);
  // The document is repeated to fill all four places, so callers need no special case for the
  // root.
  if (path.empty()) return {{"index.html", "index.html", "index.html", "index.html"}};
  std::string self(path);
  std::string folder(path);
  // Without this, `news/` would give `news//index.html`, which is not how the entry is named.
  if (folder.ends_with('/')) folder.pop_back();
  return {{self, self + ".html", folder + "/index.html", "index.html"}};
}

// Decodes once only: `%2541` becomes `%41`, not `A`. A plus sign stays as it is. Any broken escape
// rejects the whole path.
std::optional<std::string> percent_decode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // Both digits must exist: for `%4`, i is 0 and the size is 2, so 0 + 2 reaches the end and the
    // path is refused.
    if (i + 2 >= path.size()) return std::nullopt;
    int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For `%2F` this is 2 * 16 + 15 = 47, a slash.
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out += c;
    // Skips the two digits; the loop's own increment skips the percent sign.
    i += 2;
  }
  return out;
}

std::string_view content_type_for(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kTypes = {{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  }};
  // Without a slash, `npos + 1` wraps to 0 and the whole name is kept. Cutting the folders off
  // first keeps a dot in a folder name from being taken for an extension.
  std::string_view base = name.substr(name.find_last_of('/') + 1);
  auto dot = base.find_last_of('.');
  // A leading dot, as in `.profile`, marks a hidden file and not an extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  // Only the last part counts, in any case: `app.min.JS` gives `js`.
  std::string ext = lower(base.substr(dot + 1));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

bool is_app_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  std::string_view rest = uri.substr(origin.size());
  // "valdren://localhost.example/" or "valdren://localhost:8/" are other origins.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_openable_address(std::string_view url) {
  for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"})
    if (url.starts_with(prefix)) return true;
  return false;
}

Navigation navigation_for(std::string_view uri, std::string_view origin) {
  // Must come first: if the app's own origin is an http(s) one, the next test would send the
  // launcher's own pages to the browser.
  if (is_app_origin(uri, origin)) return Navigation::allow;
  if (uri.starts_with("http://") || uri.starts_with("https://")) return Navigation::open_in_browser;
  return Navigation::refuse;
}

// High digit first and zeros kept, so byte 0x0f gives `0f` and the key always has 32 characters.
// Hex digits also fit the quoted slot in the bridge script without escaping.
std::string key_from_bytes(const unsigned char (&bytes)[16]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += kDigits[b >> 4];
    key += kDigits[b & 0xf];
  }
  return key;
}

// The order of checks decides the kind of refusal. Until origin, key and id have passed, a failure
// is `foreign` and carries no id; afterwards it is `malformed` and carries the id and document
// tag, so the waiting promise can be rejected.
std::expected<PageRequest, RefusedRequest> accept_page_request(std::string_view page_uri,
                                                               std::string_view message, std::string_view key,
                                                               std::string_view origin) {
  auto foreign = [](std::string text) {
    return std::unexpected(
        RefusedRequest{RefusedRequest::Kind::foreign, std::move(text), std::nullopt, std::nullopt});
  };
  if (!is_app_origin(page_uri, origin)) return foreign("the web view does not show the launcher's own page");
  // Too deep to be read whole, but a call of our page all the same: it is answered, not left hanging.
  const bool too_deep = !json_depth_within(message);
  // Exceptions are turned off for the parse, so bad JSON comes back as a discarded value, which
  // the next line catches.
  Json request =
      too_deep ? shallow_members(message, {"key", "id", "doc"}) : Json::parse(message, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return foreign("the message is not a JSON object");
  auto k = request.find("key");
  if (k == request.end() || !k->is_string() || !same_secret(k->get_ref<const std::string&>(), key))
    return foreign("the message does not carry this run's key");
  // The id must be a non-negative integer: -1, 1.5 and `"1"` are all refused.
  auto id = request.find("id");
  if (id == request.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > kMaxSafeInteger)
    return foreign("the message has no request id");

  PageRequest out;
  out.id = id->get<std::uint64_t>();
  // The tag is optional, since the WebKit bridge sends none; one that is not a string is ignored.
  if (auto doc = request.find("doc"); doc != request.end() && doc->is_string())
    out.doc = doc->get<std::string>();
  auto malformed = [&](std::string text) {
    return std::unexpected(RefusedRequest{RefusedRequest::Kind::malformed, std::move(text), out.id, out.doc});
  };
  if (too_deep)
    return malformed("invalid request: the message is nested deeper than " + std::to_string(kMaxJsonDepth) +
                     " levels");
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string())
    return malformed("invalid request: the command name is not a string");
  out.cmd = cmd->get<std::string>();
  // Missing and null arguments both become an empty object, so a handler always receives an
  // object. An array is refused.
  auto args = request.find("args");
  if (args == request.end() || args->is_null()) {
    out.args = Json::object();
  } else if (args->is_object()) {
    out.args = std::move(*args);
  } else {
    return malformed("invalid request: the arguments of " + out.cmd + " are not a JSON object");
  }
  return out;
}

}  // namespace valdren::shell
