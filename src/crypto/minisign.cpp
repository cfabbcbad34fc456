#include "crypto/minisign.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/base64.h"
#include "crypto/blake2b.h"

namespace valdren::crypto {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Lines of a key or signature file; "\r\n" endings and one final line break are accepted.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <std::size_t N>
std::array<std::uint8_t, N> take(std::string_view bytes, std::size_t offset) {
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), bytes.data() + offset, N);
  return out;
}

std::string_view bytes_of(const auto& array) {
  return {reinterpret_cast<const char*>(array.data()), array.size()};
}

}  // namespace

std::string key_id_text(const MinisignKeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 15];
  }
  return out;
}

std::expected<MinisignPublicKey, std::string> decode_public_key(std::string_view base64_file) {
  if (base64_file.empty()) return std::unexpected(std::string("no update public key is configured"));
  auto text = base64_decode(base64_file);
  if (!text) return std::unexpected(std::string("the update public key is not valid base64"));
  auto lines = file_lines(*text);
  if (lines.size() != 2)
    return std::unexpected(std::string("the update public key is not a minisign public-key file"));
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 42)
    return std::unexpected(std::string("the update public key's key line does not hold 42 bytes of base64"));
  if (raw->substr(0, 2) != "Ed")
    return std::unexpected(std::string("the update public key is not an Ed25519 minisign key"));
  MinisignPublicKey key;
  key.key_id = take<8>(*raw, 2);
  key.key = take<32>(*raw, 10);
  return key;
}

std::expected<MinisignSignature, std::string> decode_signature(std::string_view base64_file) {
  auto text = base64_decode(base64_file);
  if (!text) return std::unexpected(std::string("the update signature is not valid base64"));
  auto lines = file_lines(*text);
  if (lines.size() != 4)
    return std::unexpected(std::string("the update signature is not a minisign signature file"));
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 74)
    return std::unexpected(
        std::string("the update signature's signature line does not hold 74 bytes of base64"));
  MinisignSignature sig;
  std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  if (algorithm == "ED") {
    sig.prehashed = true;
  } else if (algorithm != "Ed") {
    return std::unexpected(std::string("the update signature uses an unknown algorithm"));
  }
  sig.key_id = take<8>(*raw, 2);
  sig.signature = take<64>(*raw, 10);
  if (!lines[2].starts_with(kTrustedPrefix))
    return std::unexpected(std::string("the update signature has no trusted comment line"));
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64)
    return std::unexpected(
        std::string("the update signature's global signature does not hold 64 bytes of base64"));
  sig.global_signature = take<64>(*global, 0);
  return sig;
}

std::expected<void, std::string> verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                                        std::string_view data) {
  if (key.key_id != signature.key_id)
    return std::unexpected("the update was signed with key " + key_id_text(signature.key_id) +
                           ", not with the update key " + key_id_text(key.key_id));
  bool file_ok;
  if (signature.prehashed) {
    auto digest = blake2b_512(data);
    if (!digest) return std::unexpected(std::string("BLAKE2b-512 is not available"));
    file_ok = ed25519_verify(key.key, bytes_of(*digest), signature.signature);
  } else {
    file_ok = ed25519_verify(key.key, data, signature.signature);
  }
  if (!file_ok)
    return std::unexpected(std::string("the update's signature does not match the downloaded file"));
  std::string signed_comment(bytes_of(signature.signature));
  signed_comment += signature.trusted_comment;
  if (!ed25519_verify(key.key, signed_comment, signature.global_signature))
    return std::unexpected(
        std::string("the update signature's trusted comment does not match its global signature"));
  return {};
}

}  // namespace valdren::crypto
