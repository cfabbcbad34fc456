// The release manifest reader: no crash on any body, and a manifest written back out reads the same.
#include <cstdint>

#include "client/update_check.h"
#include "fuzz_support.h"
#include "command/json_limits.h"

namespace {

std::string encode(const valdren::client::Manifest& m) {
  valdren::Json doc{{"url", m.url}, {"version", m.version}};
  doc["sha256"] = m.sha256 ? valdren::Json(*m.sha256) : valdren::Json(nullptr);
  return doc.dump();
}

bool same(const valdren::client::Manifest& a, const valdren::client::Manifest& b) {
  return a.url == b.url && a.version == b.version && a.sha256 == b.sha256;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace valdren;
  std::string_view body = fuzz::as_text(data, size);
  if (!json_depth_within(body)) return -1;

  auto first = client::decode_manifest(body);
  if (!first) return 0;
  std::string written = encode(*first);
  auto second = client::decode_manifest(written);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(same(*first, *second));
  FUZZ_CHECK(encode(*second) == written);
  return 0;
}
