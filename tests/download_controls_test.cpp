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
#include "platform/platform.h"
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
  // A page loaded now finds the run, the event it reports under and how far it got.
  ASSERT_TRUE(eventually([&] {
    auto found = call(ui, "running_client_operation");
    return found && found->is_object() && (*found)["last"].value("downloaded", 0ull) == half;
  })) << call(ui, "running_client_operation").value_or(Json()).dump();
  auto found = *call(ui, "running_client_operation");
  EXPECT_EQ(found["command"], "download_client");
  EXPECT_EQ(found["event"], "client:progress");
  EXPECT_EQ(found["last"]["type"], "download");
  EXPECT_EQ(found["last"]["total"], c.zip.size());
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

  // Nothing runs now: none is reported, the part is offered to go on from, a cancel does nothing, and
  // does not stop the next run.
  EXPECT_EQ(*call(ui, "running_client_operation"), Json(nullptr));
  EXPECT_EQ(*call(ui, "kept_download", {{"clientDir", target.string()}}),
            (Json{{"downloaded", half}, {"total", c.zip.size()}, {"version", "2.0.0"}}));
  for (const Json& elsewhere : {Json{{"clientDir", (dir / "other").string()}}, Json{{"clientDir", 3}}, Json::object()})
    EXPECT_EQ(*call(ui, "kept_download", elsewhere), Json(nullptr)) << elsewhere.dump();
  EXPECT_EQ(*call(ui, "cancel_download"), (Json{{"cancelled", false}}));
  server.put(kPackage, package_route(c.zip));
  EXPECT_EQ(run()["success"], true);
  EXPECT_EQ(server.ranges_asked(kPackage).back(), "bytes=" + std::to_string(half) + "-");
  // The resumed run tells of the whole package from its first event, the kept bytes counted.
  std::vector<Json> downloads;
  for (const auto& [name, payload] : host->events())
    if (payload.value("type", "") == "download") downloads.push_back(payload);
  ASSERT_FALSE(downloads.empty());
  EXPECT_GT(downloads.front()["downloaded"].get<std::uint64_t>(), half);
  for (const auto& e : downloads) EXPECT_EQ(e["total"], c.zip.size()) << e.dump();
  EXPECT_EQ(downloads.back()["downloaded"], c.zip.size());
  EXPECT_DOUBLE_EQ(downloads.back()["percent"].get<double>(), 100.0);
  EXPECT_EQ(*call(ui, "kept_download", {{"clientDir", target.string()}}), Json(nullptr)) << "nothing kept after the install";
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

// "Nincs eleg hely a lemezen: a telepiteshez kb. N MB kell (D MB letoltes, U MB kicsomagolva), de csak
// F MB szabad." with " (a felbehagyott letoltes P MB-javal egyutt)" before the full stop when a kept part
// counts as free, and its figures.
struct RoomFigures {
  double needed, download, unpacked, free;
  std::optional<double> kept;
};
[[maybe_unused]] std::optional<RoomFigures> room_figures(const std::string& text) {
  static const std::regex form(
      R"(^Nincs eleg hely a lemezen: a telepiteshez kb\. (\d+,\d) MB kell \((\d+,\d) MB letoltes, (\d+,\d) MB )"
      R"(kicsomagolva\), de csak (\d+,\d) MB szabad( \(a felbehagyott letoltes (\d+,\d) MB-javal egyutt\))?\.$)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  auto number = [&](int i) {
    std::string t = m[i].str();
    t[t.find(',')] = '.';
    return std::stod(t);
  };
  RoomFigures f{number(1), number(2), number(3), number(4), std::nullopt};
  if (m[6].matched) f.kept = number(6);
  return f;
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
    EXPECT_GT(figures->needed, 9.0) << k.name << ": the package and what it unpacks to";
    EXPECT_NEAR(figures->download, c.zip.size() / 1048576.0, 0.06) << k.name;
    EXPECT_NEAR(figures->needed, figures->download + figures->unpacked, 0.11) << k.name;
    EXPECT_LE(figures->free, 3.0) << k.name;
    EXPECT_FALSE(figures->kept) << k.name << ": no part was kept";
    EXPECT_FALSE(fs::exists(target / ".valdren_download.zip")) << k.name;
    EXPECT_EQ(events_of_type("download"), 0u) << k.name << ": nothing was downloaded";
  }
#endif
}

