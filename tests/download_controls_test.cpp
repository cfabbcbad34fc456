// What the player steers in a download: stopping it and carrying on later, a speed limit, and the room
// it needs on the disk, against loopback servers and, where the system allows, a small volume of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <thread>

#if !defined(_WIN32)
#include <sys/mount.h>
#endif

#include "client/cancel.h"
#include "client/install.h"
#include "fixtures/client/client_versions.h"
#include "fixtures/client/package_server.h"
#include "command/dispatcher.h"
#include "state/settings.h"
#include "support/temp_env.h"

namespace valdren::test {
namespace {

using namespace std::chrono_literals;

const std::string kPackage = "/files/client.zip";

class DownloadControlsTest : public IsolatedHome {
 protected:
  Route package_route(const std::string& zip) {
    Route r;
    r.body = zip;
    r.ranges = true;
    r.etag = "\"v1\"";
    return r;
  }
  void publish(const Route& route, const Client& c, const std::string& version = "2.0.0") {
    server.put(kPackage, route);
    server.put("/data/latest.json", manifest_json(version, server.url(kPackage), sha256_hex(c.zip)));
    server.put("/data/checksum.json", list_of(c));
  }
  Json run() {
    host = std::make_unique<RecordingHost>();
    Dispatcher dispatcher(*host);
    auto got = call(dispatcher, "download_client",
                    Json{{"manifestUrl", server.url("/data/latest.json")}, {"targetDir", target.string()}});
    EXPECT_TRUE(got.has_value()) << got.error();
    return got ? *got : Json();
  }
  std::size_t events_of_type(const std::string& type) const {
    std::size_t n = 0;
    for (const auto& [name, payload] : host->events()) n += payload.value("type", "") == type;
    return n;
  }
  std::vector<std::string> event_types() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : host->events()) out.push_back(payload.value("type", ""));
    return out;
  }
  template <typename Condition>
  static bool eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::unique_ptr<RecordingHost> host = std::make_unique<RecordingHost>();
  PackageServer server;
  TempDir dir;
  fs::path target = dir / "Valdren";
};

