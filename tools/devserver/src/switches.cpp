/*
 * Turns the text form of each devserver switch into a typed field of Switches, and turns the whole
 * set back into JSON. One table pairs a switch's name and help text with a function that parses a
 * value and stores it. apply_switch looks a name up there and runs that function on a copy of the
 * caller's settings, while switch_table hands out the descriptive half. The table is built on
 * first use and not changed afterwards. Nothing here locks, so callers that share a Switches
 * between threads must guard it themselves.
 */
#include "switches.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace devserver {
namespace {

// Compares exactly and case-sensitively, so "ON" or " on" matches none of the words.
bool is_one_of(std::string_view value, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, value) != words.end();
}

// The empty string counts as off, so a switch given with no value is turned off rather than on.
bool is_off(std::string_view value) {
  return is_one_of(value, {"", "0", "off", "false", "no"});
}
bool is_on(std::string_view value) {
  return is_one_of(value, {"1", "on", "true", "yes"});
}

}  // namespace

// Text in neither word list is an error, not a default: "2" is refused.
std::expected<bool, std::string> parse_on_off(std::string_view value) {
  if (is_on(value)) return true;
  if (is_off(value)) return false;
  return std::unexpected("expected 1 or 0 (on/off, true/false, yes/no)");
}

namespace {

// Accepts plain decimal digits up to and including max. from_chars takes no leading space, and no
// sign for an unsigned type, so "-5" and "+5" both fail.
std::expected<std::uint64_t, std::string> parse_count(std::string_view value, std::uint64_t max) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // A number too large for 64 bits is reported through ec. The check on end refuses trailing text:
  // for "12x" parsing stops at the x.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size())
    return std::unexpected("expected a whole number");
  if (n > max) return std::unexpected("at most " + std::to_string(max));
  return n;
}

// "300", "64k", "2M": bytes; k and M are 1024 and 1024 * 1024.
std::expected<std::uint64_t, std::string> parse_size(std::string_view value) {
  // The suffix is cut off before the digits are parsed, so "64k" becomes 64 * 1024 = 65536. A bare
  // "k" leaves an empty string, which parse_count refuses.
  std::uint64_t unit = 1;
  if (!value.empty() && (value.back() == 'k' || value.back() == 'K')) unit = 1024;
  if (!value.empty() && (value.back() == 'm' || value.back() == 'M')) unit = 1024 * 1024;
  if (unit != 1) value.remove_suffix(1);
  // Dividing the limit by the unit caps the result at 2^40 bytes whatever the suffix, so the
  // multiplication below cannot overflow. With M the largest accepted number is 1048576.
  auto n = parse_count(value, (std::uint64_t{1} << 40) / unit);
  if (!n) return std::unexpected("expected a byte count such as 4096, 64k or 2M");
  return *n * unit;
}

