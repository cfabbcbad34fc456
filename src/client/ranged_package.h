#pragma once
// Reading pieces of one package through byte ranges, every request after the first guarded by the
// first answer's validator, so that pieces of two packages behind one address are never put together.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/net_options.h"
#include "client/range_plan.h"

namespace valdren::client {

class RangedPackage {
 public:
  using Sink = std::function<bool(std::uint64_t offset, std::string_view bytes)>;

  RangedPackage(const std::string& url, const NetOptions& options) : url_(url), options_(options) {}

  // The package's size, known from the first answer on.
  std::uint64_t size() const { return size_; }

  // Fetches bytes [first, first + length), or the last `length` bytes when `first` is nullopt. False
  // when the server did not answer exactly that range of the same package, or the transfer broke.
  bool fetch(std::optional<std::uint64_t> first, std::uint64_t length, const Sink& sink);

  // The requests `pieces` take by the rules this server is asked by now (many ranges a request until it
  // answers one otherwise).
  std::vector<std::vector<ByteSpan>> plan(const std::vector<ByteSpan>& pieces) const;

  // Fetches every byte of `pieces`, in as few requests as the server allows: many ranges a request
  // while it answers them as multipart/byteranges. A server that answers one with the whole file or a
  // single part is noticed at the answer's head, that transfer is stopped, and the rest is asked one
  // range a request, from then on, pieces further apart joined until they fit in `max_requests`.
  // `planned` is told the bytes the requests carry before the first of them, and again when the plan
  // changes. False when a request failed or the transfer broke, or when the plan would take more than
  // `max_requests` requests or `max_bytes` bytes.
  bool fetch_pieces(const std::vector<ByteSpan>& pieces, std::size_t max_requests, std::uint64_t max_bytes,
                    const std::function<void(std::uint64_t)>& planned, const Sink& sink);

  // Whether the server is still asked for many ranges a request.
  bool many_ranges() const { return many_ranges_; }
  // Requests made so far, and the body bytes they brought (multipart framing included).
  std::size_t requests() const { return requests_; }
  std::uint64_t received() const { return received_; }

 private:
  enum class Many { done, refused, failed };
  Many fetch_many(const std::vector<ByteSpan>& spans, std::vector<bool>& arrived, const Sink& sink);

  const std::string& url_;
  const NetOptions& options_;
  std::uint64_t size_ = 0;
  std::string validator_;
  bool many_ranges_ = true;
  std::size_t requests_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace valdren::client
