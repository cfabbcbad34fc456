/*
 * Answers two separate questions about a request: which setting names its proxy, and whether
 * no_proxy excludes its host. choose_proxy takes the scheme and host from platform::proxy_target,
 * tests the host against the list, then looks for a proxy in the environment and after that in the
 * system's setting. An exclusion only blanks the text shown in failures; the option is filled from
 * the system's setting alone. No state is held here, so the variables are read again on each call.
 */
#include "net/proxy.h"

#include <array>
#include <cstdint>

#include "platform/platform.h"
#include "platform/proxy_rules.h"

namespace valdren::net {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A variable set to nothing counts as unset, so the search moves on: with http_proxy="" and
// all_proxy filled, all_proxy is used.
std::optional<std::string> non_empty(const char* name) {
  auto value = platform::environment_variable(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> ipv4(std::string_view text) {
  std::uint32_t out = 0;
  int parts = 0;
  while (parts < 4) {
    std::size_t n = 0;
    unsigned value = 0;
    while (n < text.size() && n < 4 && text[n] >= '0' && text[n] <= '9') value = value * 10 + (text[n++] - '0');
    if (n == 0 || n > 3 || value > 255) return std::nullopt;
    out = (out << 8) | value;
    text.remove_prefix(n);
    if (++parts < 4) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

bool token_matches(std::string_view token, std::string_view host) {
  if (token == "*") return true;
  // An IPv4 host is compared by its bits alone. A token that is a name fails to parse and ends
  // here, so the suffix rule below never sees an address.
  if (auto a = ipv4(host)) {
    auto slash = token.find('/');
    auto net = ipv4(token.substr(0, slash));
    if (!net) return false;
    int bits = 32;
    if (slash != std::string_view::npos) {
      std::string_view b = token.substr(slash + 1);
      if (b.empty() || b.size() > 2) return false;
      bits = 0;
      for (char c : b) {
        if (c < '0' || c > '9') return false;
        bits = bits * 10 + (c - '0');
      }
      if (bits > 32) return false;
    }
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (*a & mask) == (*net & mask);
  }
  if (token.starts_with('.')) token.remove_prefix(1);
  if (token.starts_with('[') && token.ends_with(']')) token = token.substr(1, token.size() - 2);
  if (token.empty()) return false;
  if (host == token) return true;
  // The character before the suffix must be a dot: "example.com" covers "play.example.com" but not
  // "notexample.com". The size test keeps that index in range.
  return host.size() > token.size() && host.ends_with(token) && host[host.size() - token.size() - 1] == '.';
}

}  // namespace

std::optional<std::string> environment_proxy(std::string_view scheme) {
  // As libcurl reads them: plain http only from the lower-case name (a CGI program gets the client's
  // "Proxy:" header as HTTP_PROXY), other schemes from either, then all_proxy.
  const std::string s = lower(scheme);
  if (s == "http") {
    if (auto v = non_empty("http_proxy")) return v;
  } else {
    std::string name = s + "_proxy";
    if (auto v = non_empty(name.c_str())) return v;
    std::string upper;
    for (char c : name) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (auto v = non_empty(upper.c_str())) return v;
  }
  if (auto v = non_empty("all_proxy")) return v;
  return non_empty("ALL_PROXY");
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  std::string h = lower(host);
  // token_matches strips a token's brackets as well, so "::1" and "[::1]" in the list both match
  // an IPv6 host.
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  if (h.ends_with('.')) h.pop_back();
  const std::string list = lower(no_proxy);
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ',' || list[i] == ' ' || list[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < list.size() && list[i] != ',' && list[i] != ' ' && list[i] != '\t') ++i;
    std::string_view token = std::string_view(list).substr(start, i - start);
    if (token.ends_with('.') && token.size() > 1) token.remove_suffix(1);
    if (!token.empty() && token_matches(token, h)) return true;
  }
  return false;
}

ProxyUse choose_proxy(const std::string& url) {
  ProxyUse out;
  auto target = platform::proxy_target(url);
  if (!target) return out;
  auto no_proxy = non_empty("no_proxy");
  if (!no_proxy) no_proxy = non_empty("NO_PROXY");
  const bool excluded = no_proxy && no_proxy_matches(*no_proxy, target->host);
  if (auto env = environment_proxy(target->scheme)) {
    if (!excluded) out.shown = platform::proxy_display(*env);
    return out;
  }
  auto system = platform::system_proxy_for(url);
  out.problem = std::move(system.problem);
  if (system.proxy) {
    // libcurl still holds a set proxy to no_proxy, so the environment wins here too.
    if (!excluded) out.shown = platform::proxy_display(*system.proxy);
    // Moved only after proxy_display has read it.
    out.option = std::move(system.proxy);
  }
  return out;
}

}  // namespace valdren::net
