#pragma once
// Answers the web view's requests for the launcher's own https origin from the embedded page, with
// the same path rule, content types and content policy as the other window hosts.
#include <string>
#include <string_view>

#include "host/shell/page_assets.h"

namespace valdren::win32 {

struct PageResponse {
  int status = 200;
  std::string reason;
  std::string headers;  // CRLF-separated header lines
  std::string body;
};

// The response for `uri`, a full address the web view asked for.
PageResponse answer_page_request(const shell::PageAssets& assets, std::string_view uri);

}  // namespace valdren::win32
