#pragma once
// BLAKE2b with a 64-byte digest (no key), as minisign's prehashed signatures use it.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace valdren::crypto {

using Blake2b512Digest = std::array<std::uint8_t, 64>;

// Nullopt only when the OpenSSL build lacks BLAKE2b.
std::optional<Blake2b512Digest> blake2b_512(std::string_view bytes);

}  // namespace valdren::crypto
