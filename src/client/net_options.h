#pragma once
// How the client commands build their requests. The product always uses the defaults; tests shorten
// the stall limit and trust their own certificate.
#include <chrono>
#include <string>

#include "net/http.h"

namespace valdren::client {

struct NetOptions {
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  std::string ca_file;
};

inline net::Request make_request(const std::string& url, const NetOptions& options) {
  net::Request r;
  r.url = url;
  r.stall_timeout = options.stall_timeout;
  r.ca_file = options.ca_file;
  return r;
}

}  // namespace valdren::client
