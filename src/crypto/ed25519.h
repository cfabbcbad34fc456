#pragma once
// Ed25519 signature checks (RFC 8032, pure mode) through OpenSSL.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace valdren::crypto {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// False for a bad signature, a key that is not a curve point, or any library failure.
bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message, const Ed25519Signature& signature);

}  // namespace valdren::crypto