// A cancel stops the transfer at once, also while nothing arrives; the run answers as the page knows
// it, with no "error" event; the part stays, and the next run fetches only the rest.
TEST_F(DownloadControlsTest, ACancelledDownloadGoesOnWhereItStopped) {
  const Client c = make_client();
  const std::size_t half = c.zip.size() / 2;
  Route stalled = package_route(c.zip);
  stalled.stall_after = half;
  publish(stalled, c);

  auto running = std::async(std::launch::async, [&] { return run(); });
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(target / ".valdren_download.zip", ec) == half && fs::exists(target / ".valdren_download.json");
  })) << "the part never came";
  Dispatcher ui(*host);
  const auto asked = std::chrono::steady_clock::now();
  auto answer = call(ui, "cancel_download");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (Json{{"cancelled", true}}));
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << "the run did not stop";
  std::printf("  the run ended %lld ms after the cancel\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count()));
  EXPECT_EQ(running.get(), (Json{{"error", std::string(client::kCancelledText)}, {"success", false}}));
  for (const auto& type : event_types()) EXPECT_NE(type, "error");
  EXPECT_EQ(fs::file_size(target / ".valdren_download.zip"), half);
  EXPECT_FALSE(fs::exists(target / ".valdren_version"));

  // Nothing runs now: a cancel does nothing, and does not stop the next run.
  EXPECT_EQ(*call(ui, "cancel_download"), (Json{{"cancelled", false}}));
  server.put(kPackage, package_route(c.zip));
  EXPECT_EQ(run()["success"], true);
  EXPECT_EQ(server.ranges_asked(kPackage).back(), "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(server.bytes_sent(kPackage), c.zip.size() - half);
  for (const auto& [name, content] : c.files) EXPECT_TRUE(read_file(target / name) == content) << name;
}

// The stored limit holds the next download to it. Shown with a generous margin: the transfer may not
// finish in much less than the limit allows, however fast the server.
TEST_F(DownloadControlsTest, TheSpeedLimitHoldsTheNextDownload) {
  const Client c = make_client();  // about 4.7 MiB
  publish(package_route(c.zip), c);
  Dispatcher ui(*host);
  ASSERT_TRUE(call(ui, "save_download_limit", {{"limitMbps", 2}}));
  EXPECT_EQ(*call(ui, "load_download_limit"), (Json{{"download_limit_mbps", 2}}));
  EXPECT_EQ(state::download_limit_bytes(), 2u * 1048576);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(run()["success"], true);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double mbps = static_cast<double>(c.zip.size()) / 1048576.0 / seconds;
  std::printf("  %.1f MiB in %.2f s at a 2 MB/s limit: %.2f MB/s\n", c.zip.size() / 1048576.0, seconds, mbps);
  EXPECT_LT(mbps, 3.0) << "the limit was not kept";

  // Off again, and refusals keep what was stored.
  for (const Json& bad : {Json(0), Json(-1), Json(10001), Json("5"), Json(true)}) {
    auto refused = call(ui, "save_download_limit", {{"limitMbps", bad}});
    ASSERT_FALSE(refused) << bad.dump();
    EXPECT_TRUE(refused.error().starts_with("Ervenytelen sebessegkorlat: ")) << refused.error();
  }
  EXPECT_EQ(*call(ui, "load_download_limit"), (Json{{"download_limit_mbps", 2}}));
  ASSERT_TRUE(call(ui, "save_download_limit", {{"limitMbps", nullptr}}));
  EXPECT_EQ(*call(ui, "load_download_limit"), (Json{{"download_limit_mbps", nullptr}}));
  EXPECT_EQ(state::download_limit_bytes(), 0u);
}

#if !defined(_WIN32)
// A tmpfs of `mib` MiB at `at`, unmounted again at the end; none where the system does not allow it.
class SmallVolume {
 public:
  SmallVolume(const fs::path& at, int mib) : at_(at) {
    fs::create_directories(at);
    const std::string size = "size=" + std::to_string(mib) + "m";
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, size.c_str()) == 0;
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};
#endif

// "Nincs eleg hely a lemezen: a telepiteshez kb. N MB kell, de csak F MB szabad." and its figures.
std::optional<std::pair<double, double>> room_figures(const std::string& text) {
  static const std::regex form(R"(^Nincs eleg hely a lemezen: a telepiteshez kb\. (\d+),(\d) MB kell, de csak (\d+),(\d) MB szabad\.$)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  return std::pair{std::stod(m[1].str() + "." + m[2].str()), std::stod(m[3].str() + "." + m[4].str())};
}

TEST_F(DownloadControlsTest, TooLittleRoomIsSaidBeforeAnythingIsDownloaded) {
  VALDREN_SKIP_ON_WINDOWS("a volume of a chosen size: a tmpfs on Linux; Wine has none");
#if !defined(_WIN32)
  SmallVolume volume(target, 3);
  if (!volume.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  // About 4.7 MiB stored: twice that does not fit on 3 MiB, by the estimate nor by the directory.
  const Client c = make_client();
  struct Case {
    const char* name;
    bool ranges;
  } cases[] = {{"the directory read through ranges", true}, {"the estimate without ranges", false}};
  for (const auto& k : cases) {
    Route route = package_route(c.zip);
    route.ranges = k.ranges;
    publish(route, c);
    Json got = run();
    ASSERT_EQ(got["success"], false) << k.name;
    auto figures = room_figures(got.value("error", ""));
    ASSERT_TRUE(figures) << k.name << ": " << got.dump();
    EXPECT_GT(figures->first, 9.0) << k.name << ": the package and what it unpacks to";
    EXPECT_LE(figures->second, 3.0) << k.name;
    EXPECT_FALSE(fs::exists(target / ".valdren_download.zip")) << k.name;
    EXPECT_EQ(events_of_type("download"), 0u) << k.name << ": nothing was downloaded";
  }
#endif
}

// A disk that fills up anyway says so the same way, and the earlier install is left whole.
TEST_F(DownloadControlsTest, ADiskThatFillsUpMidInstallLosesNothing) {
  VALDREN_SKIP_ON_WINDOWS("a volume of a chosen size: a tmpfs on Linux; Wine has none");
#if !defined(_WIN32)
  SmallVolume volume(target, 4);
  if (!volume.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  Client first;
  first.files = {{"Multi Theft Auto.exe", noise(64 * 1024, 1)}, {"readme.txt", "Valdren"}};
  first = next_version(first, {}, {});
  publish(package_route(first.zip), first, "1.0.0");
  ASSERT_EQ(run()["success"], true);

  // Zeros pack to almost nothing: the estimate of twice the package lets it start, the disk then fills.
  const Client big = next_version(first, {{"models/zeros.img", std::string(6 * 1024 * 1024, '\0')}}, {}, true);
  Route whole = package_route(big.zip);
  whole.ranges = false;
  publish(whole, big, "2.0.0");
  Json got = run();
  ASSERT_EQ(got["success"], false);
  EXPECT_TRUE(got.value("error", "").starts_with("Nincs eleg hely a lemezen: ")) << got.dump();
  EXPECT_EQ(read_file(target / ".valdren_version"), "1.0.0");
  for (const auto& [name, content] : first.files) EXPECT_TRUE(read_file(target / name) == content) << name;
  EXPECT_FALSE(fs::exists(target / "models/zeros.img"));
  for (const auto& entry : fs::recursive_directory_iterator(target))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".valdren_tmp_")) << entry.path();
#endif
}

}  // namespace
}  // namespace valdren::test
