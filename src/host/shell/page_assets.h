#pragma once
// The page's build output, linked into the executable as one ZIP archive and served from memory.
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

typedef struct zip zip_t;

namespace valdren::shell {

class PageAssets {
 public:
  // Reads the archive's table. The bytes are not copied: they must outlive this object (they are
  // the executable's own read-only data).
  static std::expected<PageAssets, std::string> open(std::span<const std::byte> archive);

  bool contains(std::string_view name) const { return index_.contains(std::string(name)); }
  std::size_t size() const { return index_.size(); }

  // The whole, uncompressed content of one asset.
  std::expected<std::string, std::string> read(std::string_view name) const;

  struct Served {
    std::string name;
    std::string_view content_type;
    std::string body;
  };
  // Answers a request path with the first asset the path rule finds.
  std::expected<Served, std::string> serve(std::string_view request_path) const;

 private:
  struct Closer {
    void operator()(zip_t* archive) const;
  };
  std::unique_ptr<zip_t, Closer> archive_;
  std::unique_ptr<std::mutex> mutex_;  // a libzip archive reads one entry at a time
  std::map<std::string, std::uint64_t, std::less<>> index_;
};

}  // namespace valdren::shell
