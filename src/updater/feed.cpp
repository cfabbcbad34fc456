#include "updater/feed.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "command/json_limits.h"
#include "net/url.h"

namespace valdren::updater {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string json_type_name(const Json& value) {
  return value.type_name();
}

// A member that may be missing or null; anything else must be a string.
std::expected<std::optional<std::string>, std::string> optional_string_member(const Json& doc,
                                                                              const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return std::unexpected("the `" + std::string(name) + "` field of the updater response is a " +
                           json_type_name(*it) + ", not a string");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::string percent_encode_version(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : version) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c >= 0x80 || c == '+') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string build_update_url(std::string_view endpoint, std::string_view current_version,
                             const Identity& who) {
  const std::string version = percent_encode_version(current_version);
  struct Placeholder {
    std::string_view name;
    const std::string& value;
  };
  const std::array<Placeholder, 4> placeholders{{{"current_version", version},
                                                 {"target", who.target},
                                                 {"arch", who.arch},
                                                 {"bundle_type", who.installer_kind}}};
  std::string out;
  std::size_t i = 0;
  while (i < endpoint.size()) {
    std::string_view rest = endpoint.substr(i);
    bool replaced = false;
    for (const auto& p : placeholders) {
      std::string literal = "{{" + std::string(p.name) + "}}";
      std::string encoded = "%7B%7B" + std::string(p.name) + "%7D%7D";
      for (const std::string& form : {literal, encoded}) {
        if (rest.starts_with(form)) {
          out += p.value;
          i += form.size();
          replaced = true;
          break;
        }
      }
      if (replaced) break;
    }
    if (!replaced) out += endpoint[i++];
  }
  return out;
}

std::expected<void, std::string> check_endpoint_scheme(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos)
    return std::unexpected("the update endpoint " + std::string(url) + " is not an absolute URL");
  std::string scheme = lower(url.substr(0, sep));
  if (scheme == "https") return {};
  if (scheme == "http") {
    std::string_view authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    if (authority.starts_with('[')) {
      host = authority.substr(0, authority.find(']') + 1);
    } else {
      host = authority.substr(0, authority.find(':'));
    }
    if (net::is_loopback_host(host)) return {};
  }
  return std::unexpected("the update endpoint " + std::string(url) +
                         " does not use https (plain http is only allowed to this computer)");
}

std::expected<std::string, std::string> normalize_rfc3339(std::string_view text) {
  // Reads left to right; the first failure is kept and every later step is skipped.
  struct Cursor {
    explicit Cursor(std::string_view t) : text(t) {}
    std::string_view text;
    std::size_t pos = 0;
    std::string error;

    int digits(std::size_t n, const char* what) {
      if (!error.empty()) return 0;
      int value = 0;
      for (std::size_t k = 0; k < n; ++k) {
        if (pos + k >= text.size() || text[pos + k] < '0' || text[pos + k] > '9') {
          error = std::string("expected ") + std::to_string(n) + " digits of the " + what + " at position " +
                  std::to_string(pos);
          return 0;
        }
        value = value * 10 + (text[pos + k] - '0');
      }
      pos += n;
      return value;
    }
    char one_of(std::string_view allowed, const char* what) {
      if (!error.empty()) return 0;
      if (pos >= text.size() || allowed.find(text[pos]) == std::string_view::npos) {
        error = std::string("expected ") + what + " at position " + std::to_string(pos);
        return 0;
      }
      return text[pos++];
    }
  } in(text);

  int year = in.digits(4, "year");
  in.one_of("-", "\"-\" after the year");
  int month = in.digits(2, "month");
  in.one_of("-", "\"-\" after the month");
  int day = in.digits(2, "day");
  in.one_of("Tt", "\"T\" between date and time");
  int hour = in.digits(2, "hour");
  in.one_of(":", "\":\" after the hour");
  int minute = in.digits(2, "minute");
  in.one_of(":", "\":\" after the minute");
  int second = in.digits(2, "second");
  std::string fraction;
  if (in.error.empty() && in.pos < text.size() && text[in.pos] == '.') {
    std::size_t start = ++in.pos;
    while (in.pos < text.size() && text[in.pos] >= '0' && text[in.pos] <= '9') ++in.pos;
    if (in.pos == start) in.error = "the fraction of a second has no digits";
    // Nanoseconds are the finest the date keeps.
    fraction = std::string(text.substr(start, std::min<std::size_t>(in.pos - start, 9)));
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  }
  char sign = in.one_of("Zz+-", "the offset (\"Z\" or \"+HH:MM\")");
  int offset_hour = 0, offset_minute = 0;
  if (sign == '+' || sign == '-') {
    offset_hour = in.digits(2, "offset hour");
    in.one_of(":", "\":\" in the offset");
    offset_minute = in.digits(2, "offset minute");
  }
  if (!in.error.empty()) return std::unexpected(in.error);
  if (in.pos != text.size()) return std::unexpected(std::string("unexpected text after the offset"));

  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return std::unexpected(std::string("the month is out of range"));
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0))
    return std::unexpected(std::string("the day is out of range"));
  if (hour > 23) return std::unexpected(std::string("the hour is out of range"));
  if (minute > 59) return std::unexpected(std::string("the minute is out of range"));
  // A leap second can only be the last second of a minute.
  if (second > 60 || (second == 60 && minute != 59))
    return std::unexpected(std::string("the second is out of range"));
  if (offset_hour > 23 || offset_minute > 59)
    return std::unexpected(std::string("the offset is out of range"));

  auto digits = [](int value, std::size_t width) {
    std::string text = std::to_string(value);
    return std::string(width > text.size() ? width - text.size() : 0, '0') + text;
  };
  std::string out = digits(year, 4) + "-" + digits(month, 2) + "-" + digits(day, 2) + "T" + digits(hour, 2) +
                    ":" + digits(minute, 2) + ":" + digits(second, 2);
  if (!fraction.empty()) out += "." + fraction;
  if (offset_hour == 0 && offset_minute == 0) return out + "Z";
  return out + sign + digits(offset_hour, 2) + ":" + digits(offset_minute, 2);
}

