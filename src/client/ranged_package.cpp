#include "client/ranged_package.h"

#include <algorithm>

#include "client/download_address.h"
#include "client/package_download.h"
#include "log/log.h"

namespace valdren::client {

bool RangedPackage::fetch(std::optional<std::uint64_t> first, std::uint64_t length, const Sink& sink) {
  net::Request request = make_request(url_, options_);
  request.headers.emplace_back(
      "Range", first ? "bytes=" + std::to_string(*first) + "-" + std::to_string(*first + length - 1)
                     : "bytes=-" + std::to_string(length));
  if (!validator_.empty()) request.headers.emplace_back("If-Range", validator_);
  ++requests_;
  std::uint64_t at = 0, end = 0;
  bool whole = false;
  auto head = net::get(
      request,
      [&](const net::ResponseHead& h) {
        if (h.status != 206) return false;  // no ranges, or another package behind the address
        auto range = parse_content_range(h.field("content-range").value_or(""));
        if (!range) return false;
        const std::uint64_t start = range->first, total = range->total;
        // Refused before the scratch file takes that size; the whole download then says why.
        if (total > options_.max_package_bytes) return false;
        if (size_ == 0) {
          size_ = total;
          validator_ = resume_validator(h);
          // Without one, pieces of two packages behind the address could not be told apart.
          if (validator_.empty()) return false;
        } else if (total != size_) {
          return false;
        }
        std::uint64_t want_first = first ? *first : (length >= total ? 0 : total - length);
        std::uint64_t want_end = first ? std::min(*first + length, total) : total;
        if (start != want_first || range->last + 1 != want_end ||
            h.content_length.value_or(want_end - want_first) != want_end - want_first)
          return false;
        at = start;
        end = want_end;
        return true;
      },
      [&](std::string_view chunk) {
        if (chunk.size() > end - at) return false;
        received_ += chunk.size();
        if (!sink(at, chunk)) return false;
        at += chunk.size();
        whole = at == end;
        return true;
      });
  return head && whole;
}

RangedPackage::Many RangedPackage::fetch_many(const std::vector<ByteSpan>& spans, std::vector<bool>& arrived,
                                              const Sink& sink) {
  net::Request request = make_request(url_, options_);
  request.headers.emplace_back("Range", range_value(spans));
  request.headers.emplace_back("If-Range", validator_);
  ++requests_;
  std::optional<ByterangesReader> reader;
  bool refused = false;
  bool aborted = false;
  auto head = net::get(
      request,
      [&](const net::ResponseHead& h) {
        // The whole file (a server or cache that ignores several ranges, or another package behind the
        // address) or one part: not read on, and the next request asks one range.
        if (h.status == 200 || h.status == 206) refused = true;
        if (h.status != 206) return false;
        auto boundary = byteranges_boundary(h.field("content-type").value_or(""));
        if (!boundary) return false;
        refused = false;
        reader.emplace(std::move(*boundary), spans, size_, sink);
        return true;
      },
      [&](std::string_view chunk) {
        received_ += chunk.size();
        return reader->feed(chunk);
      },
      &aborted);
  if (reader) arrived = reader->arrived();
  if (refused) return Many::refused;
  if (head && reader && reader->complete()) return Many::done;
  // A body that is not a strict answer to what was asked: its parts are not trusted again; the
  // pieces that came whole were checked against what was asked, and the rest is asked singly.
  if (reader && aborted && !reader->sink_failed()) return Many::refused;
  return Many::failed;
}

std::vector<std::vector<ByteSpan>> RangedPackage::plan(const std::vector<ByteSpan>& pieces) const {
  const RangeRules& rules = many_ranges_ ? kMultiRangeRules : kSingleRangeRules;
  return plan_requests(merge_spans(pieces, rules.gap), rules);
}

bool RangedPackage::fetch_pieces(const std::vector<ByteSpan>& pieces, std::size_t max_requests,
                                 std::uint64_t max_bytes, const std::function<void(std::uint64_t)>& planned,
                                 const Sink& sink) {
  auto bytes_of = [](const std::vector<std::vector<ByteSpan>>& requests) {
    std::uint64_t n = 0;
    for (const auto& r : requests)
      for (const auto& s : r) n += s.length();
    return n;
  };
  auto requests = plan(pieces);
  if (requests.size() > max_requests || bytes_of(requests) > max_bytes) return false;
  if (planned) planned(bytes_of(requests));
  std::vector<ByteSpan> left;  // what the many-range requests did not bring
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& spans = requests[i];
    if (!many_ranges_ || spans.size() == 1) {
      if (!many_ranges_) {
        left.insert(left.end(), spans.begin(), spans.end());
        continue;
      }
      if (!fetch(spans.front().first, spans.front().length(), sink)) return false;
      continue;
    }
    std::vector<bool> arrived(spans.size(), false);
    switch (fetch_many(spans, arrived, sink)) {
      case Many::done:
        break;
      case Many::failed:
        return false;
      case Many::refused:
        log::write("client install: the server does not answer several ranges a request; asking one at a time");
        many_ranges_ = false;
        for (std::size_t j = 0; j < spans.size(); ++j)
          if (!arrived[j]) left.push_back(spans[j]);
        break;
    }
  }
  if (left.empty()) return true;
  // One range a request, pieces closer than the gap joined: the usual gap, else a smaller one where that
  // joins too many bytes (a small package), else a larger one where there are too many requests.
  std::vector<std::uint64_t> gaps;
  for (std::uint64_t gap = kSingleRangeRules.gap; gap >= kMultiRangeRules.gap; gap /= 2) gaps.push_back(gap);
  for (std::uint64_t gap = kSingleRangeRules.gap * 2; gap / 2 <= size_; gap *= 2) gaps.push_back(gap);
  std::vector<std::vector<ByteSpan>> singles;
  bool fits = false;
  for (std::uint64_t gap : gaps) {
    singles = plan_requests(merge_spans(left, gap), kSingleRangeRules);
    if ((fits = singles.size() <= max_requests && bytes_of(singles) <= max_bytes)) break;
  }
  if (!fits) return false;
  if (planned) planned(bytes_of(singles));
  for (const auto& spans : singles)
    if (!fetch(spans.front().first, spans.front().length(), sink)) return false;
  return true;
}

}  // namespace valdren::client
