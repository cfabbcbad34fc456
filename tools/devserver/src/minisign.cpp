/*
 * Makes, reads, writes and uses an Ed25519 signing key in minisign's text formats. A key comes
 * from generate_signing_key or from parse_secret_key_file, which checks it before handing it out;
 * the other public functions take that key and build text from it. Secret keys, public keys and
 * signatures share one pattern: packed bytes that start with a two-letter algorithm tag and carry
 * the key id, put in base64 under an untrusted comment line. Nothing is kept between calls and no
 * file is touched here; callers do the reading and writing.
 */
#include "minisign.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace devserver {
namespace {

constexpr std::string_view comment_prefix = "untrusted comment: ";
// Layout of the decoded key line: three 2-byte tags, 32 + 8 + 8 bytes of password hashing
// parameters (54 so far), 8 bytes of key id (62), 64 bytes of seed and public key (126), 32 bytes
// of checksum (158).
constexpr std::size_t secret_key_size = 158;
constexpr std::size_t key_id_offset = 54;
constexpr std::size_t secret_offset = 62;
constexpr std::size_t checksum_offset = 126;

std::string key_checksum(std::string_view algorithm, const SigningKey& key) {
  std::string input(algorithm);
  input += as_chars(key.key_id);
  input += as_chars(key.seed);
  input += as_chars(key.public_key);
  return blake2b(input, 32);
}

// Splits "line1\nline2\n..." into lines, dropping a CR before each LF.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, which must outlive them. A final LF adds no empty line: "a\nb\n"
  // gives two lines, and so does "a\nb".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

SigningKey generate_signing_key() {
  SigningKey key;
  std::string id = random_bytes(key.key_id.size());
  std::string seed = random_bytes(key.seed.size());
  std::memcpy(key.key_id.data(), id.data(), id.size());
  std::memcpy(key.seed.data(), seed.data(), seed.size());
  auto public_key = ed25519_public_key(key.seed);
  // The return type has no room for an error, so a failure is thrown; main reports it.
  if (!public_key) throw std::runtime_error(public_key.error());
  key.public_key = *public_key;
  return key;
}

std::expected<SigningKey, std::string> parse_secret_key_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with(comment_prefix))
    return std::unexpected(
        "not a minisign secret key file (expected an untrusted comment line "
        "and a key line)");
  auto raw = base64_decode(lines[1]);
  if (!raw) return std::unexpected("the key line is not valid base64: " + raw.error());
  // The exact length is settled first: the fixed offsets used below would otherwise reach past the
  // end of a short key.
  if (raw->size() != secret_key_size)
    return std::unexpected("the key line has " + std::to_string(raw->size()) + " bytes instead of " +
                           std::to_string(secret_key_size));
  std::string_view bytes = *raw;
  if (bytes.substr(0, 2) != "Ed") return std::unexpected("not an Ed25519 minisign key");
  if (bytes.substr(2, 2) != std::string_view("\0\0", 2))
    return std::unexpected(
        "the key is protected by a password; make an unencrypted one with "
        "`minisign -G -W` or let the devserver make one");
  if (bytes.substr(4, 2) != "B2") return std::unexpected("unknown key checksum algorithm");

  SigningKey key;
  std::memcpy(key.key_id.data(), bytes.data() + key_id_offset, key.key_id.size());
  std::memcpy(key.seed.data(), bytes.data() + secret_offset, key.seed.size());
  std::memcpy(key.public_key.data(), bytes.data() + secret_offset + 32, key.public_key.size());
  // `minisign -G -W` leaves the checksum of an unencrypted key zero; the check of the public
  // half below still catches a damaged key.
  std::string_view checksum = bytes.substr(checksum_offset, 32);
  bool no_checksum = std::ranges::all_of(checksum, [](char c) { return c == '\0'; });
  if (!no_checksum && key_checksum(bytes.substr(0, 2), key) != checksum)
    return std::unexpected("the key's checksum does not match (damaged key file)");
  auto derived = ed25519_public_key(key.seed);
  if (!derived) return std::unexpected(derived.error());
  if (*derived != key.public_key)
    return std::unexpected("the key's public half does not belong to its secret half");
  return key;
}

std::string secret_key_file_text(const SigningKey& key) {
  std::string raw = "Ed";
  raw += std::string_view("\0\0", 2);  // no password
  raw += "B2";
  raw += std::string(32 + 8 + 8, '\0');  // salt and limits of the unused password hashing
  raw += as_chars(key.key_id);
  raw += as_chars(key.seed);
  raw += as_chars(key.public_key);
  raw += key_checksum("Ed", key);
  return std::string(comment_prefix) + "minisign secret key (unencrypted)\n" + base64_encode(raw) + "\n";
}

std::string key_id_text(const SigningKey& key) {
  // minisign prints the id as a little-endian 64-bit number.
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // Walks from the last byte to the first: an id stored as 01 02 03 04 05 06 07 08 comes out as
  // 0807060504030201.
  for (auto it = key.key_id.rbegin(); it != key.key_id.rend(); ++it) {
    out.push_back(digits[*it >> 4]);
    out.push_back(digits[*it & 15]);
  }
  return out;
}

std::string public_key_line(const SigningKey& key) {
  std::string raw = "Ed";
  raw += as_chars(key.key_id);
  raw += as_chars(key.public_key);
  return base64_encode(raw);
}

std::string public_key_file_text(const SigningKey& key) {
  return std::string(comment_prefix) + "minisign public key " + key_id_text(key) + "\n" +
         public_key_line(key) + "\n";
}

std::expected<std::string, std::string> sign_prehashed(const SigningKey& key, std::string_view data,
                                                       std::string_view trusted_comment) {
  // A line break in the comment would add a line to the four-line file and move the global
  // signature from its place.
  if (std::ranges::any_of(trusted_comment, [](char c) { return c == '\n' || c == '\r'; }))
    return std::unexpected("the trusted comment must be a single line");
  auto prehash = blake2b_512(data);
  auto signature = ed25519_sign(key.seed, as_chars(prehash));
  if (!signature) return std::unexpected(signature.error());

  // The second signature covers the 64 bytes of the first plus the comment, so a verifier notices
  // when either of them is exchanged.
  std::string global_message(as_chars(*signature));
  global_message += trusted_comment;
  auto global = ed25519_sign(key.seed, global_message);
  if (!global) return std::unexpected(global.error());

  // Upper-case "ED" marks a signature over the hash; the key lines carry "Ed".
  std::string signature_line = "ED";
  signature_line += as_chars(key.key_id);
  signature_line += as_chars(*signature);
  return std::string(comment_prefix) + "signature from minisign secret key\n" +
         base64_encode(signature_line) + "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
         base64_encode(as_chars(*global)) + "\n";
}

}  // namespace devserver
