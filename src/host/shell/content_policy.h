#pragma once
// The Content-Security-Policy the page is served with: what a script that slipped into the page
// (a news text, a compromised community server) can still load, run or reach.
#include <expected>
#include <string>
#include <string_view>

namespace valdren::shell {

inline constexpr std::string_view kContentPolicyHeader = "Content-Security-Policy";

// "scheme://host[:port]" of an http(s) base address, lower-cased; an error for anything that could
// not stand in a policy as one source (other schemes, user info, spaces, quotes, separators).
std::expected<std::string, std::string> policy_origin(std::string_view base);

// The policy for a page whose community API lives at `api_base` (a path after the origin is
// ignored: a source with a path would admit only that path).
std::expected<std::string, std::string> content_policy(std::string_view api_base);

// The policy for the API base this launcher was built with. Should that base be unusable, the page
// gets the policy without any API source: it then reaches nothing outside itself rather than more.
const std::string& served_content_policy();

}  // namespace valdren::shell
