#pragma once
// minisign keys and signatures as the update feed carries them: the base64 of the whole key or
// signature file text. Both the legacy form ("Ed", the file signed as is) and the prehashed form ("ED",
// its BLAKE2b-512 digest signed) are checked.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "crypto/ed25519.h"

namespace valdren::crypto {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  Ed25519PublicKey key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  MinisignKeyId key_id{};
  Ed25519Signature signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  Ed25519Signature global_signature{};
};

// The key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string key_id_text(const MinisignKeyId& id);

// From the base64 of a public-key file: an untrusted comment line, then the base64 of "Ed", the key
// id and the Ed25519 key.
std::expected<MinisignPublicKey, std::string> decode_public_key(std::string_view base64_file);

// From the base64 of a signature file: untrusted comment, signature line, "trusted comment: " line,
// global signature line.
std::expected<MinisignSignature, std::string> decode_signature(std::string_view base64_file);

// Succeeds only when the key ids match, the signature covers `data` and the global signature covers
// the signature and the trusted comment.
std::expected<void, std::string> verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                                        std::string_view data);

}  // namespace valdren::crypto
