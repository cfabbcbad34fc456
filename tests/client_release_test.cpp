// A release uploaded file by file while players verify, update and repair: each player goes by the list
// of the version it has or is about to have, whatever the current list already (or still) says.
#include <gtest/gtest.h>

#include "client/checksum_list.h"
#include "client/install.h"
#include "client/verify.h"
#include "fixtures/client/client_versions.h"
#include "fixtures/client/digests.h"
#include "fixtures/client/package_server.h"
#include "fixtures/client/release_calls.h"
#include "command/dispatcher.h"
#include "support/temp_env.h"

namespace valdren::test {
namespace {

using namespace std::chrono_literals;

// The second version's text needs escaping in a file name: the tool's and the launcher's rule meet here.
const std::string kOld = "1.0", kNew = "2.0 b\xC3\xA9ta";

// A game that starts wherever the suite runs: the stand-in program on Windows, any bytes under the
// runner that takes Wine's place elsewhere.
std::string startable_game() {
#if defined(_WIN32)
  return read_file(VALDREN_STAND_IN_GAME);
#else
  return "#!/bin/sh\nexit 0\n";
#endif
}

class ReleaseTest : public IsolatedHome {
 protected:
  void SetUp() override {
    IsolatedHome::SetUp();
    ASSERT_NO_FATAL_FAILURE(run_games_without_wine(home_.path(), "#!/bin/sh\nexit 0\n"));
    old_ = next_version(make_client(), {{"Multi Theft Auto.exe", startable_game()}}, {});
    new_ = next_version(old_, {{"MTA/game_sa.dll", noise(200 * 1024, 31)}, {"extra/new.txt", "new"}},
                        {"readme.txt"});
  }

  static std::string package_path(const std::string& version) {
    return "/files/valdren-client-" + sha256_hex(version).substr(0, 12) + ".zip";
  }
  void put_package(const std::string& version, const Client& c) {
    Route r;
    r.body = c.zip;
    r.ranges = true;
    r.etag = "\"" + sha256_hex(c.zip).substr(0, 16) + "\"";
    server.put(package_path(version), r);
  }
  void put_manifest(const std::string& version, const Client& c) {
    server.put("/data/latest.json", manifest_json(version, server.url(package_path(version)), sha256_hex(c.zip)));
  }
  // The whole release in the order the tool prints: package, its list, the current list, the manifest.
  void publish(const std::string& version, const Client& c, bool versioned = true) {
    put_package(version, c);
    if (versioned) server.put(version_list_path(version), list_of(c));
    server.put("/data/checksum.json", list_of(c));
    put_manifest(version, c);
  }

  Json install() { return install_from(server.url("/data/latest.json"), target); }
  Json verify() { return verify_by(server.url("/data/checksum.json"), target); }
  // Whether every request for the package since `from` asked for a range: nothing fetched it whole.
  bool only_ranges(const std::string& version, std::size_t from = 0) {
    auto asked = server.ranges_asked(package_path(version));
    for (std::size_t i = from; i < asked.size(); ++i)
      if (asked[i].empty()) return false;
    return asked.size() > from;
  }
  static Json good() {
    return Json{{"all_ok", true}, {"mismatched", Json::array()}, {"missing", Json::array()}, {"ok", true}};
  }

  PackageServer server;
  TempDir dir;
  fs::path target = dir / "Valdren";
  Client old_, new_;
};

// Both orders the README allows for the current list and the manifest: at every step the player of
// the old version and, once it has updated, the player of the new one see an intact install.
TEST_F(ReleaseTest, EveryStepOfAnUploadKeepsBothVersionsIntact) {
  for (bool manifest_first : {false, true}) {
    SCOPED_TRACE(manifest_first ? "manifest before the current list" : "current list before the manifest");
    // A folder each: on Windows the game started by a verification may still hold its program.
    target = dir / (manifest_first ? "manifest-first" : "list-first");
    publish(kOld, old_);
    ASSERT_EQ(install()["success"], true);
    EXPECT_EQ(verify(), good());

    put_package(kNew, new_);
    EXPECT_EQ(verify(), good());
    server.put(version_list_path(kNew), list_of(new_));
    EXPECT_EQ(verify(), good());
    if (manifest_first) {
      put_manifest(kNew, new_);
      EXPECT_EQ(verify(), good()) << "not updated yet";
      // The update goes in place by the new version's list, though the current one is still the old.
      Json updated = install();
      EXPECT_EQ(updated["success"], true) << updated.dump();
      EXPECT_EQ(updated["version"], kNew);
      EXPECT_TRUE(only_ranges(kNew)) << "the whole package was fetched";
      EXPECT_EQ(verify(), good()) << "updated, the current list still the old version's";
      server.put("/data/checksum.json", list_of(new_));
    } else {
      server.put("/data/checksum.json", list_of(new_));
      EXPECT_EQ(verify(), good()) << "the current list is already the new version's";
      put_manifest(kNew, new_);
      Json updated = install();
      EXPECT_EQ(updated["success"], true) << updated.dump();
      EXPECT_TRUE(only_ranges(kNew)) << "the whole package was fetched";
    }
    EXPECT_EQ(verify(), good());
    for (const auto& [name, content] : new_.files) EXPECT_TRUE(read_file(target / name) == content) << name;
    EXPECT_FALSE(fs::exists(target / "readme.txt"));
  }
}

// A repair while the current list is not yet the installed version's mends only the damaged file.
TEST_F(ReleaseTest, RepairGoesByTheInstalledVersionsList) {
  publish(kOld, old_);
  ASSERT_EQ(install()["success"], true);
  publish(kNew, new_);
  ASSERT_EQ(install()["success"], true);
  server.put("/data/checksum.json", list_of(old_));  // the next upload has begun (or an old list came back)
  write_file(target / "MTA/core.dll", "damaged");
  Json damaged = verify();
  EXPECT_EQ(damaged["mismatched"], Json::array({"MTA/core.dll"})) << damaged.dump();

  const std::size_t before = server.ranges_asked(package_path(kNew)).size();
  Json repaired = install();
  EXPECT_EQ(repaired["success"], true) << repaired.dump();
  EXPECT_TRUE(only_ranges(kNew, before));

  EXPECT_LT(server.bytes_sent(package_path(kNew)), new_.zip.size() + new_.zip.size() / 2);
  EXPECT_EQ(verify(), good());
}

// A site without lists per version (published before they were kept), or a list per version that
// cannot be read: the current list counts, as it always did.
TEST_F(ReleaseTest, WithoutAUsableVersionListTheCurrentOneCounts) {
  struct Case {
    const char* what;
    std::optional<Route> version_list;
  };
  Route unreadable;
  unreadable.body = "<html>not a list</html>";
  Route refused;
  refused.status = 403;
  refused.body = list_of(make_client());
  const Case cases[] = {{"none", std::nullopt}, {"unreadable", unreadable}, {"refused", refused}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    target = dir / k.what;
    publish(kOld, old_, /*versioned=*/false);
    if (k.version_list) server.put(version_list_path(kOld), *k.version_list);
    ASSERT_EQ(install()["success"], true);
    EXPECT_EQ(verify(), good());
    // The current list alone decides: a new version's list there is taken as it is.
    server.put("/data/checksum.json", list_of(new_));
    Json seen = verify();
    EXPECT_EQ(seen["all_ok"], false) << seen.dump();
    EXPECT_EQ(seen["missing"], Json::array({"extra/new.txt"}));
  }
}

}  // namespace
}  // namespace valdren::test
