// `valdren-publish launcher`: the feed and signature it writes are what the launcher's update check
// reads and verifies, and a key that does not match the launcher's is refused before anything is written.
#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "crypto/minisign.h"
#include "fixtures/updater/signing.h"
#include "updater/feed.h"
#include "launcher_feed.h"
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

    auto release = updater::parse_feed(read_file(dir / "site" / "update" / "windows" / "latest.json"));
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
    EXPECT_EQ(
        crypto::base64_encode(read_file(dir / "site" / "update" / "windows" / "valdren-launcher-1.2.0.minisig")),
        entry->signature);
    EXPECT_EQ(files_below(dir / "site" / "update"),
              (std::vector<std::string>{"windows/latest.json", "windows/valdren-launcher-1.2.0.minisig"}));
    // The installer first and the feed last in the order printed.
    const std::string order = run.output.substr(run.output.find("upload in this order"));
    EXPECT_NE(order.find("1. " + kUrl + "\n"), std::string::npos) << order;
    EXPECT_NE(order.find("2. update/windows/valdren-launcher-1.2.0.minisig\n"), std::string::npos) << order;
    EXPECT_NE(order.find("3. update/windows/latest.json\n"), std::string::npos) << order;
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
  auto release = updater::parse_feed(read_file(dir / "site" / "update" / "windows" / "latest.json"));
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

// A Debian package made by dpkg-deb, as scripts/package-deb makes the launcher's.
std::string debian_package(const fs::path& dir, const std::string& package, const std::string& version,
                           const std::string& arch) {
  TempDir stage;
  fs::create_directories(stage / "DEBIAN");
  fs::create_directories(stage / "usr" / "bin");
  write_file(stage / "usr" / "bin" / "valdren-launcher", "#!/bin/sh\n");
  write_file(stage / "DEBIAN" / "control", "Package: " + package + "\nVersion: " + version + "\nArchitecture: " +
                                               arch + "\nMaintainer: Valdren <launcher@valdren.example>\n" +
                                               "Description: the launcher\n");
  const fs::path deb = dir / (package + "_" + version + "_" + arch + ".deb");
  auto built = run_program({"dpkg-deb", "--root-owner-group", "--build", stage.path().string(), deb.string()});
  if (built.exit_code != 0) throw std::runtime_error("dpkg-deb --build: " + built.output);
  return read_file(deb);
}

