#pragma once
// How the client commands build their requests. The product always uses the defaults; tests shorten
// the stall limit, trust their own certificate and name their own loopback server as the download
// server. The page cannot reach any of this: the command table passes the defaults.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "net/http.h"
#include "valdren/build_config.h"

namespace valdren::client {

struct NetOptions {
  // The page calls a transfer stuck after the same 30 s (its STALL_MS): long enough for a slow
  // server's first byte, short enough that a player is not left with a frozen bar for a minute.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
  std::string ca_file;
  // The client download server the page's addresses must be on.
  std::string download_base{config::download_base};
  // The largest package a server may announce.
  std::uint64_t max_package_bytes{config::max_package_bytes};
  // Set by the run: its cancel flag, and the player's speed limit (bytes per second, 0 for none).
  const std::atomic<bool>* cancel = nullptr;
  std::uint64_t max_bytes_per_second = 0;
};

inline net::Request make_request(const std::string& url, const NetOptions& options) {
  net::Request r;
  r.url = url;
  r.stall_timeout = options.stall_timeout;
  r.ca_file = options.ca_file;
  r.cancel = options.cancel;
  r.max_bytes_per_second = options.max_bytes_per_second;
  return r;
}

}  // namespace valdren::client
