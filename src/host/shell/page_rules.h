#pragma once
// The rules between the web view and the native side that need no window: which asset answers a path,
// with which content type, which addresses the page may open or navigate to, and which bridge messages
// come from our own page.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "command/command.h"

namespace valdren::shell {

// The page's own origin, served in-process by the custom URI scheme.
inline constexpr std::string_view kAppScheme = "valdren";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "valdren://localhost";
// WebView2 lets a host answer requests only for http(s) addresses; a ".localhost" host never leaves
// the machine, so the Windows window serves the page from here instead.
inline constexpr std::string_view kHttpsAppOrigin = "https://valdren.localhost";

// The page's own background (its body colour, #19191e in ui/src/styles): the window hosts paint it until
// the page has painted, so the window never flashes light first.
struct Rgb {
  unsigned char r, g, b;
};
inline constexpr Rgb kPageBackground{0x19, 0x19, 0x1e};

// The asset names tried for a request path, in order: the path itself ("" and "/" mean index.html),
// the path + ".html", the path + "/index.html", and finally "index.html". Names carry no leading "/".
struct AssetCandidates {
  std::string names[4];
};
AssetCandidates asset_candidates(std::string_view request_path);

// Decodes %XX escapes of a URI path; nullopt for a broken escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view path);

// The content type for an asset name, from its extension (case-insensitive).
std::string_view content_type_for(std::string_view name);

// True when `uri` belongs to the page's own origin (`origin`: the window's, custom scheme by default).
bool is_app_origin(std::string_view uri, std::string_view origin = kAppOrigin);

// The addresses the page may have opened by the system's default handler.
bool is_openable_address(std::string_view url);

// What the web view does with a navigation request.
enum class Navigation { allow, open_in_browser, refuse };
Navigation navigation_for(std::string_view uri, std::string_view origin = kAppOrigin);

// The per-run bridge key: 16 random bytes as 32 lower-case hex digits.
std::string key_from_bytes(const unsigned char (&bytes)[16]);

// One request of the page: {"key", "id", "cmd", "args"} as JSON text, and "doc", the document's own
// random tag where the page's bridge draws one, which the answer carries back so that a reloaded page
// never takes an answer meant for its predecessor (request ids restart at 1 in every document).
struct PageRequest {
  std::uint64_t id = 0;
  std::string cmd;
  Json args;
  std::optional<std::string> doc;
};

// Why a bridge message is not dispatched. `foreign` messages are dropped without an answer (they
// did not come from our page, so there is nobody to answer); `malformed` ones carry an id and are
// answered with `text`.
struct RefusedRequest {
  enum class Kind { foreign, malformed } kind;
  std::string text;
  std::optional<std::uint64_t> id;
  std::optional<std::string> doc;
};

// Checks that a message comes from our own page (`page_uri` is the web view's current address) and
// carries this run's key, then parses it.
std::expected<PageRequest, RefusedRequest> accept_page_request(std::string_view page_uri,
                                                               std::string_view message, std::string_view key,
                                                               std::string_view origin = kAppOrigin);

}  // namespace valdren::shell