TEST_F(PublishLauncher, TheLinuxFeedNamesTheDebianPackageAtItsVersion) {
  const std::string deb_url = "https://cdn.valdren.example/launcher/valdren-launcher_1.2.0_amd64.deb";
  const std::string deb = debian_package(dir.path(), "valdren-launcher", "1.2.0", "amd64");
  const std::string sec = (dir / "key" / "key.sec").string();
  auto publish_for = [&](const std::string& target, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"launcher", "--target", target, "--installer", (dir / "launcher.deb").string(),
                                     "--version", "1.2.0", "--url", deb_url, "--site", (dir / "site").string(),
                                     "--secret-key", sec, "--public-key", key.pubkey(), "--notes", "Javitasok"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_publish(args);
  };

  // Refused, and nothing written: packages that are not this release of the launcher, a Windows
  // installer in the Linux feed, the Debian package in the Windows one.
  struct Case {
    std::string what, file, target;
    std::vector<std::string> extra;
    std::string says;
  } refused[] = {
      {"another version", debian_package(dir.path(), "valdren-launcher", "1.1.0", "amd64"), "linux", {},
       "the package's control field Version is \"1.1.0\", not \"1.2.0\""},
      {"another package", debian_package(dir.path(), "valdren-tools", "1.2.0", "amd64"), "linux", {},
       "the package's control field Package is \"valdren-tools\", not \"valdren-launcher\""},
      {"another architecture", debian_package(dir.path(), "valdren-launcher", "1.2.0", "arm64"), "linux", {},
       "the package's control field Architecture is \"arm64\", not \"amd64\""},
      {"the Windows installer", kInstaller, "linux", {}, "is not a Debian package (.deb)"},
      {"a damaged package", deb.substr(0, 200), "linux", {}, "cannot read the package's control fields"},
      {"Authenticode asked of it", deb, "linux", {"--require-authenticode"}, "is for the Windows installer"},
      {"the package as a Windows installer", deb, "windows", {}, "invalid updater binary format"},
      {"a target of no launcher", deb, "darwin", {}, "none of windows, linux"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    write_file(dir / "launcher.deb", c.file);
    auto run = publish_for(c.target, c.extra);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    EXPECT_EQ(files_below(dir / "site"), std::vector<std::string>{});
  }

  // The good package: its feed beside the Windows one, which stays as it was.
  ASSERT_EQ(publish({"--secret-key", sec, "--notes", "x", "--public-key", key.pubkey()}).exit_code, 0);
  const std::string windows_feed = read_file(dir / "site" / "update" / "windows" / "latest.json");
  write_file(dir / "launcher.deb", deb);
  auto run = publish_for("linux");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(read_file(dir / "site" / "update" / "windows" / "latest.json"), windows_feed);
  auto release = updater::parse_feed(read_file(dir / "site" / "update" / "linux" / "latest.json"));
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version.to_string(), "1.2.0");
  EXPECT_EQ(release->notes, "Javitasok");
  for (std::string kind : {"deb", "unknown"}) {
    auto entry = updater::choose_platform(*release, updater::Identity{"linux", "x86_64", kind});
    ASSERT_TRUE(entry) << kind << ": " << entry.error();
    EXPECT_EQ(entry->url, deb_url);
    auto signature = crypto::decode_signature(entry->signature);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(crypto::verify(*crypto::decode_public_key(key.pubkey()), *signature, deb));
    EXPECT_EQ(signature->trusted_comment, "version:1.2.0");
  }
  EXPECT_FALSE(updater::choose_platform(*release, updater::Identity{})) << "an entry for Windows launchers";
  const std::string order = run.output.substr(run.output.find("upload in this order"));
  EXPECT_NE(order.find("1. " + deb_url + "\n"), std::string::npos) << order;
  EXPECT_NE(order.find("2. update/linux/valdren-launcher-1.2.0.minisig\n"), std::string::npos) << order;
  EXPECT_NE(order.find("3. update/linux/latest.json\n"), std::string::npos) << order;
}

// A small but complete 64-bit PE file (one section, no imports), enough for osslsigncode to sign.
std::string tiny_pe() {
  std::string pe(0x400, '\0');
  auto put = [&](std::size_t at, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) pe[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
  };
  pe[0] = 'M', pe[1] = 'Z';
  put(0x3c, 0x40, 4);
  pe.replace(0x40, 4, std::string("PE\0\0", 4));
  put(0x44, 0x8664, 2);  // x64
  put(0x46, 1, 2);       // one section
  put(0x54, 240, 2);     // optional header size
  put(0x56, 0x22, 2);    // executable, large-address aware
  const std::size_t opt = 0x58;
  put(opt, 0x20b, 2);  // PE32+
  put(opt + 16, 0x1000, 4);  // entry point
  put(opt + 20, 0x1000, 4);  // code base
  put(opt + 28, 0x1, 4);     // image base 0x140000000
  put(opt + 32, 0x1000, 4);  // section alignment
  put(opt + 36, 0x200, 4);   // file alignment
  put(opt + 40, 6, 2);       // OS version
  put(opt + 48, 6, 2);       // subsystem version
  put(opt + 56, 0x2000, 4);  // image size
  put(opt + 60, 0x200, 4);   // headers size
  put(opt + 68, 3, 2);       // console
  put(opt + 72, 0x100000, 4);
  put(opt + 80, 0x1000, 4);
  put(opt + 88, 0x100000, 4);
  put(opt + 96, 0x1000, 4);
  put(opt + 108, 16, 4);  // data directories
  const std::size_t section = opt + 240;
  pe.replace(section, 5, ".text");
  put(section + 8, 0x200, 4);    // virtual size
  put(section + 12, 0x1000, 4);  // virtual address
  put(section + 16, 0x200, 4);   // raw size
  put(section + 20, 0x200, 4);   // raw offset
  put(section + 36, 0x60000020, 4);
  pe[0x200] = '\xc3';  // ret
  return pe;
}

bool publish_check(std::string_view pe) { return publish::check_authenticode_present(pe).has_value(); }

