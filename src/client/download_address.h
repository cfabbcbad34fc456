#pragma once
// Which addresses the client commands fetch from. The page names the manifest and the checksum list;
// a script in the page must not be able to point the launcher at a server of its choosing.
#include <expected>
#include <string>
#include <string_view>

#include "client/net_options.h"

namespace valdren::client {

// Allowed: https on the client download server `base` (its host and port, at or below its path). When
// `base` itself is plain http on this computer (a development build against a local server), http and
// https to any loopback address as well. Fails with the text the command reports.
std::expected<void, std::string> check_download_address(std::string_view url, std::string_view base);

// The package named by a manifest read over https must come over https too.
std::expected<void, std::string> check_package_address(std::string_view package_url,
                                                       std::string_view manifest_url);

// A request for `url` on the client download server: every redirect hop must pass
// check_download_address too, so the server's pin holds past the first answer.
net::Request pinned_request(const std::string& url, const NetOptions& options);

}  // namespace valdren::client
