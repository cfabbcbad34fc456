#include "platform/proxy_rules.h"

#include <algorithm>

namespace valdren::platform {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_separator(char c) { return c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::vector<std::string_view> split_list(std::string_view list) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && is_separator(list[i])) ++i;
    std::size_t start = i;
    while (i < list.size() && !is_separator(list[i])) ++i;
    if (i > start) out.push_back(list.substr(start, i - start));
  }
  return out;
}

bool scheme_name(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
}

std::optional<int> parse_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return port;
}

// "host", "host:port", "[v6]" or "[v6]:port"; false when malformed.
bool split_host_port(std::string_view text, std::string& host, std::optional<int>& port) {
  std::string_view rest;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = lower(text.substr(0, close + 1));
    rest = text.substr(close + 1);
  } else {
    auto colon = text.find(':');
    host = lower(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    if (host.empty()) return false;
    for (char c : host)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) return false;
  }
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  port = parse_port(rest.substr(1));
  return port.has_value();
}

int default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// A bypass entry against a text, '*' matching any run of characters.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_loopback(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

}  // namespace

std::expected<std::vector<ProxyEntry>, std::string> parse_proxy_list(std::string_view list) {
  std::vector<ProxyEntry> out;
  for (std::string_view item : split_list(list)) {
    ProxyEntry entry;
    std::string_view rest = item;
    if (auto eq = rest.find('='); eq != std::string_view::npos) {
      if (!scheme_name(rest.substr(0, eq))) return std::unexpected("malformed proxy entry: " + proxy_display(item));
      entry.for_scheme = lower(rest.substr(0, eq));
      rest = rest.substr(eq + 1);
    }
    if (auto sep = rest.find("://"); sep != std::string_view::npos) {
      entry.proxy_scheme = lower(rest.substr(0, sep));
      rest = rest.substr(sep + 3);
      if (entry.proxy_scheme != "http" && entry.proxy_scheme != "https")
        return std::unexpected("unsupported proxy scheme: " + entry.proxy_scheme);
    }
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
      entry.credentials = std::string(rest.substr(0, at));
      rest = rest.substr(at + 1);
    }
    std::optional<int> port;
    if (!split_host_port(rest, entry.host, port)) return std::unexpected("malformed proxy entry: " + proxy_display(item));
    entry.port = port.value_or(default_port(entry.proxy_scheme));
    out.push_back(std::move(entry));
  }
  return out;
}

bool proxy_bypassed(std::string_view bypass_list, std::string_view scheme, std::string_view host, int port) {
  const std::string h = lower(host);
  const auto entries = split_list(bypass_list);
  const bool loopback_proxied =
      std::ranges::any_of(entries, [](std::string_view e) { return lower(e) == "<-loopback>"; });
  if (is_loopback(h) && !loopback_proxied) return true;
  for (std::string_view raw : entries) {
    std::string entry = lower(raw);
    if (entry == "<local>") {
      if (h.find('.') == std::string::npos && !h.starts_with('[')) return true;
      continue;
    }
    std::string_view e = entry;
    if (e.empty()) continue;
    if (auto sep = e.find("://"); sep != std::string_view::npos) {
      if (e.substr(0, sep) != scheme) continue;
      e = e.substr(sep + 3);
      if (e.empty()) continue;
    }
    // A trailing ":port" (outside an IPv6 address's brackets) limits the entry to that port.
    if (auto colon = e.rfind(':'); colon != std::string_view::npos && e.find(']', colon) == std::string_view::npos &&
                                   (e.front() == '[' || e.find(':') == colon)) {
      auto wanted = parse_port(e.substr(colon + 1));
      if (!wanted || *wanted != port) continue;
      e = e.substr(0, colon);
    }
    if (glob_match(e, h)) return true;
  }
  return false;
}

std::expected<ProxyTarget, std::string> proxy_target(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || !scheme_name(url.substr(0, sep)))
    return std::unexpected(std::string("not an absolute address"));
  ProxyTarget out;
  out.scheme = lower(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::optional<int> port;
  if (!split_host_port(authority, out.host, port)) return std::unexpected(std::string("not an absolute address"));
  out.port = port.value_or(default_port(out.scheme));
  return out;
}

std::expected<std::optional<std::string>, std::string> proxy_from_lists(std::string_view url,
                                                                        std::string_view proxy_list,
                                                                        std::string_view bypass_list,
                                                                        bool loopback_direct) {
  auto target = proxy_target(url);
  if (!target) return std::unexpected(target.error());
  auto entries = parse_proxy_list(proxy_list);
  if (!entries) return std::unexpected(entries.error());
  const std::string bypass = loopback_direct ? std::string(bypass_list) : std::string(bypass_list) + ";<-loopback>";
  if (proxy_bypassed(bypass, target->scheme, target->host, target->port)) return std::nullopt;
  // An entry for the address's own scheme comes before one for every scheme; SOCKS and FTP entries
  // are for other kinds of traffic, which WinHTTP never sends through them either.
  const ProxyEntry* chosen = nullptr;
  for (const auto& e : *entries)
    if (e.for_scheme == target->scheme) {
      chosen = &e;
      break;
    }
  if (chosen == nullptr)
    for (const auto& e : *entries)
      if (e.for_scheme.empty()) {
        chosen = &e;
        break;
      }
  if (chosen == nullptr) return std::nullopt;
  std::string out = chosen->proxy_scheme + "://";
  if (!chosen->credentials.empty()) out += chosen->credentials + "@";
  out += chosen->host + ":" + std::to_string(chosen->port);
  return out;
}

std::string proxy_display(std::string_view proxy) {
  if (auto eq = proxy.find('='); eq != std::string_view::npos && proxy.find("://") > eq) proxy = proxy.substr(eq + 1);
  if (auto sep = proxy.find("://"); sep != std::string_view::npos) proxy = proxy.substr(sep + 3);
  proxy = proxy.substr(0, proxy.find_first_of("/?#"));
  if (auto at = proxy.rfind('@'); at != std::string_view::npos) proxy = proxy.substr(at + 1);
  return std::string(proxy);
}

}  // namespace valdren::platform
