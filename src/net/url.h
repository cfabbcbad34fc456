#pragma once
// Addresses as a browser reads them, before libcurl sees them.
#include <string>
#include <string_view>

namespace valdren::net {

// For an http(s) address: surrounding blanks and control characters are dropped, tabs and line breaks
// anywhere are removed, and the characters a browser would percent-encode in the path, query and
// fragment are encoded ("/Valdren Client.zip" -> "/Valdren%20Client.zip"; non-ASCII as UTF-8 bytes).
// Anything else is left as it is. Existing "%XX" escapes stay untouched.
std::string browser_form(std::string_view url);

}  // namespace valdren::net
