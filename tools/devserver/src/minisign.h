#pragma once

// minisign keys and signatures, in the file formats of the minisign tool, so that keys made with
// `minisign -G -W` load here and `minisign -V` accepts what is signed here.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "crypto.h"

namespace devserver {

struct SigningKey {
  std::array<std::uint8_t, 8> key_id{};
  Ed25519Seed seed{};
  Ed25519PublicKey public_key{};
};

SigningKey generate_signing_key();

// Reads an unencrypted minisign secret-key file. Password-protected keys are refused.
std::expected<SigningKey, std::string> parse_secret_key_file(std::string_view text);
std::string secret_key_file_text(const SigningKey& key);

// Text of the public-key file: an untrusted comment line and the base64 key line.
std::string public_key_file_text(const SigningKey& key);
// Just the base64 key line (what `minisign -P` takes).
std::string public_key_line(const SigningKey& key);
// The key id as minisign prints it (16 upper-case hex digits).
std::string key_id_text(const SigningKey& key);

// Signature file text for `data` in the prehashed "ED" form (Ed25519 over its BLAKE2b-512).
// The trusted comment must be one line.
std::expected<std::string, std::string> sign_prehashed(const SigningKey& key, std::string_view data,
                                                       std::string_view trusted_comment);

}  // namespace devserver
