// minisign checks with keys and signatures made by the real `minisign` tool: both signature forms
// verify, and every kind of damage is refused before anything is written or started.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/base64.h"
#include "crypto/minisign.h"
#include "fixtures/updater/harness.h"
#include "fixtures/updater/signing.h"
#include "fixtures/updater/update_server.h"

namespace valdren::test {
namespace {

using crypto::base64_decode;
using crypto::base64_encode;

// Keys are made once per run: `minisign -G` is the slow part.
class Keys : public ::testing::Test {
 protected:
  // GoogleTest calls this once per suite, before the suite's first test. SignedUpdate inherits it,
  // so that suite gets keys of its own in the same static pointers. The folder comes first because
  // both keys are made inside it.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    signer_ = new MinisignKey(dir_->path() / "signer");
    stranger_ = new MinisignKey(dir_->path() / "stranger");
  }
  // The keys go before the folder that holds their files. The pointers are not reset, as the next
  // suite's set-up assigns them anew.
  static void TearDownTestSuite() {
    delete signer_;
    delete stranger_;
    delete dir_;
  }
  // Static, because GoogleTest builds a new fixture object for each test and the keys have to
  // outlive it.
  static inline TempDir* dir_ = nullptr;
  static inline MinisignKey* signer_ = nullptr;
  static inline MinisignKey* stranger_ = nullptr;
};

// Splits at line feeds and drops them: "a\nb\n" gives "a" and "b", with no empty line at the end,
// and empty text gives no lines. A last line without a line feed is kept; `end - start` is then a
// huge count, which substr limits to the rest of the text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Edits the decoded signature file and encodes it again, as a forger would.
std::string mutate(const std::string& feed_signature,
                   const std::function<void(std::vector<std::string>&)>& edit) {
  // The text must be valid base64, since the result is dereferenced unchecked. A signature file
  // has four lines, so edits use index 1 for the signature, 2 for the trusted comment and 3 for
  // the global signature.
  auto lines = lines_of(*base64_decode(feed_signature));
  edit(lines);
  return base64_encode(join_lines(lines));
}

// Edits the raw bytes behind one base64 line.
std::string edit_bytes(const std::string& line, const std::function<void(std::string&)>& edit) {
  std::string raw = *base64_decode(line);
  edit(raw);
  return base64_encode(raw);
}

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  // The lengths 0 to 4 and 9 cover each remainder modulo 3, and with it two, one and no padding
  // characters. The last string holds a zero byte, so its length is given.
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("foob"), std::string("\0\xff\x10 bytes", 9)}) {
    auto encoded = base64_encode(bytes);
    EXPECT_EQ(encoded.size() % 4, 0u);
    EXPECT_EQ(base64_decode(encoded), bytes) << encoded;
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  // "+" is 62 and "/" is 63 in the standard alphabet, so the four characters make the bits of FB
  // FF BF. The URL-friendly "-" and "_" are refused below, as are blanks, line feeds and missing
  // or surplus padding.
  EXPECT_EQ(base64_decode("+/+/"), std::string("\xfb\xff\xbf", 3));
  for (std::string bad : {"Zm8", "Zm8==", "Z=m8", "Zm=8", "====", "Zm9v\n", " Zm9v", "Zm9v YmFy", "Zm-_",
                          "Zg==Zg==", "Zm9vYmFy=", "Zm9*"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST_F(Keys, PublicKeysDecodeOnlyFromTheirFileForm) {
  auto key = crypto::decode_public_key(signer_->pubkey());
  ASSERT_TRUE(key) << key.error();
  // The form the build setting holds: the whole key file, comment line and key line. Its length varies
  // with the key id, which minisign prints without leading zeros.
  std::string file = *base64_decode(signer_->pubkey());
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2) << file;
  EXPECT_NE(file.find("\n" + signer_->key_line() + "\n"), std::string::npos) << file;
  // minisign prints the id as a plain hex number, without the leading zeros of our 16-digit form.
  std::string id = crypto::key_id_text(key->key_id);
  // "00000000000000AF" becomes "AF". For an id of zeros find_first_not_of returns npos, and the
  // minimum with size() - 1 leaves one "0" standing.
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  EXPECT_NE(file.find(id), std::string::npos) << "minisign names the key id in its comment: " << file;

  std::string key_line = signer_->key_line();
  // A key line decodes to 42 bytes: two for the algorithm, eight for the key id and 32 for the
  // key. That makes 56 base64 characters without padding, so dropping the first leaves 55, which
  // is no longer base64. Setting `b[1]` spoils the algorithm and keeps the length.
  struct Case {
    std::string name, value, error;
  } cases[] = {
      {"empty", "", "no update public key is configured"},
      {"not base64", "not a key!", "not valid base64"},
      // Which check refuses it depends on whether the random key's bytes happen to hold a line end.
      {"bare key line", key_line, "public"},
      {"one line", base64_encode("untrusted comment: x\n"), "not a minisign public-key file"},
      {"three lines", base64_encode("c\n" + key_line + "\nextra\n"), "not a minisign public-key file"},
      {"key line not base64", base64_encode("c\n" + key_line.substr(1) + "\n"), "42 bytes"},
      {"41 bytes", base64_encode("c\n" + edit_bytes(key_line, [](std::string& b) { b.pop_back(); }) + "\n"),
       "42 bytes"},
      {"other algorithm",
       base64_encode("c\n" + edit_bytes(key_line, [](std::string& b) { b[1] = 'X'; }) + "\n"),
       "not an Ed25519 minisign key"},
  };
  for (const auto& c : cases) {
    auto got = crypto::decode_public_key(c.value);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().find(c.error), std::string::npos) << c.name << ": " << got.error();
  }
  // Windows line ends in the key file are fine.
  auto crlf = crypto::decode_public_key(base64_encode("untrusted comment: x\r\n" + key_line + "\r\n"));
  ASSERT_TRUE(crlf) << crlf.error();
  EXPECT_EQ(crlf->key, key->key);
}

// The legacy form signs the file itself, the prehashed one its BLAKE2b hash. The same damage is
// tried on both, because the form decides what the signature is checked against.
TEST_F(Keys, BothSignatureFormsVerifyAndDamageIsRefused) {
  const std::string data = "MZ" + std::string(100000, 'x') + "installer";
  auto key = *crypto::decode_public_key(signer_->pubkey());
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string good = signer_->sign(data, "timestamp:1700000000\tfile:setup.exe", legacy);
    auto sig = crypto::decode_signature(good);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1700000000\tfile:setup.exe");
    EXPECT_TRUE(crypto::verify(key, *sig, data));

    const std::string stranger = stranger_->sign(data, "timestamp:1700000000", legacy);
    struct Case {
      std::string name, signature, data, error;
    } cases[] = {
        {"signed by another key", stranger, data, "not with the update key"},
        {"another key under this key's id",
         mutate(stranger,
                [&](auto& l) {
                  // Bytes 2 to 9 are the key id. Copying them from the good signature into the
                  // stranger's gets it past the id comparison, so that the signature check itself
                  // has to refuse it.
                  auto own = lines_of(*base64_decode(good))[1];
                  l[1] = edit_bytes(
                      l[1], [&](std::string& b) { b.replace(2, 8, base64_decode(own)->substr(2, 8)); });
                }),
         data, "does not match the downloaded file"},
        {"changed file", good, data.substr(0, data.size() - 1) + "X", "does not match the downloaded file"},
        {"longer file", good, data + "\n", "does not match the downloaded file"},
        {"changed trusted comment",
         mutate(good, [](auto& l) { l[2] = "trusted comment: timestamp:1\tversion:9.9.9"; }), data,
         "trusted comment does not match"},
        {"signature bytes changed",
         mutate(good, [](auto& l) { l[1] = edit_bytes(l[1], [](std::string& b) { b[40] ^= 1; }); }), data,
         "does not match the downloaded file"},
        {"global signature changed",
         mutate(good, [](auto& l) { l[3] = edit_bytes(l[3], [](std::string& b) { b[5] ^= 1; }); }), data,
         "trusted comment does not match"},
        {"algorithm swapped",
         mutate(good, [](auto& l) { l[1] = edit_bytes(l[1], [](std::string& b) { b[1] ^= 'd' ^ 'D'; }); }),
         data, "does not match the downloaded file"},
    };
    for (const auto& c : cases) {
      auto s = crypto::decode_signature(c.signature);
      // The damaged files still have to decode; this table is about verify, and malformed files
      // have a test of their own.
      ASSERT_TRUE(s) << c.name << ": " << s.error();
      auto ok = crypto::verify(key, *s, c.data);
      ASSERT_FALSE(ok) << c.name;
      EXPECT_NE(ok.error().find(c.error), std::string::npos) << c.name << ": " << ok.error();
    }
  }
}

