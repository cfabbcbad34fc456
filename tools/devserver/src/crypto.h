#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace devserver {

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// Lower-case hexadecimal SHA-256 of the data.
std::string sha256_hex(std::string_view data);

// BLAKE2b-512 through OpenSSL.
std::array<std::uint8_t, 64> blake2b_512(std::string_view data);

// Unkeyed BLAKE2b with any digest length from 1 to 64 bytes (blake2b.cpp). OpenSSL 3.0 only offers
// the 512-bit digest, and minisign's key checksum is the 256-bit one, which is not a truncation.
std::string blake2b(std::string_view data, std::size_t digest_length);

std::string base64_encode(std::string_view data);
// Strict: standard alphabet, padding required, no white space.
std::expected<std::string, std::string> base64_decode(std::string_view text);

std::string hex_lower(std::string_view bytes);

std::string random_bytes(std::size_t count);

std::expected<Ed25519PublicKey, std::string> ed25519_public_key(const Ed25519Seed& seed);
std::expected<Ed25519Signature, std::string> ed25519_sign(const Ed25519Seed& seed, std::string_view message);

template <std::size_t N>
std::string_view as_chars(const std::array<std::uint8_t, N>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

}  // namespace devserver
