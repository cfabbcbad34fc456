#include "crypto/blake2b.h"

#include <openssl/evp.h>

namespace valdren::crypto {

std::optional<Blake2b512Digest> blake2b_512(std::string_view bytes) {
  Blake2b512Digest digest{};
  unsigned int size = 0;
  // OpenSSL's BLAKE2B-512 is the unkeyed variant with a 64-byte digest.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 ||
      size != digest.size())
    return std::nullopt;
  return digest;
}

}  // namespace valdren::crypto