// Taking each byte as unsigned char lets UTF-8 text through. As a signed char, bytes from 0x80 up
// would be negative and fail the < 0x20 test.
bool printable_line(std::string_view value) {
  return std::ranges::none_of(value, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

using Setter = std::expected<void, std::string> (*)(Switches&, std::string_view);

// Setters are plain function pointers, so the lambdas in the table must not capture anything.
struct Entry {
  SwitchInfo info;
  Setter set;
};

// The order here is the order switch_table reports. A new switch needs a field in Switches, an
// entry here and a line in to_json; nothing ties the three together at compile time.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = {
      {{"status_code", "CODE",
        "\"/status\" fails with HTTP status CODE (400-599) and {\"status\": CODE}; 0 turns it off"},
       [](Switches& s, std::string_view v) -> std::expected<void, std::string> {
         // Off is handled before the range check, because 0 would fail the minimum of 400.
         if (is_off(v)) {
           s.status_code = 0;
           return {};
         }
         // parse_count enforces the upper bound and the second test the lower one, so 399 and 600
         // both fail and the cast to int cannot lose anything.
         auto n = parse_count(v, 599);
         if (!n || *n < 400) return std::unexpected("expected an HTTP error status from 400 to 599");
         s.status_code = static_cast<int>(*n);
         return {};
       }},
      {{"status_json", "CODE",
        "\"/status\" answers 200 with {\"status\": CODE} (a number, or else a string); "
        "off turns it off; status_code wins when both are set"},
       [](Switches& s, std::string_view v) -> std::expected<void, std::string> {
         // "0" and "no" clear the switch, so they cannot be sent as codes. "1" has no special
         // meaning here and is stored as the number 1.
         if (is_off(v)) {
           s.status_json.reset();
           return {};
         }
         if (v.size() > 100 || !printable_line(v))
           return std::unexpected("expected a short code without control characters");
         // Failing to parse is not an error here, it selects the string form. "503" is stored as a
         // number, while "busy", "-5" and "2147483648" (one above the limit) are stored as
         // strings.
         if (auto n = parse_count(v, std::numeric_limits<std::int32_t>::max()))
           s.status_json = *n;
         else
           s.status_json = std::string(v);
         return {};
       }},
      {{"chart_day_404", "", "\"/chart/day\" answers 404 (the page then falls back to \"/chart\")"},
       [](Switches& s, std::string_view v) -> std::expected<void, std::string> {
         auto on = parse_on_off(v);
         if (!on) return std::unexpected(on.error());
         s.chart_day_404 = *on;
         return {};
       }},
      {{"no_event", "", "\"/event\" answers null (no event running)"},
       [](Switches& s, std::string_view v) -> std::expected<void, std::string> {
         auto on = parse_on_off(v);
         if (!on) return std::unexpected(on.error());
         s.no_event = *on;
         return {};
       }},
      {{"slow_download", "RATE",
        "send the client package at RATE bytes per second (4096, 64k, 2M); 0 is full speed"},
       [](Switches& s, std::string_view v) -> std::expected<void, std::string> {
         // Needed for the words: parse_size would refuse "off" or an empty value.
         if (is_off(v)) {
           s.slow_download = 0;
           return {};
         }
         auto n = parse_size(v);
         if (!n) return std::unexpected(n.error());
         s.slow_download = *n;
         return {};
       }},
      {{"stall_download", "BYTES",
        "send BYTES of the client package (1, 4096, 64k ...), then nothing until the switch is "
        "turned off; 0 turns it off"},
       [](Switches& s, std::string_view v) -> std::expected<void, std::string> {
         // Off empties the optional instead of storing 0, and to_json then shows null.
         if (is_off(v)) {
           s.stall_download.reset();
           return {};
         }
         auto n = parse_size(v);
         if (!n) return std::unexpected(n.error());
         s.stall_download = *n;
         return {};
       }},
      {{"no_length", "", "send the client package chunked, without a Content-Length"},
       [](Switches& s, std::string_view v) -> std::expected<void, std::string> {
         auto on = parse_on_off(v);
         if (!on) return std::unexpected(on.error());
         s.no_length = *on;
         return {};
       }},
      {{"corrupt_package", "", "damage one byte of the client package, so its digest mismatches"},
       [](Switches& s, std::string_view v) -> std::expected<void, std::string> {
         auto on = parse_on_off(v);
         if (!on) return std::unexpected(on.error());
         s.corrupt_package = *on;
         return {};
       }},
      {{"no_ranges", "",
        "answer every package request with the whole package (no Accept-Ranges, Range and If-Range "
        "ignored), like a server without byte ranges"},
       [](Switches& s, std::string_view v) -> std::expected<void, std::string> {
         auto on = parse_on_off(v);
         if (!on) return std::unexpected(on.error());
         s.no_ranges = *on;
         return {};
       }},
      {{"changed_file", "PATH",
        "list one file of \"/data/checksum.json\" with the digest of its next version, so the "
        "installed file counts as changed until bump=1 publishes that version; 1 picks "
        "MTA/core.dll, 0 turns it off"},
       [](Switches& s, std::string_view v) -> std::expected<void, std::string> {
         if (is_off(v)) {
           s.changed_file.clear();
           return {};
         }
         if (!printable_line(v)) return std::unexpected("expected a file path of the package");
         // Any of the "on" words picks the default file, so a file named just "on" or "yes" cannot
         // be chosen. Whether the path exists in the package is not checked here.
         s.changed_file = is_on(v) ? std::string(default_changed_file) : std::string(v);
         return {};
       }},
      {{"offer_update", "VERSION",
        "the update feed offers launcher VERSION (for example 1.1.0), signed; off answers 204"},
       [](Switches& s, std::string_view v) -> std::expected<void, std::string> {
         if (is_off(v)) {
           s.offer_update.clear();
           return {};
         }
         // Checks only length and characters, not the shape of a version. "1" is taken as the
         // version "1", not as "on". Slashes, spaces and quotes are refused.
         bool ok = v.size() <= 64 && std::ranges::all_of(v, [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            c == '.' || c == '-' || c == '+';
                   });
         if (!ok) return std::unexpected("expected a version such as 1.1.0 or 1.1.0-beta.1");
         s.offer_update = std::string(v);
         return {};
       }},
      {{"tamper_update", "",
        "serve the offered launcher installer with one byte changed, so its signature fails"},
       [](Switches& s, std::string_view v) -> std::expected<void, std::string> {
         auto on = parse_on_off(v);
         if (!on) return std::unexpected(on.error());
         s.tamper_update = *on;
         return {};
       }},
      {{"delay_ms", "MS", "wait MS milliseconds (at most 60000) before answering each request"},
       [](Switches& s, std::string_view v) -> std::expected<void, std::string> {
         if (is_off(v)) {
           s.delay_ms = 0;
           return {};
         }
         // The limit of 60000 also guarantees that the value fits in unsigned.
         auto n = parse_count(v, 60000);
         if (!n) return std::unexpected(n.error());
         s.delay_ms = static_cast<unsigned>(*n);
         return {};
       }},
  };
  return table;
}

}  // namespace

