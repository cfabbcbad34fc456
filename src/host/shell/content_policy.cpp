/*
 * Turns the built-in policy template into a single header value that names the community API as a
 * permitted source. The configured base address is first reduced to a bare origin, with strict
 * checks because the result is pasted into policy text. The template is then joined line by line
 * with that origin in its slots. The served policy is computed on first use and kept, with a
 * variant without the API source when the address is refused.
 */
#include "host/shell/content_policy.h"

#include <algorithm>
#include <cctype>

#include "valdren/build_config.h"
#include "valdren/content_policy.h"

namespace valdren::shell {

namespace {

constexpr std::string_view kApiSource = "{api}";

// Leaves out `@`, brackets and braces, so user info and bracketed IPv6 hosts are refused, and an
// accepted origin can never contain the `{api}` token itself.
bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
}

// The template's directives joined into one header value, with `api` in place of every "{api}"
// (and the token dropped with its space when there is no API source).
std::string fill(std::string_view text, std::string_view api) {
  std::string out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline takes everything left and then empties `text`, which ends the
    // loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    std::string directive(line);
    // The search restarts from the beginning after each replacement, so it ends only because the
    // inserted text never contains the token.
    for (auto at = directive.find(kApiSource); at != std::string::npos; at = directive.find(kApiSource)) {
      if (!api.empty()) {
        directive.replace(at, kApiSource.size(), api);
      } else {
        // With no API source, `connect-src 'self' {api}` becomes `connect-src 'self'`, without a
        // trailing space.
        bool spaced = at > 0 && directive[at - 1] == ' ';
        directive.erase(spaced ? at - 1 : at, kApiSource.size() + (spaced ? 1 : 0));
      }
    }
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> policy_origin(std::string_view base) {
  auto refuse = [&](const char* why) {
    return std::unexpected("the address " + std::string(base) + " cannot be named in the page's policy: " + why);
  };
  std::string_view scheme;
  for (std::string_view s : {"https://", "http://"}) {
    // Only the address is lowered for the comparison, so the prefixes in the list must stay in
    // lower case.
    if (base.size() >= s.size() &&
        std::ranges::equal(base.substr(0, s.size()), s, [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      scheme = s;
      break;
    }
  }
  if (scheme.empty()) return refuse("not an http(s) address");
  std::string_view rest = base.substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view after = rest.substr(authority.size());
  // The first colon splits host from port, so `user:pw@host` gives host `user` and port `pw@host`,
  // which fails the digit check.
  auto colon = authority.find(':');
  std::string_view host = authority.substr(0, colon);
  std::string_view port = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon + 1);
  if (host.empty() || !std::ranges::all_of(host, host_char)) return refuse("no plain host name");
  if (colon != std::string_view::npos &&
      (port.empty() || port.size() > 5 ||
       !std::ranges::all_of(port, [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })))
    return refuse("a broken port");
  // Whatever follows is dropped, but must not be able to end the source or the directive.
  if (std::ranges::any_of(after, [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) != 0 || std::iscntrl(static_cast<unsigned char>(c)) ||
               c == ';' || c == ',' || c == '\'' || c == '"';
      }))
    return refuse("a separator in the path");
  std::string origin(scheme);
  origin += authority;
  std::ranges::transform(origin, origin.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

std::expected<std::string, std::string> content_policy(std::string_view api_base) {
  auto origin = policy_origin(api_base);
  if (!origin) return std::unexpected(origin.error());
  return fill(config::content_policy_template, *origin);
}

// The function-local static is initialized once, even with concurrent first calls, so the returned
// reference stays valid and unchanged afterwards.
const std::string& served_content_policy() {
  static const std::string policy = [] {
    auto built = content_policy(config::api_base);
    return built ? *built : fill(config::content_policy_template, {});
  }();
  return policy;
}

}  // namespace valdren::shell
