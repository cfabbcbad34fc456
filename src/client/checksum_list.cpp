#include "client/checksum_list.h"

namespace valdren::client {

namespace {

constexpr std::size_t kMaxVersionName = 200;

bool plain_name_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::string percent_encode(std::string_view text, bool (*plain)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (plain(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> checksum_list_url(std::string_view manifest_url) {
  std::string_view url = manifest_url.substr(0, manifest_url.find_first_of("?#"));
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  auto path = url.find('/', scheme + 3);
  if (path == std::string_view::npos) return std::nullopt;
  auto last = url.rfind('/');
  return std::string(url.substr(0, last + 1)) + "checksum.json";
}

std::expected<std::string, std::string> version_file_name(std::string_view version) {
  if (version.empty()) return std::unexpected(std::string("The version is empty"));
  if (version == "." || version == "..") return std::unexpected("The version cannot name a file: " + std::string(version));
  std::string name = percent_encode(version, plain_name_byte);
  if (name.size() > kMaxVersionName)
    return std::unexpected("The version is too long to name a file (" + std::to_string(name.size()) + " bytes, at most " +
                           std::to_string(kMaxVersionName) + ")");
  return name;
}

std::optional<std::string> versioned_list_url(std::string_view list_url, std::string_view version) {
  auto name = version_file_name(version);
  if (!name) return std::nullopt;
  std::string_view url = list_url.substr(0, list_url.find_first_of("?#"));
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  auto last = url.rfind('/');
  if (last == std::string_view::npos || last < scheme + 3 || url.find('/', scheme + 3) == std::string_view::npos)
    return std::nullopt;
  std::string_view file = url.substr(last + 1);
  if (file.ends_with(".json")) file.remove_suffix(5);
  if (file.empty()) return std::nullopt;
  // In an address "%" starts an escape, so the name's own escapes are escaped once more.
  std::string in_url = percent_encode(*name, [](unsigned char c) { return c != '%'; });
  return std::string(url.substr(0, last + 1)) + std::string(file) + "/" + in_url + ".json";
}

}  // namespace valdren::client
