/*
 * Wraps OpenSSL for hashing, random bytes and Ed25519 signing, and adds Base64 and hex conversion.
 * Keys are rebuilt from their seed on each call, so no state is kept between calls. Digest and
 * random failures throw, while the Ed25519 functions and Base64 decoding return an error text that
 * the caller must check.
 */
#include "crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace devserver {
namespace {

// Lets unique_ptr release the OpenSSL object on every return path, including the early error
// returns.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Takes the oldest entry off OpenSSL's error queue for this thread, so call it right after the
// failure and once only.
std::string openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::string_view data) {
  // N must equal the digest size of `md`: OpenSSL writes the whole digest into `out` before the
  // length can be compared.
  std::array<std::uint8_t, N> out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1 || length != N)
    throw std::runtime_error(openssl_error("digest failed"));
  return out;
}

// Null on failure; both callers test for it.
PkeyPtr private_key(const Ed25519Seed& seed) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Covers '=' too, which is how padding in a wrong place gets rejected.
  return -1;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  return hex_lower(as_chars(digest<32>(EVP_sha256(), data)));
}

std::array<std::uint8_t, 64> blake2b_512(std::string_view data) {
  return digest<64>(EVP_blake2b512(), data);
}

std::string base64_encode(std::string_view data) {
  // Four characters for each started group of three bytes: 5 bytes give 8. OpenSSL also writes a
  // closing zero, which falls on the string's own terminator and is not counted in `written`.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("base64 text length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::size_t pad = 0;
    // Padding counts only in the last group, and 0 to 2 characters of it.
    if (i + 4 == text.size()) {
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      // Padding adds zero bits, so a group always fills 24 bits. "QQ==" becomes 0x410000, of which
      // only the top byte, "A", is kept.
      int v = j < 4 - pad ? base64_value(text[i + j]) : 0;
      if (v < 0) return std::unexpected("invalid base64 character");
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would give a table index below zero.
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error(openssl_error("random bytes"));
  return out;
}

std::expected<Ed25519PublicKey, std::string> ed25519_public_key(const Ed25519Seed& seed) {
  PkeyPtr key = private_key(seed);
  if (!key) return std::unexpected(openssl_error("Ed25519 key"));
  Ed25519PublicKey out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size())
    return std::unexpected(openssl_error("Ed25519 public key"));
  return out;
}

std::expected<Ed25519Signature, std::string> ed25519_sign(const Ed25519Seed& seed, std::string_view message) {
  PkeyPtr key = private_key(seed);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return std::unexpected(openssl_error("Ed25519 key"));
  Ed25519Signature out{};
  std::size_t length = out.size();
  // No digest is named because Ed25519 does its own hashing. It also takes the message in a single
  // call, not piece by piece.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      length != out.size())
    return std::unexpected(openssl_error("Ed25519 signing failed"));
  return out;
}

}  // namespace devserver
