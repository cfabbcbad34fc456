/*
 * Decides by scheme, host, port and path whether an address may be fetched, and gives the refusal
 * text when it may not. The manifest's address is held to the download server, while a package
 * only has to match an https manifest in scheme. A pinned request runs the server check again on
 * each redirect hop.
 */
#include "client/download_address.h"

#include "net/url.h"

namespace valdren::client {

namespace {

std::string refused(std::string_view url, std::string_view why) {
  return "Nem engedelyezett letoltesi cim: " + std::string(url) + " (" + std::string(why) + ")";
}

bool under_path(std::string_view path, std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  // A base path of "/" strips to nothing and admits every path on the host.
  if (prefix.empty()) return true;
  // With "/client" as prefix, "/client/a.zip" passes and "/client2/a.zip" does not.
  return path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/');
}

}  // namespace

std::expected<void, std::string> check_download_address(std::string_view url, std::string_view base) {
  auto server = net::split_url(base);
  const std::string only = "csak https a kliens letoltoszerveren: " + std::string(base);
  if (!server) return std::unexpected(refused(url, only));
  auto parts = net::split_url(url);
  // No request can be made of it at all: the HTTP client refuses it in its own words.
  if (!parts) return {};

  // Port and path are not compared here, unlike below.
  if (server->scheme == "http" && net::is_loopback_host(server->host) && net::is_loopback_host(parts->host))
    return {};
  if (parts->scheme != "https") return std::unexpected(refused(url, only));
  if (parts->host != server->host || parts->port != server->port || !under_path(parts->path, server->path))
    return std::unexpected(refused(url, only));
  return {};
}

std::expected<void, std::string> check_package_address(std::string_view package_url,
                                                       std::string_view manifest_url) {
  auto manifest = net::split_url(manifest_url);
  // A manifest not read over https asks nothing of its package.
  if (!manifest || manifest->scheme != "https") return {};
  auto package = net::split_url(package_url);
  // An address that is no request at all fails on its own, in the HTTP client's words.
  if (!package || package->scheme == "https") return {};
  return std::unexpected(refused(package_url, "a csomag https helyett " + package->scheme + " cimen van"));
}

net::Request pinned_request(const std::string& url, const NetOptions& options) {
  net::Request request = make_request(url, options);
  // The answer is turned round for the request: a text refuses the hop, nullopt lets it go on.
  request.allow_redirect = [base = options.download_base](std::string_view hop) -> std::optional<std::string> {
    if (auto allowed = check_download_address(hop, base); !allowed) return allowed.error();
    return std::nullopt;
  };
  return request;
}

}  // namespace valdren::client
