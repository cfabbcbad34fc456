#pragma once
// Which proxy a request goes through. libcurl's environment variables (http_proxy, https_proxy,
// all_proxy, no_proxy, ...) come first and libcurl applies them itself; only when none of them names a
// proxy for the address is the system's own setting asked (on Windows, the player's).
#include <optional>
#include <string>
#include <string_view>

namespace valdren::net {

struct ProxyUse {
  // Handed to CURLOPT_PROXY; nullopt leaves libcurl to its environment rules.
  std::optional<std::string> option;
  // "host:port" of the proxy the request goes through, empty for directly: for failure texts only.
  std::string shown;
  // Why the system's setting was not followed, for a failure's text; empty when it was.
  std::string problem;
};

ProxyUse choose_proxy(const std::string& url);

// libcurl's reading of the environment for an address of `scheme` to `host`: the proxy it would use,
// or nullopt when no variable names one or no_proxy sends the host directly.
std::optional<std::string> environment_proxy(std::string_view scheme);
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

}  // namespace valdren::net
