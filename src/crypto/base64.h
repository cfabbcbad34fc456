#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding), as minisign writes keys and signatures.
#include <optional>
#include <string>
#include <string_view>

namespace valdren::crypto {

std::string base64_encode(std::string_view bytes);

// Nullopt for anything but well-formed padded base64: a stray character, a wrong length or padding
// anywhere but the end. No white space is skipped.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace valdren::crypto
