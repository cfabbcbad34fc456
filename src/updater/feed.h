#pragma once
// The update feed: the request URL built from the endpoint template, the feed document, and the
// platform entry chosen from it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/command.h"
#include "updater/version.h"

namespace valdren::updater {

// Who asks: the product is a 64-bit Windows program delivered by an NSIS installer.
struct Identity {
  std::string target = "windows";
  std::string arch = "x86_64";
  std::string installer_kind = "nsis";
};

// Only control characters, bytes above 0x7F and "+" become "%XX" (upper-case hex): 1.0.0+5 → 1.0.0%2B5.
std::string percent_encode_version(std::string_view version);

// Replaces {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}, written literally or
// percent-encoded ("%7B%7Btarget%7D%7D"), wherever they occur. Replaced text is not scanned again.
std::string build_update_url(std::string_view endpoint, std::string_view current_version,
                             const Identity& who);

// Plain http is for loopback hosts only (a local test or development server); elsewhere the feed
// must come over https.
std::expected<void, std::string> check_endpoint_scheme(std::string_view url);

// An RFC 3339 timestamp written back in its canonical form: "T" and "Z" upper-case, a zero offset as
// "Z", the fraction without trailing zeros (at most nanoseconds).
std::expected<std::string, std::string> normalize_rfc3339(std::string_view text);

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Release {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> date;         // normalised "pub_date"
  std::optional<PlatformEntry> top_level;  // when the feed has no "platforms"
  Json platforms;                          // the "platforms" object, or null
  Json raw;                                // the whole document, unchanged
};

std::expected<Release, std::string> decode_feed(const Json& document);

// The feed as the server sent it: refused when nested deeper than the JSON depth limit, the reader's
// error for text that is not JSON, then decode_feed.
std::expected<Release, std::string> parse_feed(std::string_view body);

// "<target>-<arch>-<kind>", then "<target>-<arch>"; the first that has both a URL and a signature.
std::vector<std::string> platform_keys(const Identity& who);
std::expected<PlatformEntry, std::string> choose_platform(const Release& release, const Identity& who);

// The error texts the page may see.
inline constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kUrlMissing = "the `url` field was not set on the updater response";
inline constexpr std::string_view kSignatureMissing =
    "the `signature` field was not set on the updater response";
inline constexpr std::string_view kPubDateInvalid = "invalid value for `pub_date`: ";

}  // namespace valdren::updater