// Copies the descriptive part of the table once and returns the same vector on each call. The
// string views in it point at string literals, so they stay valid for the whole run.
const std::vector<SwitchInfo>& switch_table() {
  static const std::vector<SwitchInfo> infos = [] {
    std::vector<SwitchInfo> out;
    for (const auto& e : entries()) out.push_back(e.info);
    return out;
  }();
  return infos;
}

std::expected<void, std::string> apply_switch(Switches& switches, std::string_view name,
                                              std::string_view value) {
  auto it = std::ranges::find_if(entries(), [&](const Entry& e) { return e.info.name == name; });
  if (it == entries().end()) return std::unexpected("unknown switch \"" + std::string(name) + "\"");
  // The setter works on a copy that replaces the caller's settings only on success, so even a
  // setter that failed halfway through its writes would change nothing.
  Switches changed = switches;
  // The setter's reason is wrapped with the name and the rejected text, for example: delay_ms: at
  // most 60000 (got "70000").
  if (auto result = it->set(changed, value); !result)
    return std::unexpected(std::string(name) + ": " + result.error() + " (got \"" + std::string(value) +
                           "\")");
  switches = std::move(changed);
  return {};
}

// Keys repeat the switch names from the table by hand and must be kept equal to them. The two
// optional fields become null when unset; the others show their off value, such as 0, false or an
// empty string.
nlohmann::json to_json(const Switches& s) {
  nlohmann::json out = {
      {"status_code", s.status_code},
      {"status_json", s.status_json ? *s.status_json : nlohmann::json(nullptr)},
      {"chart_day_404", s.chart_day_404},
      {"no_event", s.no_event},
      {"slow_download", s.slow_download},
      {"stall_download", s.stall_download ? nlohmann::json(*s.stall_download) : nullptr},
      {"no_length", s.no_length},
      {"corrupt_package", s.corrupt_package},
      {"no_ranges", s.no_ranges},
      {"changed_file", s.changed_file},
      {"offer_update", s.offer_update},
      {"tamper_update", s.tamper_update},
      {"delay_ms", s.delay_ms},
  };
  return out;
}

}  // namespace devserver
