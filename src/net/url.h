#pragma once
// Addresses as a browser reads them, before libcurl sees them.
#include <optional>
#include <string>
#include <string_view>

namespace valdren::net {

// For an http(s) address: surrounding blanks and control characters are dropped, tabs and line breaks
// anywhere are removed, and the characters a browser would percent-encode in the path, query and
// fragment are encoded ("/Valdren Client.zip" -> "/Valdren%20Client.zip"; non-ASCII as UTF-8 bytes).
// Anything else is left as it is. Existing "%XX" escapes stay untouched.
std::string browser_form(std::string_view url);

// "localhost", an IPv4 address in 127.0.0.0/8 or "[::1]", in any letter case: a host on this computer.
bool is_loopback_host(std::string_view host);

// The parts of an http(s) address that decide where a request goes, as libcurl reads them after
// browser_form: scheme and host in lower case, the port filled in from the scheme when not written,
// the path with its dot segments resolved. Nothing for an address that is not absolute http(s).
struct UrlParts {
  std::string scheme, host, path;
  long port = 0;
};
std::optional<UrlParts> split_url(std::string_view url);

}  // namespace valdren::net
