// Small updates and releases mid-upload against Debian's nginx: several ranges a request answered as
// multipart/byteranges and used, a location that ignores them noticed, and a player verifying by the
// list of its own version while the next release is being uploaded.
#include <gtest/gtest.h>

#include "support/temp_env.h"

#if defined(_WIN32)

namespace valdren::test {
TEST(NginxRanges, RunsWhereNginxRuns) { GTEST_SKIP() << "nginx runs beside the Linux build; the Windows suites use the loopback fixtures"; }
}  // namespace valdren::test

#else

#include "client/checksum_list.h"
#include "client/verify.h"
#include "command/dispatcher.h"
#include "fixtures/client/client_versions.h"
#include "fixtures/client/digests.h"
#include "fixtures/client/package_server.h"
#include "fixtures/client/release_calls.h"
#include "fixtures/nginx.h"

namespace valdren::test {
namespace {

using namespace std::chrono_literals;

// A location as a cache or server that answers only one range a request: nginx then sends the whole
// file for several.
const std::string kOneRangeLocation = "    location /one-range/ { max_ranges 1; }\n";

class NginxRangesTest : public IsolatedHome {
 protected:
  void SetUp() override {
    IsolatedHome::SetUp();
    fs::create_directories(nginx.site() / "one-range");
    fs::create_directories(nginx.site() / "data/checksum");
    ASSERT_NO_FATAL_FAILURE(run_games_without_wine(home_.path(), "#!/bin/sh\nexit 0\n"));
  }
  // The order the tool prints: package, the version's list, the current list, the manifest.
  void release(const Client& c, const std::string& version, const std::string& package) {
    nginx.publish(package, c.zip);
    nginx.publish(version_list_path(version), list_of(c));
    nginx.publish("/data/checksum.json", list_of(c));
    nginx.publish("/data/latest.json", manifest_json(version, nginx.url(package), sha256_hex(c.zip)));
  }
  Json install() { return install_from(nginx.url("/data/latest.json"), target); }
  Json verify() { return verify_by(nginx.url("/data/checksum.json"), target); }
  void expect_installed(const Client& c) {
    for (const auto& [name, content] : c.files) EXPECT_TRUE(read_file(target / name) == content) << name;
  }
  // The package's stored entries that differ from `old` by name or content, with their local headers.
  static std::uint64_t packed_change(const Client& old, const Client& next) {
    std::uint64_t bytes = 0;
    for (const auto& [name, content] : next.files) {
      auto was = old.files.find(name);
      if (was == old.files.end() || was->second != content) bytes += content.size() + 30 + name.size();
    }
    return bytes;
  }

  TempDir dir;
  Nginx nginx{dir / "nginx", kOneRangeLocation};
  fs::path target = dir / "Valdren";
};

// Scattered small changes: nginx answers several ranges a request, and the update costs about what
// changed; where it answers them whole, that is noticed at the head and single ranges follow.
TEST_F(NginxRangesTest, ScatteredSmallChangesCostWhatChanged) {
  const Client old = many_files(400, 3);
  const Client next = scattered_changes(old, 400, 5);
  const std::uint64_t packed = packed_change(old, next);
  for (const std::string& package : {std::string("/files/client.zip"), std::string("/one-range/client.zip")}) {
    SCOPED_TRACE(package);
    fs::remove_all(target);
    release(old, "1.0", package);
    ASSERT_EQ(install()["success"], true);
    const std::size_t before = nginx.log(package).size();
    release(next, "2.0", package);
    Json got = install();
    EXPECT_EQ(got["success"], true) << got.dump();
    expect_installed(next);
    EXPECT_EQ(verify()["all_ok"], true);

    auto logged = nginx.log(package);
    logged.erase(logged.begin(), logged.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_FALSE(logged.empty());
    std::size_t several = 0;
    std::uint64_t sent = 0;
    for (const auto& l : logged) {
      EXPECT_FALSE(l.range.empty()) << "the whole package was asked for";
      if (l.range.find(',') != std::string::npos) {
        ++several;
        EXPECT_EQ(l.status, package.starts_with("/files/") ? 206 : 200) << l.range.substr(0, 80);
      } else {
        EXPECT_EQ(l.status, 206) << l.range;
      }
      sent += l.sent;
    }
    if (package.starts_with("/files/")) {
      EXPECT_GE(several, 1u);
      EXPECT_LE(logged.size(), 4u) << "the directory, then a few requests of many ranges";
      // The directory's tail (64 KiB) and the parts' framing come on top of the changed entries.
      EXPECT_LT(sent, packed * 3 / 2 + 64 * 1024) << sent << " bytes for " << packed << " packed";
    } else {
      EXPECT_EQ(several, 1u) << "several ranges asked once, single ranges after that";
    }
  }
}

// While the next release is uploaded, the player of the current one verifies by its own version's list,
// and the updated player by the new version's, whatever the current list is at that moment.
TEST_F(NginxRangesTest, VerificationMidReleaseGoesByTheVersionsList) {
  const std::string v1 = "1.0", v2 = "2.0 b\xC3\xA9ta";  // nginx finds the escaped name on its disk
  const Client old = many_files(40, 4);
  Client next = old;
  next.files["resources/new.lua"] = "new";
  next = rebuilt(next);
  release(old, v1, "/files/client-1.zip");
  ASSERT_EQ(install()["success"], true);

  nginx.publish("/files/client-2.zip", next.zip);
  nginx.publish(version_list_path(v2), list_of(next));
  nginx.publish("/data/checksum.json", list_of(next));
  EXPECT_EQ(verify()["all_ok"], true) << "the current list is already the next version's";
  nginx.publish("/data/latest.json", manifest_json(v2, nginx.url("/files/client-2.zip"), sha256_hex(next.zip)));
  ASSERT_EQ(install()["version"], v2);
  nginx.publish("/data/checksum.json", list_of(old));  // say, the old list uploaded again by mistake
  EXPECT_EQ(verify()["all_ok"], true) << "updated, by the new version's list";
  bool asked_v2_list = false;
  for (const auto& l : nginx.log("/data/checksum/")) asked_v2_list |= l.uri.find("2.0%2520b") != std::string::npos && l.status == 200;
  EXPECT_TRUE(asked_v2_list);
}

}  // namespace
}  // namespace valdren::test

#endif
