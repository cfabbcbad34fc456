#include "client/checksum_list.h"

namespace valdren::client {

std::optional<std::string> checksum_list_url(std::string_view manifest_url) {
  std::string_view url = manifest_url.substr(0, manifest_url.find_first_of("?#"));
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  auto path = url.find('/', scheme + 3);
  if (path == std::string_view::npos) return std::nullopt;
  auto last = url.rfind('/');
  return std::string(url.substr(0, last + 1)) + "checksum.json";
}

}  // namespace valdren::client
