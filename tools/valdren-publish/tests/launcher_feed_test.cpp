// `valdren-publish launcher`: the feed and signature it writes are what the launcher's update check
// reads and verifies, and a key that does not match the launcher's is refused before anything is written.
#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "crypto/minisign.h"
#include "fixtures/updater/signing.h"
#include "host/updater/feed.h"
#include "publish_run.h"

namespace valdren::test {
namespace {

const std::string kInstaller = std::string("MZ\x90\0", 4) + std::string(4000, 'i');
const std::string kUrl = "https://cdn.valdren.example/launcher/Valdren-Launcher-1.2.0-setup.exe";

class PublishLauncher : public ::testing::Test {
 protected:
  PublishRun publish(std::vector<std::string> extra, const std::string& input = "") {
    std::vector<std::string> args = {"launcher",  "--installer", (dir / "setup.exe").string(),
                                     "--version", "1.2.0",       "--url",
                                     kUrl,        "--site",      (dir / "site").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_publish(args, input);
  }
  void SetUp() override { write_file(dir / "setup.exe", kInstaller); }

  TempDir dir;
  MinisignKey key{dir / "key"};
};

TEST_F(PublishLauncher, FeedAndSignatureAreWhatTheUpdateCheckTakes) {
  write_file(dir / "notes.txt", "Gyorsabb indítás és javított letöltés.\n");
  for (bool with_public_key : {true, false}) {
    SCOPED_TRACE(with_public_key ? "the launcher's key given" : "the key recreated from the secret key");
    std::vector<std::string> extra = {"--secret-key", (dir / "key" / "key.sec").string(), "--notes-file",
                                      (dir / "notes.txt").string(), "--date", "2026-12-19T10:00:00+01:00"};
    if (with_public_key) extra.insert(extra.end(), {"--public-key", key.pubkey()});
    auto run = publish(extra);
    ASSERT_EQ(run.exit_code, 0) << run.output;

    auto release = updater::parse_feed(read_file(dir / "site" / "update" / "latest.json"));
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->version.to_string(), "1.2.0");
    EXPECT_EQ(release->notes, "Gyorsabb indítás és javított letöltés.\n");
    EXPECT_EQ(release->date, "2026-12-19T10:00:00+01:00");
    auto entry = updater::choose_platform(*release, updater::Identity{});
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->url, kUrl);

    auto public_key = crypto::decode_public_key(key.pubkey());
    auto signature = crypto::decode_signature(entry->signature);
    ASSERT_TRUE(public_key && signature);
    EXPECT_TRUE(crypto::verify(*public_key, *signature, kInstaller));
    EXPECT_FALSE(crypto::verify(*public_key, *signature, kInstaller + "x"));
    EXPECT_EQ(signature->trusted_comment, "version:1.2.0");
    // The signature file beside the feed is the same signature, for `minisign -V`.
    EXPECT_EQ(crypto::base64_encode(read_file(dir / "site" / "update" / "valdren-launcher-1.2.0.minisig")),
              entry->signature);
    // The installer first and the feed last in the order printed.
    const std::string order = run.output.substr(run.output.find("upload in this order"));
    EXPECT_NE(order.find("1. " + kUrl + "\n"), std::string::npos) << order;
    EXPECT_NE(order.find("2. update/valdren-launcher-1.2.0.minisig\n"), std::string::npos) << order;
    EXPECT_NE(order.find("3. update/latest.json\n"), std::string::npos) << order;
  }
}

TEST_F(PublishLauncher, PasswordComesOnStandardInputNeverOnTheCommandLine) {
  // minisign asks for the password of an encrypted key itself and reads it from standard input.
  auto made = run_program(
      {"minisign", "-G", "-f", "-p", (dir / "enc.pub").string(), "-s", (dir / "enc.key").string()},
      "geheim\ngeheim\n");
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const std::string pubkey = crypto::base64_encode(read_file(dir / "enc.pub"));
  auto run = publish({"--secret-key", (dir / "enc.key").string(), "--notes", "x", "--public-key", pubkey},
                     "geheim\n");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  auto release = updater::parse_feed(read_file(dir / "site" / "update" / "latest.json"));
  ASSERT_TRUE(release) << release.error();
  auto entry = updater::choose_platform(*release, updater::Identity{});
  ASSERT_TRUE(entry);
  auto signature = crypto::decode_signature(entry->signature);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(crypto::verify(*crypto::decode_public_key(pubkey), *signature, kInstaller));
}

TEST_F(PublishLauncher, RefusesBeforeWritingAnything) {
  MinisignKey other(dir / "other");
  const std::string sec = (dir / "key" / "key.sec").string();
  struct Case {
    std::string what;
    std::vector<std::string> extra;
    std::string installer = kInstaller;
    std::string says;
  } cases[] = {
      {"another key than the launcher's", {"--secret-key", sec, "--notes", "x", "--public-key", other.pubkey()},
       kInstaller, "does not verify with the public key"},
      {"a public key that is none", {"--secret-key", sec, "--notes", "x", "--public-key", "bm9uZQ=="}, kInstaller,
       "the public key"},
      {"not an installer", {"--secret-key", sec, "--notes", "x"}, "#!/bin/sh\n", "would not start"},
      {"a missing secret key", {"--secret-key", (dir / "none.sec").string(), "--notes", "x"}, kInstaller,
       "minisign -S failed"},
      {"notes that are not UTF-8", {"--secret-key", sec, "--notes", "\xff"}, kInstaller, "not UTF-8"},
      {"a bad date", {"--secret-key", sec, "--notes", "x", "--date", "2026-13-01T00:00:00Z"}, kInstaller,
       "the month is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "setup.exe", c.installer);
    auto run = publish(c.extra);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    EXPECT_EQ(files_below(dir / "site"), std::vector<std::string>{});
  }
  write_file(dir / "setup.exe", kInstaller);
  for (const auto& [version, url] : std::vector<std::pair<std::string, std::string>>{
           {"1.2", kUrl}, {"1.2.0 beta", kUrl}, {"1.2.0", "http://cdn.valdren.example/setup.exe"}}) {
    auto run = run_publish({"launcher", "--installer", (dir / "setup.exe").string(), "--version", version,
                            "--url", url, "--site", (dir / "site").string(), "--secret-key", sec, "--notes", "x"});
    EXPECT_EQ(run.exit_code, 1) << version << " " << url << ": " << run.output;
    EXPECT_EQ(files_below(dir / "site"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace valdren::test
