/*
 * Checks the digest, base64 and signature helpers against fixed answers, against a second BLAKE2b
 * function and against input they must refuse. The tests share no state and can run in any order.
 * Helpers return raw bytes, which are turned into hex before they are compared with published
 * values.
 */
#include "crypto.h"

#include <gtest/gtest.h>

namespace devserver {
namespace {

// Reads two digits per byte. An odd last digit is dropped, so "9d6" gives the single byte 0x9d; a
// pair that starts with no hex digit makes std::stoi throw.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Blake2b, KnownDigests) {
  struct Case {
    std::string input;
    std::size_t length;
    const char* hex;
  };
  const Case cases[] = {
      {"", 64,
       "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a6"
       "85b1448b755d56f701afe9be2ce"},
      {"abc", 64,
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38"
       "aa8dbf1925ab92386edd4009923"},
      // The digest length is part of the parameters, so 256 is not a cut 512.
      {"", 32, "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
      {"abc", 32, "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
      {std::string(200, 'x'), 20, "8f88e9568f12a27d9099c015c2d8d8b395e0d415"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex_lower(blake2b(c.input, c.length)), c.hex)
        << c.input.size() << " bytes, digest " << c.length;
}

TEST(Blake2b, AgreesWithOpenSslAtBlockEdges) {
  std::string data;
  // i * 7 alone repeats every 256 bytes; adding i / 256 shifts each stretch, so byte 0 is 0 but
  // byte 256 is 1, and swapped or repeated blocks show.
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 7 + i / 256));
  // BLAKE2b takes 128-byte blocks, so these lengths lie just below, on and just above the first
  // two block ends.
  for (std::size_t length : {0, 1, 127, 128, 129, 255, 256, 257, 1000, 100000}) {
    std::string_view part(data.data(), length);
    EXPECT_EQ(blake2b(part, 64), as_chars(blake2b_512(part))) << length << " bytes";
  }
}

// A BLAKE2b digest has 1 to 64 bytes; these are the nearest lengths outside.
TEST(Blake2b, RefusesImpossibleLengths) {
  EXPECT_THROW(blake2b("x", 0), std::invalid_argument);
  EXPECT_THROW(blake2b("x", 65), std::invalid_argument);
}

TEST(Sha256, KnownDigest) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64, RoundTrips) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\x10", 3), "AP8Q"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded << ": " << decoded.error();
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64, RejectsMalformedText) {
  // Covers missing and excess padding, padding before or between data, whitespace and a character
  // outside the alphabet.
  for (std::string_view bad : {"Zg=", "Zg=a", "Z===", "=Zg=", "Zg==Zg==", "Zm9v\n", "Zm 9", "Zm9*"})
    EXPECT_FALSE(base64_decode(bad)) << '"' << bad << '"';
}

TEST(Ed25519, MatchesRfc8032FirstVector) {
  Ed25519Seed seed{};
  std::string raw = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // std::copy does not check the target's size; the 64 hex digits give exactly the 32 bytes of a
  // seed.
  std::copy(raw.begin(), raw.end(), seed.begin());
  auto public_key = ed25519_public_key(seed);
  ASSERT_TRUE(public_key);
  EXPECT_EQ(hex_lower(as_chars(*public_key)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signing uses no random input, so the whole signature can be compared.
  auto signature = ed25519_sign(seed, "");
  ASSERT_TRUE(signature);
  EXPECT_EQ(hex_lower(as_chars(*signature)),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
            "1cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

}  // namespace
}  // namespace devserver
