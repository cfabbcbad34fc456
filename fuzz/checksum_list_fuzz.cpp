// The checksum list reader: no crash on any body, and a list written back out reads the same.
#include <cstdint>

#include "client/verify.h"
#include "fuzz_support.h"
#include "command/json_limits.h"

namespace {

std::string encode(const std::vector<valdren::client::ChecksumEntry>& entries) {
  valdren::Json doc = valdren::Json::object();
  for (const auto& e : entries) doc[e.name] = e.expected;
  return doc.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace valdren;
  std::string_view body = fuzz::as_text(data, size);
  if (!json_depth_within(body)) return -1;

  auto first = client::decode_checksum_list(body);
  if (!first) return 0;
  std::string written = encode(*first);
  auto second = client::decode_checksum_list(written);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(second->size() == first->size());
  for (std::size_t i = 0; i < first->size(); ++i) {
    FUZZ_CHECK((*second)[i].name == (*first)[i].name);
    FUZZ_CHECK((*second)[i].expected == (*first)[i].expected);
  }
  FUZZ_CHECK(encode(*second) == written);
  return 0;
}
