/*
 * Parses semantic version text into a Version, writes it back as text and puts two versions in a
 * total order. parse_version cuts the text from the right: first the build metadata after "+",
 * then the pre-release after "-", and what is left must be three numbers. The helpers give back a
 * bare reason when they refuse a piece, and parse_version wraps that reason with the full input.
 * compare walks the numbers, then the pre-release lists, then the build lists, and stops at the
 * first difference.
 */
#include "updater/version.h"

#include <algorithm>
#include <charconv>

namespace valdren::updater {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view what) {
  if (!is_digits(part)) return std::unexpected("the " + std::string(what) + " version is not a number");
  if (part.size() > 1 && part[0] == '0')
    return std::unexpected("the " + std::string(what) + " version has a leading zero");
  std::uint64_t value = 0;
  // The digit check above leaves overflow as the one way to fail here: 18446744073709551615
  // parses, 18446744073709551616 is reported as too large.
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size())
    return std::unexpected("the " + std::string(what) + " version is too large");
  return value;
}

// Splits at the dots and refuses empty pieces, so "a..b" and "a." both fail. With numeric_rule
// set, "01" is refused while "0" and "01a" pass, because an identifier counts as a number when it
// is all digits.
std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text,
                                                                       bool numeric_rule,
                                                                       std::string_view what) {
  std::vector<std::string> out;
  for (;;) {
    auto dot = text.find('.');
    std::string_view id = text.substr(0, dot);
    if (!is_identifier(id))
      return std::unexpected("the " + std::string(what) + " has an empty or invalid identifier");
    if (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0')
      return std::unexpected("the " + std::string(what) + " has a number with a leading zero");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

// Numbers of any length compare by value: without leading zeros the longer one is larger. Build
// metadata may carry leading zeros; equal values then fall back to the text so the order stays total.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  std::string_view sa = strip(a), sb = strip(b);
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  // Digits of equal length sort by value when compared as text, so nothing is converted and
  // nothing can overflow.
  if (auto c = sa.compare(sb); c != 0) return c <=> 0;
  // "01" and "1" get this far; as text "01" comes first.
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    bool na = is_digits(a[i]), nb = is_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = compare_numeric(a[i], b[i]);
    } else if (na != nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a[i].compare(b[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

}  // namespace

std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::string_view without_v_prefix(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

std::expected<Version, std::string> parse_version(std::string_view text) {
  // Quotes text and not rest, since rest may already have been cut down when a failure is found.
  auto fail = [&](const std::string& why) -> std::expected<Version, std::string> {
    return std::unexpected("invalid version \"" + std::string(text) + "\": " + why);
  };
  std::string_view rest = text;
  Version v;
  // The "+" goes first because build metadata may itself hold a "-": in "1.0.0+a-b" the dash
  // belongs to the build and must not start a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(rest.substr(plus + 1), false, "build metadata");
    if (!build) return fail(build.error());
    v.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(rest.substr(dash + 1), true, "pre-release");
    if (!pre) return fail(pre.error());
    v.pre = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return fail("expected MAJOR.MINOR.PATCH");
    parts[i] = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  static constexpr std::string_view kNames[3] = {"major", "minor", "patch"};
  std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = parse_number(parts[i], kNames[i]);
    if (!n) return fail(n.error());
    *fields[i] = *n;
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Decided before the lists are compared, because compare_identifiers puts an empty list first
  // and would rank 1.0.0 below 1.0.0-rc.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Build metadata takes part in the order, so operator== holds only when it matches too. Here an
  // empty list does come first: 1.0.0 is below 1.0.0+a.
  return compare_identifiers(a.build, b.build);
}

}  // namespace valdren::updater
