// Our minisign files against Debian's minisign tool, in both directions.
#include "minisign.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace devserver {
namespace {

using test::read_file;
using test::run_command;
using test::TempDir;
using test::write_file;

// run_command starts programs with execv, which does not search PATH, so this has to be a full
// path.
const std::string minisign = "/usr/bin/minisign";

class MinisignTest : public ::testing::Test {
 protected:
  // GTEST_FAIL is fatal, and GoogleTest skips the test body after a fatal failure in SetUp. A
  // machine without the tool therefore shows failed tests, not skipped ones.
  void SetUp() override {
    if (!std::filesystem::exists(minisign)) GTEST_FAIL() << "needs Debian's minisign package";
  }
  TempDir dir;
};

// Lines count from 0 and each one ends at its '\n'; text after the last '\n' is dropped. With
// "a\nb\nc\n", 1 and "X" the result is "a\nX\nc\n".
std::string replace_line(const std::string& text, int line, const std::string& with) {
  std::vector<std::string> lines;
  std::string current;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // The index is not checked, so the text must have more than `line` newlines. The caller below
  // passes 2, the trusted comment in a signature file of four lines.
  lines[line] = with;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// We sign and the tool verifies, once with the key taken from a file and once with the bare key
// line on the command line, so both forms of our public key are covered.
TEST_F(MinisignTest, PrehashedSignatureVerifies) {
  SigningKey key = generate_signing_key();
  std::string data = "MZ installer bytes";
  // The tabs are part of the signed comment and have to come through unchanged, because the search
  // in the tool's output below looks for the whole string.
  std::string trusted = "timestamp:1700000000\tfile:setup.exe\tversion:1.2.3";
  auto signature = sign_prehashed(key, data, trusted);
  ASSERT_TRUE(signature) << signature.error();
  write_file(dir / "setup.exe", data);
  write_file(dir / "setup.exe.minisig", *signature);
  write_file(dir / "key.pub", public_key_file_text(key));

  auto by_file = run_command({minisign, "-V", "-p", (dir / "key.pub").string(), "-m",
                              (dir / "setup.exe").string(), "-x", (dir / "setup.exe.minisig").string()});
  EXPECT_EQ(by_file.exit_code, 0) << by_file.output;
  EXPECT_NE(by_file.output.find("Trusted comment: " + trusted), std::string::npos) << by_file.output;

  // "-H" accepts only prehashed signatures.
  auto by_line = run_command({minisign, "-V", "-H", "-P", public_key_line(key), "-m",
                              (dir / "setup.exe").string(), "-x", (dir / "setup.exe.minisig").string()});
  EXPECT_EQ(by_line.exit_code, 0) << by_line.output;
}

TEST_F(MinisignTest, MinisignRefusesWhatDoesNotMatch) {
  // Only the first key is written to key.pub. Both signatures cover the same data and the same
  // comment, so the key is the single difference between them.
  SigningKey key = generate_signing_key();
  SigningKey other = generate_signing_key();
  std::string data = "payload";
  auto good = sign_prehashed(key, data, "version:1.0.0");
  auto foreign = sign_prehashed(other, data, "version:1.0.0");
  ASSERT_TRUE(good && foreign);
  struct Case {
    const char* what;
    std::string data;
    std::string signature;
  };
  // Each row breaks one thing only. In the second row the signature over the data still fits, so
  // the refusal has to come from the second signature in the file, the one that covers the trusted
  // comment.
  const Case cases[] = {
      {"changed file", "payloaD", *good},
      {"changed trusted comment", data, replace_line(*good, 2, "trusted comment: version:9.9.9")},
      {"signed by another key", data, *foreign},
  };
  write_file(dir / "key.pub", public_key_file_text(key));
  for (const auto& c : cases) {
    // Every round overwrites the same two files. No "-x" is needed here, since minisign looks for
    // the signature at the file's name plus ".minisig".
    write_file(dir / "file", c.data);
    write_file(dir / "file.minisig", c.signature);
    auto result =
        run_command({minisign, "-V", "-p", (dir / "key.pub").string(), "-m", (dir / "file").string()});
    EXPECT_NE(result.exit_code, 0) << c.what << ": " << result.output;
  }
}

TEST_F(MinisignTest, KeyMadeByMinisignLoads) {
  // "-W" makes a key without a password. parse_secret_key_file refuses protected keys, and with
  // stdin on /dev/null nobody could type a password anyway.
  auto made =
      run_command({minisign, "-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  auto key = parse_secret_key_file(read_file(dir / "k.key"));
  ASSERT_TRUE(key) << key.error();
  std::string pub = read_file(dir / "k.pub");
  auto line_end = pub.find('\n');
  // The second line of the tool's file must equal the line we build from the secret key alone.
  // public_key_line has no line end of its own, so one is added.
  EXPECT_EQ(public_key_line(*key) + "\n", pub.substr(line_end + 1));
  // minisign prints the id without leading zeros; ours always has 16 digits, which keeps the
  // embedded form at 152 characters.
  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_TRUE(pub.starts_with(prefix));
  // Compared as base-16 numbers, "00AB" and "AB" are equal, so the padding makes no difference.
  EXPECT_EQ(std::stoull(pub.substr(prefix.size(), line_end - prefix.size()), nullptr, 16),
            std::stoull(key_id_text(*key), nullptr, 16));
}

// The opposite direction to KeyMadeByMinisignLoads: the tool has to sign with a key file that we
// wrote, and its signature has to verify against our public key file.
TEST_F(MinisignTest, OurKeyFileSignsWithMinisign) {
  SigningKey key = generate_signing_key();
  write_file(dir / "k.key", secret_key_file_text(key));
  write_file(dir / "k.pub", public_key_file_text(key));
  write_file(dir / "file", "some data");
  // "-S" puts the signature next to the data as file.minisig, which is where the "-V" run below
  // finds it.
  auto signed_ = run_command({minisign, "-S", "-s", (dir / "k.key").string(), "-m", (dir / "file").string(),
                              "-t", "made by minisign"});
  ASSERT_EQ(signed_.exit_code, 0) << signed_.output;
  auto verified =
      run_command({minisign, "-V", "-p", (dir / "k.pub").string(), "-m", (dir / "file").string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.output;

  // Reading our own file back must give the same seed and id, so writer and parser agree on the
  // layout.
  auto again = parse_secret_key_file(read_file(dir / "k.key"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->seed, key.seed);
  EXPECT_EQ(again->key_id, key.key_id);
}

// A plain TEST without the fixture, as nothing here runs the minisign tool.
TEST(MinisignKeyFile, PublicKeyHasTheEmbeddedForm) {
  SigningKey key = generate_signing_key();
  // The text is 39 characters of comment, 16 id digits, a line end, 56 characters of key and a
  // line end: 113 bytes. Base64 turns these into 38 groups of 4, which gives the 152.
  std::string text = public_key_file_text(key);
  // What the launcher embeds: the base64 of this whole text.
  EXPECT_EQ(base64_encode(text).size(), 152u);
  EXPECT_EQ(text, "untrusted comment: minisign public key " + key_id_text(key) + "\n" + public_key_line(key) +
                      "\n");
  auto raw = base64_decode(public_key_line(key));
  ASSERT_TRUE(raw);
  // 2 bytes of algorithm, 8 of key id and 32 of public key.
  ASSERT_EQ(raw->size(), 42u);
  EXPECT_EQ(raw->substr(0, 2), "Ed");
  EXPECT_EQ(raw->substr(2, 8), as_chars(key.key_id));
  EXPECT_EQ(raw->substr(10), as_chars(key.public_key));
}

// Starts from one good key file and damages it in one way per row. The 158 bytes hold the
// algorithm at 0, the password scheme at 2, the key id at 54, the secret and public halves from
// 62, and the checksum from 126 to the end.
TEST(MinisignKeyFile, BadKeyFilesAreRefusedWithAReason) {
  SigningKey key = generate_signing_key();
  std::string good = secret_key_file_text(key);
  std::string comment = good.substr(0, good.find('\n') + 1);
  // The comment keeps its line end, and the extra 1 removes the line end after the base64 text.
  std::string raw = *base64_decode(good.substr(comment.size(), good.size() - comment.size() - 1));
  auto file_of = [&](const std::string& bytes) { return comment + base64_encode(bytes) + "\n"; };
  // Overwrites as many bytes as it is given, so the length stays 158 and the length check cannot
  // hide the reason the row is after.
  auto with = [&](std::size_t offset, std::string_view bytes) {
    std::string changed = raw;
    changed.replace(offset, bytes.size(), bytes);
    return file_of(changed);
  };
  // Flips one bit. Offset 126 damages the checksum itself and offset 70 the secret half, which the
  // checksum covers.
  auto flipped = [&](std::size_t offset, bool zero_checksum) {
    std::string changed = raw;
    changed[offset] ^= 1;
    if (zero_checksum) changed.replace(126, 32, std::string(32, '\0'));
    return file_of(changed);
  };
  struct Case {
    const char* what;
    std::string text;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", "", "not a minisign secret key file"},
      {"comment only", comment, "not a minisign secret key file"},
      {"no comment", base64_encode(raw) + "\n", "not a minisign secret key file"},
      {"not base64", comment + "@@@@\n", "not valid base64"},
      {"short", comment + base64_encode(raw.substr(0, 100)) + "\n", "100 bytes instead of 158"},
      {"password protected", with(2, "Sc"), "protected by a password"},
      {"other algorithm", with(0, "XX"), "not an Ed25519"},
      {"damaged checksum", flipped(126, false), "checksum does not match"},
      {"damaged secret", flipped(70, false), "checksum does not match"},
      // minisign leaves the checksum of unencrypted keys zero; the key halves must still agree.
      {"damaged, no checksum", flipped(70, true), "does not belong"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_secret_key_file(c.text);
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_NE(parsed.error().find(c.reason), std::string::npos) << c.what << ": " << parsed.error();
  }
  // The undamaged key with a zeroed checksum loads, so the last row above is refused for its key
  // halves and not for the zeros.
  EXPECT_TRUE(parse_secret_key_file(file_of(raw.substr(0, 126) + std::string(32, '\0'))));
  // Windows line ends are fine.
  std::string crlf = comment.substr(0, comment.size() - 1) + "\r\n" + base64_encode(raw) + "\r\n";
  EXPECT_TRUE(parse_secret_key_file(crlf));
}

}  // namespace
}  // namespace devserver