std::expected<Release, std::string> decode_feed(const Json& document) {
  if (!document.is_object())
    return std::unexpected("the updater response is a JSON " + json_type_name(document) + ", not an object");
  Release release;
  release.raw = document;

  const Json* version = nullptr;
  for (const char* name : {"version", "name"}) {
    if (auto it = document.find(name); it != document.end() && !it->is_null()) {
      version = &*it;
      break;
    }
  }
  if (version == nullptr)
    return std::unexpected(std::string("the `version` field was not set on the updater response"));
  if (!version->is_string())
    return std::unexpected("the `version` field of the updater response is a " + json_type_name(*version) +
                           ", not a string");
  auto parsed = parse_version(without_v_prefix(version->get_ref<const std::string&>()));
  if (!parsed) return std::unexpected(parsed.error());
  release.version = std::move(*parsed);

  auto notes = optional_string_member(document, "notes");
  if (!notes) return std::unexpected(notes.error());
  release.notes = std::move(*notes);

  auto date = optional_string_member(document, "pub_date");
  if (!date) return std::unexpected(date.error());
  if (*date) {
    auto normalized = normalize_rfc3339(**date);
    if (!normalized) return std::unexpected(std::string(kPubDateInvalid) + normalized.error());
    release.date = std::move(*normalized);
  }

  if (auto it = document.find("platforms"); it != document.end() && !it->is_null()) {
    if (!it->is_object())
      return std::unexpected("the `platforms` field of the updater response is a " + json_type_name(*it) +
                             ", not an object");
    release.platforms = *it;
    return release;
  }
  auto url = optional_string_member(document, "url");
  if (!url) return std::unexpected(url.error());
  if (!*url) return std::unexpected(std::string(kUrlMissing));
  auto signature = optional_string_member(document, "signature");
  if (!signature) return std::unexpected(signature.error());
  if (!*signature) return std::unexpected(std::string(kSignatureMissing));
  release.top_level = PlatformEntry{std::move(**url), std::move(**signature)};
  return release;
}

std::expected<Release, std::string> parse_feed(std::string_view body) {
  if (!json_depth_within(body))
    return std::unexpected("the updater response is nested deeper than " + std::to_string(kMaxJsonDepth) +
                           " levels");
  Json document;
  try {
    document = Json::parse(body);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return decode_feed(document);
}

std::vector<std::string> platform_keys(const Identity& who) {
  return {who.target + "-" + who.arch + "-" + who.installer_kind, who.target + "-" + who.arch};
}

std::expected<PlatformEntry, std::string> choose_platform(const Release& release, const Identity& who) {
  if (release.platforms.is_null()) {
    if (release.top_level) return *release.top_level;
    return std::unexpected(std::string(kUrlMissing));
  }
  auto keys = platform_keys(who);
  for (const auto& key : keys) {
    auto it = release.platforms.find(key);
    if (it == release.platforms.end() || !it->is_object()) continue;
    auto url = it->find("url");
    auto signature = it->find("signature");
    if (url == it->end() || signature == it->end() || !url->is_string() || !signature->is_string()) continue;
    return PlatformEntry{url->get<std::string>(), signature->get<std::string>()};
  }
  std::string names;
  for (const auto& key : keys) names += (names.empty() ? "`" : ", `") + key + "`";
  return std::unexpected("none of the platforms " + names +
                         " has a `url` and a `signature` in the updater response's `platforms` object");
}

}  // namespace valdren::updater
