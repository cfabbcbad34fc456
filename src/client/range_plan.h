#pragma once
// Which byte ranges of a package to ask for, and in how many requests: pieces close together are asked
// as one, and many ranges go in one request ("Range: bytes=a-b,c-d") where the server answers those
// with a multipart/byteranges body, which this reads strictly.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace valdren::client {

// Bytes [first, end) of a file.
struct ByteSpan {
  std::uint64_t first = 0, end = 0;
  std::uint64_t length() const { return end - first; }
  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

struct RangeRules {
  // Spans fewer than this many bytes apart are asked as one: the bytes between cost less than what
  // another range (or request) costs.
  std::uint64_t gap = 0;
  // Ranges in one request, and the most bytes of its Range value: servers and proxies refuse or
  // ignore longer ones (nginx's header buffer is 8 KiB, Apache answers more than 200 ranges whole).
  std::size_t ranges_per_request = 1;
  std::size_t header_bytes = 4000;
};

// Many ranges a request: a part's own headers cost about 100 bytes, so only a smaller gap is joined.
inline constexpr RangeRules kMultiRangeRules{256, 128, 4000};
// One range a request: each request costs a round trip, worth tens of KiB on a fast line.
inline constexpr RangeRules kSingleRangeRules{64 * 1024, 1, 4000};

// `spans` sorted and joined where they touch, overlap or lie less than `gap` apart.
std::vector<ByteSpan> merge_spans(std::vector<ByteSpan> spans, std::uint64_t gap);

// Merged `spans` (see merge_spans) put into requests by `rules`, in file order.
std::vector<std::vector<ByteSpan>> plan_requests(const std::vector<ByteSpan>& spans, const RangeRules& rules);

// The Range value asking for `spans`: "bytes=0-9,20-29".
std::string range_value(const std::vector<ByteSpan>& spans);

// The boundary of a "multipart/byteranges" Content-Type; nullopt for any other type, or a boundary that
// is missing, empty, longer than 70 characters (the most MIME allows) or quoted wrongly.
std::optional<std::string> byteranges_boundary(std::string_view content_type);

// Reads a multipart/byteranges body as it arrives. Every part must carry a Content-Range that is exactly
// one of the ranges asked, of a file of `total` bytes, each once; its bytes go to the sink with their
// offset. Headers are bounded; anything else (a part not asked, a merged or cut part, text where a
// delimiter belongs) stops the reading for good.
class ByterangesReader {
 public:
  using Sink = std::function<bool(std::uint64_t offset, std::string_view bytes)>;
  ByterangesReader(std::string boundary, std::vector<ByteSpan> asked, std::uint64_t total, Sink sink);

  // False once the body is not a strict answer to what was asked, or the sink said stop.
  bool feed(std::string_view chunk);
  // Every asked part received and the closing delimiter seen.
  bool complete() const { return state_ == State::epilogue && received_ == asked_.size(); }
  // Whether the sink refused bytes (rather than the body being wrong).
  bool sink_failed() const { return sink_failed_; }
  // The asked spans that arrived whole.
  const std::vector<bool>& arrived() const { return arrived_; }

  static constexpr std::size_t kMaxPartHeader = 2048;

 private:
  enum class State { preamble, after_delimiter, headers, data, after_data, epilogue, broken };
  bool fail() {
    state_ = State::broken;
    return false;
  }
  bool start_part(std::string_view headers);

  std::string delimiter_;  // "--" + boundary
  std::vector<ByteSpan> asked_;
  std::vector<bool> arrived_;
  std::uint64_t total_;
  Sink sink_;
  State state_ = State::preamble;
  std::string pending_;  // bytes of a delimiter or header block not yet whole
  std::size_t part_ = 0;   // the asked span the current part answers
  std::uint64_t at_ = 0;   // the next offset of the current part's data
  std::size_t received_ = 0;
  bool sink_failed_ = false;
};

}  // namespace valdren::client
