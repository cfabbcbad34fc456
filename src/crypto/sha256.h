#pragma once
// SHA-256 through OpenSSL (which uses the CPU's SHA instructions where present), and the digest
// comparison the client commands share.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace valdren::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A running digest: feed it parts in order, then take the result once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::string_view bytes);

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// The digest check of the install and the verification: same length and equal when ASCII letter
// case is ignored. Blanks, prefixes and other lengths never match.
bool digest_text_matches(std::string_view computed, std::string_view expected);

}  // namespace valdren::crypto
