// The settings file reader: no crash on any file, and what it writes back reads as the same settings
// and writes as the same bytes.
#include <cstdint>

#include "fuzz_support.h"
#include "command/json_limits.h"
#include "state/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace valdren;
  std::string_view bytes = fuzz::as_text(data, size);
  if (!json_depth_within(bytes)) return -1;

  auto first = state::parse_settings(bytes);
  if (!first) return 0;
  std::string written = state::serialize_settings(*first);
  auto second = state::parse_settings(written);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(*second == *first);
  FUZZ_CHECK(state::serialize_settings(*second) == written);
  return 0;
}