// The sizes 73 and 75 enclose the required 74, and 63 falls one short of the global signature's
// 64. An empty signature is valid base64 for no bytes, so it is the line count that refuses it and
// not the decoder.
TEST_F(Keys, MalformedSignatureFilesAreRefused) {
  const std::string good = signer_->sign("MZ data", "timestamp:1");
  struct Case {
    std::string name, signature, error;
  } cases[] = {
      {"outer base64 broken", good.substr(1), "not valid base64"},
      {"plain text instead of base64", *base64_decode(good), "not valid base64"},
      {"signature line broken", mutate(good, [](auto& l) { l[1][7] = '*'; }), "74 bytes"},
      {"signature 73 bytes",
       mutate(good, [](auto& l) { l[1] = edit_bytes(l[1], [](std::string& b) { b.pop_back(); }); }),
       "74 bytes"},
      {"signature 75 bytes",
       mutate(good, [](auto& l) { l[1] = edit_bytes(l[1], [](std::string& b) { b += 'x'; }); }), "74 bytes"},
      {"global 63 bytes",
       mutate(good, [](auto& l) { l[3] = edit_bytes(l[3], [](std::string& b) { b.pop_back(); }); }),
       "64 bytes"},
      {"global not base64", mutate(good, [](auto& l) { l[3] = "####"; }), "64 bytes"},
      {"unknown algorithm",
       mutate(good, [](auto& l) { l[1] = edit_bytes(l[1], [](std::string& b) { b[0] = 'X'; }); }),
       "unknown algorithm"},
      {"no trusted comment prefix", mutate(good, [](auto& l) { l[2] = "comment: timestamp:1"; }),
       "trusted comment line"},
      {"three lines", mutate(good, [](auto& l) { l.pop_back(); }), "not a minisign signature file"},
      {"five lines", mutate(good, [](auto& l) { l.push_back("more"); }), "not a minisign signature file"},
      {"empty", "", "not a minisign signature file"},
  };
  for (const auto& c : cases) {
    auto s = crypto::decode_signature(c.signature);
    ASSERT_FALSE(s) << c.name;
    EXPECT_NE(s.error().find(c.error), std::string::npos) << c.name << ": " << s.error();
  }
}

