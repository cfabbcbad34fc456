#pragma once

// Ways to make the devserver misbehave on purpose. The same names work as command-line options
// ("--status-code 503") and as run-time switches ("/__control?status_code=503").

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devserver {

struct Switches {
  int status_code = 0;                          // "/status" fails with this HTTP status; 0: "ok"
  std::optional<nlohmann::json> status_json;    // "/status" answers 200 {"status": value}
  bool chart_day_404 = false;                   // "/chart/day" answers 404
  bool no_event = false;                        // "/event" answers null
  std::uint64_t slow_download = 0;              // package bytes per second; 0: full speed
  std::optional<std::uint64_t> stall_download;  // package bytes sent before the download stalls (> 0)
  bool no_length = false;                       // package sent chunked, without Content-Length
  bool corrupt_package = false;                 // package bytes differ from the manifest's digest
  bool no_ranges = false;                       // package requests with Range get the whole package
  std::string changed_file;    // listed with the digest of its next version; empty: list matches
  std::string offer_update;    // version offered by the update feed; empty: 204
  bool tamper_update = false;  // the offered installer is served with a byte its signature does not cover
  unsigned delay_ms = 0;       // wait before answering any request but "/__control"
};

struct SwitchInfo {
  std::string_view name;   // the run-time name; the option is "--" + name with "-" for "_"
  std::string_view value;  // how the value is written; empty for on/off switches
  std::string_view help;
};

const std::vector<SwitchInfo>& switch_table();

// "changed_file=1" picks this file.
inline constexpr std::string_view default_changed_file = "MTA/core.dll";

// Sets one switch from its text form. Unknown names and bad values give an error and change nothing.
std::expected<void, std::string> apply_switch(Switches& switches, std::string_view name,
                                              std::string_view value);

nlohmann::json to_json(const Switches& switches);

// Reads 1/0, on/off, true/false, yes/no.
std::expected<bool, std::string> parse_on_off(std::string_view value);

}  // namespace devserver
