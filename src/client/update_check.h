#pragma once
// The release manifest ("/data/latest.json") and the check of the installed version against it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/net_options.h"
#include "command/command.h"

namespace valdren::client {

struct Manifest {
  std::string version;                // empty when the document has none
  std::string url;                    // the package's address
  std::optional<std::string> sha256;  // none: install without a digest check
};

// Strict: an object with `url` a string, `version` a string if present, `sha256` a string or null if
// present, no member twice, nothing but white space after it, nested no deeper than the JSON depth
// limit. Other members are ignored.
std::optional<Manifest> decode_manifest(std::string_view body);

// One GET, whatever the status; fails with the HTTP client's text, or "error decoding response body"
// for a body that is no manifest. A body over the manifest size limit is not read past the limit.
std::expected<Manifest, std::string> fetch_manifest(const std::string& url, const NetOptions& options = {});

// `check_client_update` {manifestUrl, clientDir?}.
Answer check_client_update(const Json& args, CommandContext& ctx);
Answer check_client_update_with(const Json& args, const NetOptions& options);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace valdren::client