// Through the page's operations: a signature that fails leaves nothing written and starts nothing.
class SignedUpdate : public Keys {
 protected:
  // Serves `installer` with `signature` in a 1.2.0 feed and runs check, then download_and_install.
  Answer install(const std::string& installer, const std::string& signature, UpdaterHarness& h) {
    // Installer and feed must be in place before the check, which reads the feed. A failed check
    // is handed back as it is. A null answer means that no update was offered and becomes an
    // error, since there would be no `rid` to read from it.
    server_.installer(installer);
    server_.feed(200, feed_document("1.2.0", server_.url("/files/installer"), signature).dump());
    auto update = h.call("plugin:updater|check");
    if (!update) return update;
    if (update->is_null()) return std::unexpected(std::string("no update offered"));
    // `rid` ties this call to the update found by the check, and channel 1 is the one the tests
    // read with `h.channel(1)`.
    return h.call("plugin:updater|download_and_install",
                  {{"rid", (*update)["rid"]}, {"onEvent", "__CHANNEL__:1"}});
  }

  UpdaterConfig config() const {
    UpdaterConfig c;
    c.endpoint = server_.endpoint();
    c.pubkey = signer_->pubkey();
    return c;
  }

  UpdateServer server_;
};

TEST_F(SignedUpdate, RefusedSignaturesNeverWriteOrStartTheInstaller) {
  UpdaterHarness probe(config());
  const std::string installer = stand_in_installer(probe.record());
  const std::string good = signer_->sign(installer, "timestamp:1\tfile:setup.exe\tversion:1.2.0");
  // In the last three rows the signature itself is good, but its trusted comment names another
  // version than the feed. This stops an older, properly signed installer from being offered under
  // a newer number. Build metadata counts too: 1.2.0+7 is not 1.2.0.
  struct Case {
    std::string name, installer, signature, error;
  } cases[] = {
      {"another key", installer, stranger_->sign(installer, "timestamp:1\tversion:1.2.0"),
       "not with the update key"},
      {"changed file", installer + "\n", good, "does not match the downloaded file"},
      {"changed trusted comment", installer,
       mutate(good, [](auto& l) { l[2] = "trusted comment: timestamp:1\tfile:setup.exe\tversion:1.3.0"; }),
       "trusted comment does not match"},
      {"broken base64", installer, good.substr(0, good.size() - 2) + "#=", "not valid base64"},
      {"wrong length", installer,
       mutate(good, [](auto& l) { l[1] = edit_bytes(l[1], [](std::string& b) { b.pop_back(); }); }),
       "74 bytes"},
      {"signed for another version", installer, signer_->sign(installer, "timestamp:1\tversion:1.1.0"),
       "signed for version 1.1.0, not for the announced 1.2.0"},
      {"signed for another build", installer, signer_->sign(installer, "version:1.2.0+7"),
       "signed for version 1.2.0+7"},
      {"legacy form, another version", installer, signer_->sign(installer, "version:v1.1.0", true),
       "signed for version v1.1.0"},
  };
  for (const auto& c : cases) {
    // A harness for each row keeps files, exits and messages of one row from showing up in the
    // next.
    UpdaterHarness h(config());
    auto answer = install(c.installer, c.signature, h);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_NE(answer.error().find(c.error), std::string::npos) << c.name << ": " << answer.error();
    EXPECT_TRUE(h.temp_entries().empty()) << c.name << ": something was written";
    EXPECT_TRUE(h.host().exits().empty()) << c.name;
    EXPECT_FALSE(installer_started(h.record())) << c.name;
    // The download itself completed before the check refused it.
    auto messages = h.channel(1);
    ASSERT_FALSE(messages.empty()) << c.name;
    EXPECT_EQ(messages.back(), Json({{"event", "Finished"}})) << c.name;
  }
}