// A part kept from a cut download that the next run cannot go on from (another package is published
// now) is dropped by that run before it writes: its bytes count as free, and the message says so.
TEST_F(DownloadControlsTest, AKeptPartThatCannotBeResumedCountsAsFreeRoom) {
  VALDREN_SKIP_ON_WINDOWS("a volume of a chosen size: a tmpfs on Linux; Wine has none");
#if !defined(_WIN32)
  const Client cut = make_client(), next = make_client(1);
  const double part_mib = 0.9 * cut.zip.size() / 1048576.0;
  struct Case {
    const char* name;
    std::size_t filler;  // taken from the volume once the part is there
    bool fits;
  } cases[] = {
      {"room once the part is dropped", 0, true},
      {"too little even with the part", 3 * 1024 * 1024, false},
  };
  for (const auto& k : cases) {
    SmallVolume volume(target, 11);
    if (!volume.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    // The first run's estimate is short, so it reads the directory (the package's tail) before the
    // download that is cut: the third request.
    Route broken = package_route(cut.zip);
    broken.cut_after = static_cast<std::size_t>(0.9 * cut.zip.size());
    publish(package_route(cut.zip), cut);
    server.replace_after(kPackage, 2, broken);
    Json first = run();
    ASSERT_EQ(first["success"], false) << k.name;
    ASSERT_TRUE(fs::exists(target / ".valdren_download.zip")) << k.name << ": " << first.dump();
    const std::uintmax_t kept = fs::file_size(target / ".valdren_download.zip");
    ASSERT_EQ(kept, *broken.cut_after) << k.name;

    if (k.filler > 0) write_file(target / "filler.bin", std::string(k.filler, 'f'));

    publish(package_route(next.zip), next, "2.0.1");
    Json got = run();
    if (k.fits) {
      EXPECT_EQ(got["success"], true) << k.name << ": " << got.dump();
      for (const auto& [name, content] : next.files) EXPECT_TRUE(read_file(target / name) == content) << name;
      EXPECT_FALSE(fs::exists(target / ".valdren_download.zip")) << k.name;
    } else {
      ASSERT_EQ(got["success"], false) << k.name;
      auto figures = room_figures(got.value("error", ""));
      ASSERT_TRUE(figures) << k.name << ": " << got.dump();
      ASSERT_TRUE(figures->kept) << k.name << ": " << got.dump();
      EXPECT_NEAR(*figures->kept, part_mib, 0.06) << k.name;
      EXPECT_GT(figures->free, *figures->kept) << k.name << ": the part counts as free";
      EXPECT_EQ(fs::file_size(target / ".valdren_download.zip"), kept) << k.name << ": the part stays";
      EXPECT_EQ(events_of_type("download"), 0u) << k.name;
    }
  }
#endif
}

// A repair that falls back to the whole package after its own work asks for the room again: what fit
// for the damaged files need not fit for the package.
TEST_F(DownloadControlsTest, AFallbackToTheWholePackageChecksTheRoomAgain) {
  VALDREN_SKIP_ON_WINDOWS("a volume of a chosen size: a tmpfs on Linux; Wine has none");
#if !defined(_WIN32)
  const Client c = make_client();
  struct Case {
    const char* name;
    bool declared;  // whether the whole package's answer carries its length
  } cases[] = {{"a declared length", true}, {"no declared length: the size the work in place saw", false}};
  for (const auto& k : cases) {
    SmallVolume volume(target, 11);
    if (!volume.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    Route route = package_route(c.zip);
    route.declared = k.declared;
    publish(route, c);
    ASSERT_EQ(run()["success"], true) << k.name;
    write_file(target / "MTA/core.dll", "damaged");
    // The list promises other content for the damaged file than the package holds: the work in place
    // fetches the entry, finds it wrong, and the whole package must decide.
    Json list = Json::parse(list_of(c));
    list["MTA/core.dll"] = sha256_hex("another core");
    server.put("/data/checksum.json", list.dump());
    // About 3 MiB free: enough for the damaged file's piece and its new copy, not for the package.
    auto free = platform::free_space(target);
    ASSERT_TRUE(free) << k.name;
    write_file(target / "filler.bin", std::string(*free - 3 * 1024 * 1024, 'f'));

    Json got = run();
    ASSERT_EQ(got["success"], false) << k.name << ": " << got.dump();
    auto figures = room_figures(got.value("error", ""));
    ASSERT_TRUE(figures) << k.name << ": " << got.dump();
    EXPECT_NEAR(figures->download, c.zip.size() / 1048576.0, 0.06) << k.name;
    for (const auto& [name, payload] : host->events())
      if (payload.value("type", "") == "download") {
        EXPECT_TRUE(payload.contains("package_size")) << k.name << ": the whole package was started: " << payload.dump();
      }
    EXPECT_EQ(read_file(target / ".valdren_version"), "2.0.0") << k.name;
    for (const auto& [name, content] : c.files)
      if (name != "MTA/core.dll") {
        EXPECT_TRUE(read_file(target / name) == content) << k.name << ": " << name;
      }
    EXPECT_FALSE(fs::exists(target / ".valdren_download.zip")) << k.name;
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
