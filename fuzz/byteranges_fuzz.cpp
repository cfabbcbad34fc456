// The multipart/byteranges reader: no crash on any body, bytes handed on only inside the ranges asked,
// each range in order, and the same outcome however the body is cut into pieces.
#include <cstdint>
#include <string>
#include <vector>

#include "client/range_plan.h"
#include "fuzz_support.h"

namespace {

using valdren::client::ByteSpan;

const std::vector<ByteSpan> kAsked{{0, 4}, {10, 20}, {95, 100}};

struct Outcome {
  bool fed = true, complete = false;
  std::string image = std::string(100, '.');
};

Outcome read(std::string_view body, std::size_t cut) {
  Outcome out;
  std::vector<std::uint64_t> next;  // where each asked range goes on
  for (const auto& s : kAsked) next.push_back(s.first);
  valdren::client::ByterangesReader reader("B", kAsked, 100, [&](std::uint64_t at, std::string_view bytes) {
    bool inside = false;
    for (std::size_t i = 0; i < kAsked.size(); ++i)
      if (at == next[i] && at + bytes.size() <= kAsked[i].end) {
        next[i] += bytes.size();
        inside = true;
        break;
      }
    FUZZ_CHECK(inside);
    out.image.replace(at, bytes.size(), bytes);
    return true;
  });
  out.fed = reader.feed(body.substr(0, cut));
  if (out.fed) out.fed = reader.feed(body.substr(cut));
  out.complete = reader.complete();
  if (out.complete)
    for (std::size_t i = 0; i < kAsked.size(); ++i) FUZZ_CHECK(next[i] == kAsked[i].end);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = valdren::fuzz::as_text(data, size);
  Outcome whole = read(body, body.size());
  Outcome cut = read(body, body.size() / 3);
  FUZZ_CHECK(whole.complete == cut.complete);
  if (whole.complete) FUZZ_CHECK(whole.image == cut.image);
  return 0;
}