TEST_F(SignedUpdate, AMatchingOrMissingVersionFieldIsAccepted) {
  // The version is looked up as a whole field between tabs, in any position, so "myversion:1.1.0"
  // does not count as one. Without such a field there is nothing to compare, and a good signature
  // is enough.
  struct Case {
    std::string name, comment;
    bool legacy;
  } cases[] = {
      {"same version", "timestamp:1\tfile:setup.exe\tversion:1.2.0", false},
      {"with a leading v", "version:v1.2.0\ttimestamp:1", false},
      {"no version field", "timestamp:1\tfile:setup.exe", false},
      {"a field only ending in version", "myversion:1.1.0", false},
      {"legacy form", "timestamp:1\tversion:1.2.0", true},
  };
  for (const auto& c : cases) {
    UpdaterHarness h(config());
    const std::string installer = stand_in_installer(h.record());
    auto answer = install(installer, signer_->sign(installer, c.comment, c.legacy), h);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    // The installer writes this record itself when it runs, so the test waits for it to appear.
    EXPECT_FALSE(wait_for_record(h.record()).empty()) << c.name << ": the installer did not run";
    EXPECT_EQ(h.host().exits(), std::vector<int>{0}) << c.name;
  }
}

TEST_F(SignedUpdate, AKeyMissingFromTheBuildFailsTheCheckWithoutAsking) {
  for (std::string pubkey : {std::string(), std::string("bm90IGEga2V5")}) {
    UpdaterConfig c = config();
    c.pubkey = pubkey;
    UpdaterHarness h(c);
    // A complete feed with a newer version is served, so the failure can only come from the key.
    server_.feed(200, feed_document("1.2.0", server_.url("/files/installer"), "c2ln").dump());
    auto answer = h.call("plugin:updater|check");
    ASSERT_FALSE(answer) << pubkey;
    EXPECT_NE(answer.error().find("update public key"), std::string::npos) << answer.error();
  }
  // Checked after the loop, so it covers both the empty and the unusable key.
  EXPECT_TRUE(server_.seen().empty()) << "the server was asked although no update could be trusted";
}

}  // namespace
}  // namespace valdren::test
