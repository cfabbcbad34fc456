/*
 * Turns a requested address into a complete answer: 404 when it lies outside the launcher's
 * origin, 500 with the error text when the assets cannot serve the path, and otherwise 200 with
 * the served body and type.
 */
#include "page_server.h"

#include "host/shell/content_policy.h"
#include "host/shell/page_rules.h"

namespace valdren::win32 {

namespace {

// The page's content policy goes with every answer, so no document of our origin is ever without it.
std::string headers(std::string_view content_type) {
  return "Content-Type: " + std::string(content_type) + "\r\n" + std::string(shell::kContentPolicyHeader) +
         ": " + shell::served_content_policy();
}

PageResponse failure(int status, std::string reason, std::string text) {
  return {status, std::move(reason), headers("text/plain; charset=utf-8"), std::move(text)};
}

}  // namespace

PageResponse answer_page_request(const shell::PageAssets& assets, std::string_view uri) {
  if (!shell::is_app_origin(uri, shell::kHttpsAppOrigin))
    return failure(404, "Not Found", "not the launcher's own origin");
  std::string_view path = uri.substr(shell::kHttpsAppOrigin.size());
  // The query and fragment are cut before the lookup, so "/app.js?v=1#x" asks for "/app.js"; with
  // neither present, find_first_of gives npos and the path stays whole.
  path = path.substr(0, path.find_first_of("?#"));
  auto served = assets.serve(path.empty() ? "/" : path);
  if (!served) return failure(500, "Internal Server Error", served.error());
  return {200, "OK", headers(served->content_type), std::move(served->body)};
}

}  // namespace valdren::win32