bool have_osslsigncode() { return run_program({"osslsigncode", "--version"}).exit_code == 0; }

// Signs `in` into `out` with a throwaway self-signed code-signing certificate.
void authenticode_sign(const fs::path& work, const fs::path& in, const fs::path& out) {
  write_file(work / "pass", "throwaway");
  auto made = run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                           "/CN=valdren-publish test", "-addext", "extendedKeyUsage=codeSigning", "-keyout",
                           (work / "key.pem").string(), "-out", (work / "cert.pem").string()});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  auto pfx = run_program({"openssl", "pkcs12", "-export", "-inkey", (work / "key.pem").string(), "-in",
                          (work / "cert.pem").string(), "-out", (work / "sign.pfx").string(), "-passout",
                          "file:" + (work / "pass").string()});
  ASSERT_EQ(pfx.exit_code, 0) << pfx.output;
  auto sign = run_program({"osslsigncode", "sign", "-pkcs12", (work / "sign.pfx").string(), "-readpass",
                           (work / "pass").string(), "-h", "sha256", "-in", in.string(), "-out", out.string()});
  ASSERT_EQ(sign.exit_code, 0) << sign.output;
}

TEST_F(PublishLauncher, RequireAuthenticodeRefusesAnUnsignedInstaller) {
  const std::vector<std::string> extra = {"--secret-key", (dir / "key" / "key.sec").string(), "--notes", "x",
                                          "--require-authenticode"};
  for (const auto& [what, installer] : std::vector<std::pair<std::string, std::string>>{
           {"an unsigned PE file", tiny_pe()}, {"no PE header behind MZ", kInstaller}}) {
    SCOPED_TRACE(what);
    write_file(dir / "setup.exe", installer);
    auto run = publish(extra);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find("is not Authenticode-signed"), std::string::npos) << run.output;
    EXPECT_EQ(files_below(dir / "site"), std::vector<std::string>{});
  }
  // Without the flag the same installer is published as before.
  write_file(dir / "setup.exe", tiny_pe());
  auto run = publish({"--secret-key", (dir / "key" / "key.sec").string(), "--notes", "x"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

TEST_F(PublishLauncher, RequireAuthenticodeTakesASignedInstallerAndSignsItsSignedBytes) {
  if (!have_osslsigncode()) GTEST_SKIP() << "osslsigncode is not installed (scripts/setup installs it)";
  write_file(dir / "unsigned.exe", tiny_pe());
  ASSERT_NO_FATAL_FAILURE(authenticode_sign(dir.path(), dir / "unsigned.exe", dir / "signed.exe"));
  const std::string signed_pe = read_file(dir / "signed.exe");
  write_file(dir / "setup.exe", signed_pe);
  ASSERT_TRUE(publish_check(signed_pe));
  auto run = publish({"--secret-key", (dir / "key" / "key.sec").string(), "--notes", "x", "--public-key",
                      key.pubkey(), "--require-authenticode"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  auto release = updater::parse_feed(read_file(dir / "site" / "update" / "windows" / "latest.json"));
  ASSERT_TRUE(release) << release.error();
  auto entry = updater::choose_platform(*release, updater::Identity{});
  ASSERT_TRUE(entry) << entry.error();
  auto signature = crypto::decode_signature(entry->signature);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(crypto::verify(*crypto::decode_public_key(key.pubkey()), *signature, signed_pe));
  EXPECT_FALSE(crypto::verify(*crypto::decode_public_key(key.pubkey()), *signature, tiny_pe()));

  // The signature cut off the end of the file, as an interrupted copy would.
  fs::remove_all(dir / "site");
  write_file(dir / "setup.exe", signed_pe.substr(0, signed_pe.size() - 16));
  run = publish({"--secret-key", (dir / "key" / "key.sec").string(), "--notes", "x", "--require-authenticode"});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("outside the file"), std::string::npos) << run.output;
  EXPECT_EQ(files_below(dir / "site"), std::vector<std::string>{});
}

// A real NSIS installer stating `product_version` (VIProductVersion) and, unless empty, the
// "ProductVersion" string, as installer/valdren-launcher.nsi does.
std::string nsis_installer(const fs::path& work, const std::string& fixed, const std::string& product_version) {
  write_file(work / "setup.nsi", "Name \"t\"\nOutFile \"" + (work / "built.exe").string() +
                                      "\"\nUnicode true\nRequestExecutionLevel user\nVIProductVersion \"" + fixed +
                                      "\"\nVIAddVersionKey \"FileVersion\" \"" + fixed + "\"\n" +
                                      (product_version.empty() ? ""
                                                               : "VIAddVersionKey \"ProductVersion\" \"" + product_version + "\"\n") +
                                      "Section\nSectionEnd\n");
  auto made = run_program({"makensis", "-V1", (work / "setup.nsi").string()});
  EXPECT_EQ(made.exit_code, 0) << made.output;
  return fs::exists(work / "built.exe") ? read_file(work / "built.exe") : "";
}

// An installer built for another version would be announced as this one and offered again and again.
TEST_F(PublishLauncher, TheInstallersVersionResourceMustBeTheVersionPublished) {
  if (run_program({"makensis", "-VERSION"}).exit_code != 0) GTEST_SKIP() << "makensis is not installed (scripts/setup installs it)";
  struct Case {
    std::string fixed, product, version;
    bool published;
  } cases[] = {
      {"1.0.0.0", "1.0.0", "1.2.0", false},
      {"1.2.0.0", "1.2.0", "1.2.0", true},
      {"1.2.0.0", "", "1.2.0", true},  // the fixed version alone
      {"1.0.0.0", "", "1.2.0", false},
      {"1.2.0.0", "1.2.0-rc.1", "1.2.0", false},  // the string decides
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixed + " " + c.product + " as " + c.version);
    TempDir work;
    const std::string installer = nsis_installer(work.path(), c.fixed, c.product);
    ASSERT_FALSE(installer.empty());
    auto stated = publish::pe_product_version(installer);
    ASSERT_TRUE(stated && *stated) << (stated ? "no version resource" : stated.error());
    EXPECT_EQ(**stated, c.product.empty() ? c.fixed : c.product);
    write_file(dir / "setup.exe", installer);
    fs::remove_all(dir / "site");
    auto run = run_publish({"launcher", "--installer", (dir / "setup.exe").string(), "--version", c.version, "--url",
                            kUrl, "--site", (dir / "site").string(), "--secret-key", (dir / "key" / "key.sec").string(),
                            "--public-key", key.pubkey(), "--notes", "x"});
    EXPECT_EQ(run.exit_code, c.published ? 0 : 1) << run.output;
    if (!c.published) {
      EXPECT_NE(run.output.find("says it is version " + **stated + " (its version resource), not " + c.version),
                std::string::npos)
          << run.output;
      EXPECT_EQ(files_below(dir / "site"), std::vector<std::string>{});
    }
    // Cut anywhere, it is read no further than it goes.
    for (std::size_t cut = 0; cut < installer.size(); cut += 97) (void)publish::pe_product_version(installer.substr(0, cut));
  }
  auto none = publish::pe_product_version(tiny_pe());
  EXPECT_TRUE(none && !*none) << "no version resource";
}

TEST(AuthenticodePresent, DamagedHeadersAreRefusedNotReadPast) {
  const std::string pe = tiny_pe();
  EXPECT_FALSE(publish_check(pe));
  auto with = [](std::string out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
    return out;
  };
  const std::size_t security = 0x58 + 112 + 4 * 8;
  // A table where a signature would be, filled with something else.
  std::string table = with(with(pe, security, 0x400), security + 4, 0x10);
  table += std::string("\x10\0\0\0\0\x02\x02\0", 8) + std::string(8, 's');
  EXPECT_TRUE(publish_check(table));
  for (const auto& [what, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"the PE header beyond the end", with(pe, 0x3c, 0xfffffff0u)},
           {"the table beyond the end", with(table, security, 0xfffffff8u)},
           {"the table longer than the file", with(table, security + 4, 0x7fffffff)},
           {"fewer data directories than the table's", with(table, 0x58 + 108, 4)},
           {"a certificate of another type", with(table, 0x406, 1)},
           {"a certificate longer than its table", with(table, 0x400, 0xff)},
           {"only the DOS header", pe.substr(0, 0x40)},
           {"nothing", std::string()}}) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(publish_check(bytes));
  }
}

}  // namespace
}  // namespace valdren::test
