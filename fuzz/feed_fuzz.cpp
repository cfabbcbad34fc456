// The update feed reader: no crash on any document, and a release written back out reads as the same
// release and picks the same platform entry.
#include <cstdint>

#include "fuzz_support.h"
#include "command/json_limits.h"
#include "updater/feed.h"

namespace {

using valdren::Json;
using valdren::updater::Release;

Json encode(const Release& r) {
  Json doc{{"version", r.version.to_string()}};
  if (r.notes) doc["notes"] = *r.notes;
  if (r.date) doc["pub_date"] = *r.date;
  if (!r.platforms.is_null()) {
    doc["platforms"] = r.platforms;
  } else if (r.top_level) {
    doc["url"] = r.top_level->url;
    doc["signature"] = r.top_level->signature;
  }
  return doc;
}

bool same_choice(const Release& a, const Release& b) {
  auto x = choose_platform(a, {});
  auto y = choose_platform(b, {});
  if (x.has_value() != y.has_value()) return false;
  if (!x) return x.error() == y.error();
  return x->url == y->url && x->signature == y->signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace valdren;
  std::string_view body = fuzz::as_text(data, size);
  if (!json_depth_within(body)) return -1;
  Json document = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return 0;

  auto first = updater::decode_feed(document);
  if (!first) return 0;
  // The feed travels as text, so the round trip goes through text too.
  Json written = Json::parse(encode(*first).dump());
  auto second = updater::decode_feed(written);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(second->version.to_string() == first->version.to_string());
  FUZZ_CHECK(compare(second->version, first->version) == 0);
  FUZZ_CHECK(second->notes == first->notes);
  FUZZ_CHECK(second->date == first->date);
  FUZZ_CHECK(second->platforms == first->platforms);
  FUZZ_CHECK(second->top_level.has_value() == first->top_level.has_value());
  FUZZ_CHECK(same_choice(*first, *second));
  FUZZ_CHECK(encode(*second) == encode(*first));
  return 0;
}
