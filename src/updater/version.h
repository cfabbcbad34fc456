#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-PRE][+BUILD]) and the order the update decision uses.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace valdren::updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // dot-separated identifiers after "+"

  std::string to_string() const;
};

// Strict: numbers without leading zeros, identifiers of [0-9A-Za-z-], none empty. The text is taken
// as is; callers drop a leading "v" first where a feed may carry one.
std::expected<Version, std::string> parse_version(std::string_view text);

// Drops every leading "v" (feeds write "v1.2.0").
std::string_view without_v_prefix(std::string_view text);

// Major, minor and patch as numbers; a pre-release ranks below the same version without one;
// identifiers one by one, numeric ones as numbers and below textual ones, a shorter list first when
// one is a prefix of the other; build metadata last, in the same way.
std::strong_ordering compare(const Version& a, const Version& b);

inline bool operator==(const Version& a, const Version& b) {
  return compare(a, b) == 0;
}
inline std::strong_ordering operator<=>(const Version& a, const Version& b) {
  return compare(a, b);
}

}  // namespace valdren::updater
