// The update signature check: a valid key, message and signature are changed by the fuzzer's edits;
// whatever was changed, the check may only pass when what it signs and checks is still the original.
// One input mode also hands the raw bytes to the key and signature parsers.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/base64.h"
#include "crypto/minisign.h"
#include "fixtures/updater/legacy_signing.h"
#include "fuzz_support.h"
#include "minisign.h"

namespace {

using namespace valdren;

struct Original {
  std::string key_file, prehashed_file, legacy_file, message;
  crypto::MinisignPublicKey key;
  crypto::MinisignSignature prehashed, legacy;
};

[[noreturn]] void setup_failed(const char* what) {
  std::fprintf(stderr, "minisign target setup: %s\n", what);
  std::abort();
}

// Fixed seed and key id: Ed25519 signs deterministically, so every run and every crash reproduction
// sees the same originals.
Original make_original() {
  devserver::SigningKey key;
  for (std::size_t i = 0; i < key.seed.size(); ++i) key.seed[i] = static_cast<std::uint8_t>(0x41 + i);
  key.key_id = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
  auto pub = devserver::ed25519_public_key(key.seed);
  if (!pub) setup_failed("no public key");
  key.public_key = *pub;

  Original o;
  o.message = "Valdren Launcher_1.2.0_x64-setup.exe\n";
  o.message += std::string("\0\x01\xFF", 3);
  o.key_file = devserver::public_key_file_text(key);
  auto prehashed = devserver::sign_prehashed(key, o.message, "timestamp:1700000000\tfile:setup.exe");
  if (!prehashed) setup_failed("no prehashed signature");
  o.prehashed_file = *prehashed;
  o.legacy_file = test::sign_legacy(key, o.message, "timestamp:1700000000\tfile:setup.exe");

  auto k = crypto::decode_public_key(crypto::base64_encode(o.key_file));
  auto p = crypto::decode_signature(crypto::base64_encode(o.prehashed_file));
  auto l = crypto::decode_signature(crypto::base64_encode(o.legacy_file));
  if (!k || !p || !l) setup_failed("the originals do not decode");
  o.key = *k;
  o.prehashed = *p;
  o.legacy = *l;
  if (!crypto::verify(o.key, o.prehashed, o.message) || !crypto::verify(o.key, o.legacy, o.message))
    setup_failed("the originals do not verify");
  return o;
}

const Original& original() {
  static const Original o = make_original();
  return o;
}

// Three bytes an edit: kind and position high bits, position low bits, value.
void apply_edits(std::string& text, const std::uint8_t* edits, std::size_t size) {
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    unsigned kind = edits[i] & 3u;
    std::size_t pos = (static_cast<std::size_t>(edits[i] >> 2) << 8) | edits[i + 1];
    char value = static_cast<char>(edits[i + 2]);
    switch (kind) {
      case 0:
        if (!text.empty()) text[pos % text.size()] ^= value;
        break;
      case 1:
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(pos % (text.size() + 1)), value);
        break;
      case 2:
        if (!text.empty()) text.erase(pos % text.size(), 1);
        break;
      default:
        text.resize(pos % (text.size() + 1));
        break;
    }
  }
}

bool same_key(const crypto::MinisignPublicKey& a, const crypto::MinisignPublicKey& b) {
  return a.key_id == b.key_id && a.key == b.key;
}

bool same_signature(const crypto::MinisignSignature& a, const crypto::MinisignSignature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

enum Mode : std::uint8_t { key_text, prehashed_text, legacy_text, message, modes };

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)original();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Original& o = original();
  const std::uint8_t selector = data[0];
  ++data;
  --size;

  // The parsers on bytes nobody signed: refused or read, never a crash; and a key or signature read
  // from them still has to meet the originals to pass.
  if (selector == 0xFF) {
    std::string_view raw = fuzz::as_text(data, size);
    for (const std::string& text : {std::string(raw), crypto::base64_encode(raw)}) {
      auto key = crypto::decode_public_key(text);
      auto signature = crypto::decode_signature(text);
      if (key && crypto::verify(*key, o.prehashed, o.message)) FUZZ_CHECK(same_key(*key, o.key));
      if (signature && crypto::verify(o.key, *signature, o.message))
        FUZZ_CHECK(same_signature(*signature, o.prehashed) || same_signature(*signature, o.legacy));
    }
    return 0;
  }

  const Mode mode = static_cast<Mode>(selector % modes);
  // The feed carries base64 of the file texts: edits go to the text inside or to that base64.
  const bool outer = (selector / modes) % 2 == 1;
  const bool legacy = mode == legacy_text || (mode == message && (selector / (2 * modes)) % 2 == 1);

  std::string key_file = o.key_file;
  std::string signature_file = legacy ? o.legacy_file : o.prehashed_file;
  std::string signed_message = o.message;
  std::string* target = mode == key_text ? &key_file : mode == message ? &signed_message : &signature_file;

  std::string key_b64 = crypto::base64_encode(key_file);
  std::string signature_b64 = crypto::base64_encode(signature_file);
  if (mode == message) {
    apply_edits(signed_message, data, size);
  } else if (outer) {
    apply_edits(mode == key_text ? key_b64 : signature_b64, data, size);
  } else {
    apply_edits(*target, data, size);
    key_b64 = crypto::base64_encode(key_file);
    signature_b64 = crypto::base64_encode(signature_file);
  }

  auto key = crypto::decode_public_key(key_b64);
  auto signature = crypto::decode_signature(signature_b64);
  if (!key || !signature) return 0;
  if (!crypto::verify(*key, *signature, signed_message)) return 0;
  // It passed: then nothing it depends on may have changed. The untrusted comment and the spelling
  // of the same bytes may differ; those are not signed.
  FUZZ_CHECK(same_key(*key, o.key));
  FUZZ_CHECK(same_signature(*signature, legacy ? o.legacy : o.prehashed));
  FUZZ_CHECK(signed_message == o.message);
  return 0;
}
