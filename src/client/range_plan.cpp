#include "client/range_plan.h"

#include <algorithm>
#include <map>

#include "client/package_download.h"

namespace valdren::client {

std::vector<ByteSpan> merge_spans(std::vector<ByteSpan> spans, std::uint64_t gap) {
  std::ranges::sort(spans, [](const ByteSpan& a, const ByteSpan& b) { return a.first < b.first; });
  std::vector<ByteSpan> out;
  for (const auto& s : spans) {
    if (s.end <= s.first) continue;
    if (!out.empty() && s.first <= out.back().end + gap)
      out.back().end = std::max(out.back().end, s.end);
    else
      out.push_back(s);
  }
  return out;
}

std::string range_value(const std::vector<ByteSpan>& spans) {
  std::string out = "bytes=";
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(spans[i].first) + "-" + std::to_string(spans[i].end - 1);
  }
  return out;
}

std::vector<std::vector<ByteSpan>> plan_requests(const std::vector<ByteSpan>& spans, const RangeRules& rules) {
  std::vector<std::vector<ByteSpan>> out;
  std::size_t value = 0;
  for (const auto& s : spans) {
    const std::size_t piece = range_value({s}).size() - 6 + 1;  // "a-b" and its comma
    if (out.empty() || out.back().size() >= std::max<std::size_t>(1, rules.ranges_per_request) ||
        value + piece > rules.header_bytes) {
      out.emplace_back();
      value = 6;
    }
    out.back().push_back(s);
    value += piece;
  }
  return out;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class Match { yes, no, more };
Match match(std::string_view in, std::string_view token) {
  if (in.size() >= token.size()) return in.starts_with(token) ? Match::yes : Match::no;
  return token.starts_with(in) ? Match::more : Match::no;
}

// The characters MIME allows in a boundary (RFC 2046's bchars).
bool boundary_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> byteranges_boundary(std::string_view content_type) {
  auto semi = content_type.find(';');
  if (!iequals(trim(content_type.substr(0, semi)), "multipart/byteranges")) return std::nullopt;
  while (semi != std::string_view::npos) {
    content_type.remove_prefix(semi + 1);
    semi = content_type.find(';');
    std::string_view param = trim(content_type.substr(0, semi));
    auto eq = param.find('=');
    if (eq == std::string_view::npos || !iequals(trim(param.substr(0, eq)), "boundary")) continue;
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"') {
      if (value.back() != '"') return std::nullopt;
      value = value.substr(1, value.size() - 2);
    }
    if (value.empty() || value.size() > 70 || value.back() == ' ' || !std::ranges::all_of(value, boundary_char))
      return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

ByterangesReader::ByterangesReader(std::string boundary, std::vector<ByteSpan> asked, std::uint64_t total,
                                   Sink sink)
    : delimiter_("--" + std::move(boundary)),
      asked_(std::move(asked)),
      arrived_(asked_.size(), false),
      total_(total),
      sink_(std::move(sink)) {}

bool ByterangesReader::start_part(std::string_view headers) {
  std::optional<ContentRange> range;
  while (!headers.empty()) {
    auto end = headers.find("\r\n");
    std::string_view line = headers.substr(0, end);
    headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 2);
    auto colon = line.find(':');
    // No folded lines, no line without a name.
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t') return false;
    if (!iequals(line.substr(0, colon), "content-range")) continue;
    if (range) return false;  // two of them: which one would count?
    range = parse_content_range(trim(line.substr(colon + 1)));
    if (!range) return false;
  }
  if (!range || range->total != total_) return false;
  const ByteSpan span{range->first, range->last + 1};
  auto it = std::ranges::find(asked_, span);
  if (it == asked_.end()) return false;
  const auto index = static_cast<std::size_t>(it - asked_.begin());
  if (arrived_[index]) return false;
  part_ = index;
  at_ = span.first;
  return true;
}

bool ByterangesReader::feed(std::string_view chunk) {
  if (state_ == State::broken) return false;
  std::string joined;
  if (!pending_.empty()) {
    joined = std::move(pending_) + std::string(chunk);
    pending_.clear();
    chunk = joined;
  }
  std::string_view in = chunk;
  auto keep = [&](std::size_t bound) {
    if (in.size() > bound) return fail();
    pending_ = std::string(in);
    return true;
  };
  while (!in.empty()) {
    switch (state_) {
      case State::preamble: {
        // nginx opens with a line break before the first delimiter; nothing else may come first.
        const std::string opening = in.starts_with("\r") ? "\r\n" + delimiter_ : delimiter_;
        switch (match(in, opening)) {
          case Match::no:
            return fail();
          case Match::more:
            return keep(opening.size());
          case Match::yes:
            in.remove_prefix(opening.size());
            state_ = State::after_delimiter;
        }
        break;
      }
      case State::after_delimiter: {
        if (auto close = match(in, "--"); close == Match::yes) {
          in.remove_prefix(2);
          state_ = State::epilogue;
          break;
        } else if (close == Match::more) {
          return keep(1);
        }
        std::size_t pad = 0;
        while (pad < in.size() && (in[pad] == ' ' || in[pad] == '\t')) ++pad;
        switch (match(in.substr(pad), "\r\n")) {
          case Match::no:
            return fail();
          case Match::more:
            return keep(64);
          case Match::yes:
            in.remove_prefix(pad + 2);
            state_ = State::headers;
        }
        break;
      }
      case State::headers: {
        if (match(in, "\r\n") == Match::yes) return fail();  // a part without headers names no range
        auto end = in.find("\r\n\r\n");
        if (end == std::string_view::npos) return keep(kMaxPartHeader);
        if (end + 4 > kMaxPartHeader || !start_part(in.substr(0, end + 2))) return fail();
        in.remove_prefix(end + 4);
        state_ = State::data;
        break;
      }
      case State::data: {
        const std::uint64_t left = asked_[part_].end - at_;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
        if (n > 0 && !sink_(at_, in.substr(0, n))) {
          sink_failed_ = true;
          return fail();
        }
        at_ += n;
        in.remove_prefix(n);
        if (at_ == asked_[part_].end) {
          arrived_[part_] = true;
          ++received_;
          state_ = State::after_data;
        }
        break;
      }
      case State::after_data: {
        const std::string next = "\r\n" + delimiter_;
        switch (match(in, next)) {
          case Match::no:
            return fail();
          case Match::more:
            return keep(next.size());
          case Match::yes:
            in.remove_prefix(next.size());
            state_ = State::after_delimiter;
        }
        break;
      }
      case State::epilogue:
        return true;  // what follows the closing delimiter means nothing
      case State::broken:
        return false;
    }
  }
  // A part of no bytes cannot be asked for, so an empty part never waits here.
  return true;
}

}  // namespace valdren::client
