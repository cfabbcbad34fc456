// The client commands against a real web server: the system's nginx, started on loopback with a
// configuration written here and serving published files from a folder. Its byte ranges, its ETags
// under If-Range, and a package replaced on the server while an update is reading it.
#include <gtest/gtest.h>

#include "support/temp_env.h"

#if defined(_WIN32)

namespace valdren::test {
TEST(WebServer, RunsWhereNginxRuns) { GTEST_SKIP() << "nginx runs beside the Linux build; the Windows suites use the loopback fixtures"; }
}  // namespace valdren::test

#else

#include <chrono>
#include <future>
#include <thread>

#include "client/package_download.h"
#include "fixtures/client/client_versions.h"
#include "fixtures/client/package_server.h"
#include "fixtures/nginx.h"
#include "command/dispatcher.h"
#include "net/http.h"

namespace valdren::test {
namespace {

using namespace std::chrono_literals;

const std::string kPackage = "/files/client.zip";

class WebServerTest : public IsolatedHome {
 protected:
  // The release as an operator uploads it: package, checksum list, then the manifest.
  void release(const Client& c, const std::string& version, const std::string& query = "") {
    nginx.publish(kPackage, c.zip);
    nginx.publish("/data/checksum.json", list_of(c));
    nginx.publish("/data/latest.json", manifest_json(version, nginx.url(kPackage + query), sha256_hex(c.zip)));
  }
  Json run() {
    host = std::make_unique<RecordingHost>();
    Dispatcher dispatcher(*host);
    auto got = call(dispatcher, "download_client",
                    Json{{"manifestUrl", nginx.url("/data/latest.json")}, {"targetDir", target.string()}});
    EXPECT_TRUE(got.has_value()) << got.error();
    return got ? *got : Json();
  }
  void expect_installed(const Client& c, const std::string& version) {
    for (const auto& [name, content] : c.files) EXPECT_TRUE(read_file(target / name) == content) << name;
    EXPECT_EQ(read_file(target / ".valdren_version"), version);
    EXPECT_FALSE(fs::exists(target / ".valdren_download.zip"));
    EXPECT_FALSE(fs::exists(target / ".valdren_repair.zip"));
  }
  // The package requests logged since `from`.
  std::vector<Logged> package_requests(std::size_t from) {
    auto all = nginx.log(kPackage);
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  // The package's ETag, asked for with a one-byte range, once nginx has logged that request: the
  // requests counted after it are then the launcher's alone.
  std::string etag_of(const std::string& url) {
    const std::size_t before = nginx.log(kPackage).size();
    net::Request request;
    request.url = url;
    request.headers.emplace_back("Range", "bytes=0-0");
    std::string etag;
    auto got = net::get(
        request,
        [&](const net::ResponseHead& h) {
          etag = h.field("etag").value_or("");
          return true;
        },
        [](std::string_view) { return true; });
    EXPECT_TRUE(got) << got.error();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (nginx.log(kPackage).size() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return etag;
  }

  TempDir dir;
  Nginx nginx{dir / "nginx"};
  fs::path target = dir / "Valdren";
  std::unique_ptr<RecordingHost> host;
};

TEST_F(WebServerTest, ResumeRepairAndUpdateGoThroughItsRanges) {
  const Client old = make_client();
  release(old, "2.0.0");

  // A download cut at half, kept with its record: it goes on from there under the server's ETag.
  const std::string etag = etag_of(nginx.url(kPackage));
  ASSERT_TRUE(etag.starts_with("\"") && etag.ends_with("\"")) << "nginx sends a strong ETag: " << etag;
  const std::size_t half = old.zip.size() / 2;
  write_file(target / ".valdren_download.zip", old.zip.substr(0, half));
  ASSERT_TRUE(client::write_download_record(target / ".valdren_download.json",
                                            {nginx.url(kPackage), old.zip.size(), sha256_hex(old.zip), "2.0.0", etag}));
  std::size_t seen = nginx.log(kPackage).size();
  ASSERT_EQ(run()["success"], true);
  expect_installed(old, "2.0.0");
  auto resumed = package_requests(seen);
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].range, "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(resumed[0].if_range, etag);
  EXPECT_EQ(resumed[0].status, 206);
  EXPECT_EQ(resumed[0].sent, old.zip.size() - half);

  // A damaged file of this version: its entry alone, in pieces.
  write_file(target / "MTA/game_sa.dll", "damaged");
  seen = nginx.log(kPackage).size();
  ASSERT_EQ(run()["success"], true);
  expect_installed(old, "2.0.0");
  auto repaired = package_requests(seen);
  ASSERT_GE(repaired.size(), 2u);
  std::uint64_t sent = 0;
  for (const auto& r : repaired) {
    EXPECT_EQ(r.status, 206) << r.range;
    sent += r.sent;
  }
  EXPECT_LT(sent, 200u * 1024 + 100 * 1024);

  // The next version: only what changed comes, every piece after the first guarded by the ETag.
  const Client next = next_version(old, {{"MTA/core.dll", noise(1024 * 1024, 21)}, {"MTA/netc.dll", noise(100 * 1024, 22)}},
                                   {"readme.txt"});
  release(next, "2.1.0");
  const std::string next_etag = etag_of(nginx.url(kPackage));
  ASSERT_NE(next_etag, etag);
  seen = nginx.log(kPackage).size();
  ASSERT_EQ(run()["success"], true);
  expect_installed(next, "2.1.0");
  EXPECT_FALSE(fs::exists(target / "readme.txt"));
  auto updated = package_requests(seen);
  ASSERT_GE(updated.size(), 2u);
  sent = 0;
  for (std::size_t i = 0; i < updated.size(); ++i) {
    EXPECT_EQ(updated[i].status, 206) << updated[i].range;
    EXPECT_FALSE(updated[i].range.empty());
    EXPECT_EQ(updated[i].if_range, i == 0 ? "" : next_etag) << i;
    sent += updated[i].sent;
  }
  EXPECT_GE(sent, (1024u + 100) * 1024);
  EXPECT_LT(sent, (1024u + 100 + 200) * 1024);
}

// The package is replaced on the server between the update's reading of its directory and of its
// entries: If-Range tells, and the update never puts pieces of two packages together.
TEST_F(WebServerTest, APackageReplacedDuringAnUpdateIsNoticed) {
  const Client old = make_client();
  release(old, "2.0.0");
  ASSERT_EQ(run()["success"], true);

  const Client next = next_version(old, {{"MTA/core.dll", noise(1024 * 1024, 31)}}, {});
  const Client swapped = next_version(next, {{"MTA/game_sa.dll", noise(200 * 1024, 32)}}, {}, true);
  release(next, "2.1.0", "?slow=1");
  const std::string first_etag = etag_of(nginx.url(kPackage));
  const std::size_t seen = nginx.log(kPackage).size();

  auto update = std::async(std::launch::async, [&] { return run(); });
  // While the directory's tail is on its way, the operator uploads another package.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!nginx.has_open(kPackage) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(nginx.has_open(kPackage)) << "the tail was never sent";
  nginx.publish(kPackage, swapped.zip);
  Json got = update.get();

  // The manifest the run had read names the first package, so the whole download that follows fails
  // its digest; nothing of either package was put in place meanwhile.
  EXPECT_EQ(got["success"], false) << got.dump();
  EXPECT_TRUE(got.value("error", "").starts_with("Hibas ellenorzoosszeg a csomagon")) << got.dump();
  expect_installed(old, "2.0.0");
  auto requests = package_requests(seen);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_TRUE(requests[0].range.starts_with("bytes=-")) << requests[0].range;
  EXPECT_EQ(requests[1].if_range, first_etag);
  EXPECT_EQ(requests[1].status, 200) << "the changed ETag answers the whole package, not the range";

  // Once the manifest names the new package, the update goes through.
  nginx.publish("/data/checksum.json", list_of(swapped));
  nginx.publish("/data/latest.json", manifest_json("2.1.1", nginx.url(kPackage), sha256_hex(swapped.zip)));
  Json again = run();
  EXPECT_EQ(again["success"], true) << again.dump();
  expect_installed(swapped, "2.1.1");
}

}  // namespace
}  // namespace valdren::test

#endif
