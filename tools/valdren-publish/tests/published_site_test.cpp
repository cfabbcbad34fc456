// A site made by valdren-publish, served by the system's nginx as the community's server serves it: the
// launcher's headless harness installs the client from it, verifies it and starts the game, updates it in
// place to the next published version; then the launcher's self-update takes the published feed.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <thread>

#include "client/checksum_list.h"
#include "client/update_check.h"
#include "fixtures/nginx.h"
#include "fixtures/nginx_edge.h"
#include "fixtures/updater/harness.h"
#include "fixtures/updater/signing.h"
#include "publish_run.h"

namespace valdren::test {
namespace {

using Files = std::map<std::string, std::string>;

// The README's rules: every feed request of a system, whatever version asks, gets that system's one
// published document (no update while there is none), and nothing keeps an old manifest, list or feed.
const std::string kUpdateLocation =
    "    location /data/ { add_header Cache-Control no-cache; }\n"
    "    location ~ ^/update/(windows|linux)/x86_64/[^/]+$ {\n"
    "      add_header Cache-Control no-cache;\n"
    "      try_files /update/$1/latest.json =204;\n"
    "    }\n";

// Bytes deflate cannot shrink, so the package's sizes are those of the files.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

class PublishedSite : public IsolatedHome {
 protected:
  void SetUp() override {
    IsolatedHome::SetUp();
    ASSERT_NO_FATAL_FAILURE(run_games_without_wine(home_.path()));
  }

  // The game stand-in records its arguments and working folder, as in the verification suite.
  Files client_files() const {
    return {{"Multi Theft Auto.exe", "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; pwd -P; } > '" +
                                         record.string() + ".tmp' && mv '" + record.string() + ".tmp' '" +
                                         record.string() + "'\n"},
            {"MTA/game_sa.dll", noise(600 * 1024, 1)},
            {"MTA/core.dll", noise(100 * 1024, 2)},
            {"mods/deathmatch/resources/valdren_hud/ikonok/jármű.png", noise(3000, 3)},
            {"readme.txt", "Valdren kliens\n"}};
  }

  fs::path write_client(const Files& files, const std::string& folder_name) {
    const fs::path folder = dir / folder_name;
    for (const auto& [name, content] : files) write_file(folder / name, content);
    fs::permissions(folder / "Multi Theft Auto.exe", fs::perms::owner_all);
    return folder;
  }

  void publish_client(const Files& files, const std::string& version, const std::string& base = "") {
    const fs::path folder = write_client(files, "client-" + version);
    auto run = run_publish({"client", "--files", folder.string(), "--version", version, "--base-url",
                            base.empty() ? nginx.url("") : base, "--site", nginx.site().string()});
    ASSERT_EQ(run.exit_code, 0) << run.output;
  }

  Json install_from(const std::string& manifest_url) {
    return invoke("download_client", {{"manifestUrl", manifest_url}, {"targetDir", target.string()}});
  }

  // One command through valdren-invoke; its answer, and the exit it asked for if any.
  Json invoke(const std::string& cmd, const Json& args, std::optional<int>* exit = nullptr) {
    auto run = run_invoke(Json{{"id", 1}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    EXPECT_EQ(run.exit_code, 0);
    Json answer;
    for (const auto& line : run.lines) {
      if (line.contains("id") && line["id"] == 1) answer = line.contains("ok") ? line["ok"] : line;
      if (exit != nullptr && line.contains("exit")) *exit = line["exit"].get<int>();
    }
    EXPECT_TRUE(answer.is_object()) << cmd << " answered nothing";
    return answer.is_object() ? answer : Json::object();
  }

  void expect_installed(const Files& files, const std::string& version) {
    for (const auto& [name, content] : files) EXPECT_TRUE(read_file(target / name) == content) << name;
    EXPECT_EQ(read_file(target / ".valdren_version"), version);
  }

  void verify_and_start() {
    fs::remove(record);
    std::optional<int> exit;
    Json verified = invoke("verify_install_checksums",
                           {{"checksumJsonUrl", nginx.url("/data/checksum.json")}, {"installPath", target.string()}},
                           &exit);
    EXPECT_EQ(verified, (Json{{"all_ok", true}, {"mismatched", Json::array()}, {"missing", Json::array()}, {"ok", true}}));
    auto started = wait_for_game_record(record);
    ASSERT_FALSE(started.empty()) << "the game was not started";
    EXPECT_EQ(started.back(), fs::canonical(target).string()) << "started in the install folder";
    EXPECT_EQ(exit, 0) << "the launcher ends after the start";
  }

  TempDir dir;
  Nginx nginx{dir / "nginx", kUpdateLocation};
  fs::path target = dir / "Valdren";
  fs::path record = dir / "game.started";
};

TEST_F(PublishedSite, ClientInstallsVerifiesAndUpdatesInPlace) {
  const Files first = client_files();
  publish_client(first, "1.6.0");
  Json installed = invoke("download_client", {{"manifestUrl", nginx.url("/data/latest.json")}, {"targetDir", target.string()}});
  ASSERT_EQ(installed.value("success", false), true) << installed.dump();
  expect_installed(first, "1.6.0");
  verify_and_start();

  // The next version changes one library, adds one and drops the readme.
  Files next = first;
  next["MTA/core.dll"] = noise(100 * 1024, 20);
  next["MTA/netc.dll"] = noise(50 * 1024, 21);
  next.erase("readme.txt");
  publish_client(next, "1.6.1");
  const std::size_t seen = nginx.log("/files/").size();
  Json updated = invoke("download_client", {{"manifestUrl", nginx.url("/data/latest.json")}, {"targetDir", target.string()}});
  ASSERT_EQ(updated.value("success", false), true) << updated.dump();
  expect_installed(next, "1.6.1");
  EXPECT_FALSE(fs::exists(target / "readme.txt"));

  // In place: the package's list and directory agreed, so only ranges of the new package were read
  // (any doubt would have fetched it whole).
  auto requests = nginx.log("/files/");
  ASSERT_GT(requests.size(), seen);
  std::uint64_t sent = 0;
  for (std::size_t i = seen; i < requests.size(); ++i) {
    EXPECT_TRUE(requests[i].uri.starts_with("/files/valdren-client-1.6.1-")) << requests[i].uri;
    EXPECT_EQ(requests[i].status, 206) << requests[i].uri << " " << requests[i].range;
    sent += requests[i].sent;
  }
  EXPECT_LT(sent, 300u * 1024) << "the unchanged 600 KiB library was not fetched again";
  verify_and_start();
}

// What curl fetches from `url`: the HTTP status, and the body in `body`.
int fetch(const std::string& url, std::string& body, const std::string& range = "") {
  TempDir out;
  std::vector<std::string> args{"curl", "-sS", "-o", (out / "body").string(), "-w", "%{http_code}"};
  if (!range.empty()) args.insert(args.end(), {"-r", range});
  args.push_back(url);
  auto run = run_program(args);
  body = fs::exists(out / "body") ? read_file(out / "body") : "";
  return run.exit_code == 0 ? std::stoi(run.output) : -run.exit_code;
}

// A version's list is found where the launcher looks for it, whatever characters the version holds.
TEST_F(PublishedSite, EachVersionsListIsServedUnderItsEscapedName) {
  const Files files = client_files();
  for (const std::string version : {"1.0+b 2", "2.0/kiadás", "3.0%41"}) {
    SCOPED_TRACE(version);
    publish_client(files, version);
    auto name = client::version_file_name(version);
    ASSERT_TRUE(name) << name.error();
    auto url = client::versioned_list_url(nginx.url("/data/checksum.json"), version);
    ASSERT_TRUE(url);
    std::string body;
    EXPECT_EQ(fetch(*url, body), 200) << *url;
    EXPECT_TRUE(body == read_file(nginx.site() / "data" / "checksum" / (*name + ".json"))) << body;
    EXPECT_TRUE(body == read_file(nginx.site() / "data" / "checksum.json"));
    Json installed = install_from(nginx.url("/data/latest.json"));
    ASSERT_EQ(installed.value("success", false), true) << installed.dump();
    expect_installed(files, version);
  }
}

// A fresh checkout or a copy of the client has new file times; published again, the package keeps its
// bytes, time and ETag, so an edge holding some slices of it goes on serving it whole.
TEST_F(PublishedSite, RepublishWithNewTimesKeepsAnEdgeCacheWhole) {
  NginxEdge edge(dir / "edge", nginx.url(""), 64 * 1024);
  const Files files = client_files();
  publish_client(files, "1.6.0", edge.url(""));
  auto manifest = client::decode_manifest(read_file(nginx.site() / "data" / "latest.json"));
  ASSERT_TRUE(manifest);
  const std::string package = manifest->url.substr(edge.url("").size());
  std::string body;
  ASSERT_EQ(fetch(edge.url(package), body, "0-99"), 206) << "the edge holds the first slice";
  const auto before = site_state(nginx.site());

  const fs::path copy = write_client(files, "checkout");
  for (const auto& e : fs::recursive_directory_iterator(copy))
    if (e.is_regular_file()) fs::last_write_time(e.path(), fs::file_time_type::clock::now() + std::chrono::hours(1));
  for (const std::string version : {"1.6.0", "1.6.1"}) {
    auto run = run_publish({"client", "--files", copy.string(), "--version", version, "--base-url", edge.url(""),
                            "--site", nginx.site().string()});
    ASSERT_EQ(run.exit_code, 0) << run.output;
  }
  const std::string site_package = package.substr(1);
  EXPECT_TRUE(site_state(nginx.site()).at(site_package) == before.at(site_package)) << "bytes and time as they were";

  Json installed = install_from(edge.url("/data/latest.json"));
  ASSERT_EQ(installed.value("success", false), true) << installed.dump() << edge.error_log();
  expect_installed(files, "1.6.1");
  EXPECT_EQ(fetch(edge.url(package), body), 200);
  EXPECT_TRUE(body == read_file(nginx.site() / site_package)) << "the edge serves the package whole";
  EXPECT_EQ(edge.error_log().find("etag mismatch"), std::string::npos) << edge.error_log();
}

// A rollback needs no original folder: the older package and list come back as a new version, and an
// install updates to it in place. Pruned older versions and a dry run change nothing a player reads.
TEST_F(PublishedSite, RollbackPruneAndDryRunKeepPlayersWhole) {
  const Files first = client_files();
  publish_client(first, "1.6.0");
  ASSERT_EQ(install_from(nginx.url("/data/latest.json")).value("success", false), true);
  Files next = first;
  next["MTA/core.dll"] = noise(100 * 1024, 20);
  publish_client(next, "1.6.1");
  ASSERT_EQ(install_from(nginx.url("/data/latest.json")).value("success", false), true);
  expect_installed(next, "1.6.1");

  fs::remove_all(dir / "client-1.6.0");
  auto rollback = run_publish({"client", "--from-version", "1.6.0", "--version", "1.6.2", "--base-url", nginx.url(""),
                               "--site", nginx.site().string()});
  ASSERT_EQ(rollback.exit_code, 0) << rollback.output;
  const std::size_t seen = nginx.log("/files/").size();
  Json back = install_from(nginx.url("/data/latest.json"));
  ASSERT_EQ(back.value("success", false), true) << back.dump();
  expect_installed(first, "1.6.2");
  auto requests = nginx.log("/files/");
  for (std::size_t i = seen; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].status, 206) << "in place: " << requests[i].uri << " " << requests[i].range;
  verify_and_start();

  Files later = first;
  later["readme.txt"] = "1.7\n";
  const fs::path folder = write_client(later, "client-1.7.0");
  const auto before = site_state(nginx.site());
  auto dry = run_publish({"client", "--files", folder.string(), "--version", "1.7.0", "--base-url", nginx.url(""),
                          "--site", nginx.site().string(), "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.output;
  EXPECT_TRUE(site_state(nginx.site()) == before) << "the dry run wrote nothing";

  auto pruned = run_publish({"prune", "--keep", "1", "--site", nginx.site().string()});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.output;
  EXPECT_NE(pruned.output.find("valdren-client-1.6.1-"), std::string::npos) << pruned.output;
  verify_and_start();
  fs::remove_all(target);
  Json fresh = install_from(nginx.url("/data/latest.json"));
  ASSERT_EQ(fresh.value("success", false), true) << fresh.dump();
  expect_installed(first, "1.6.2");
}

// Two operators publishing to one site folder at once: one run waits for the other, and the site they
// leave is one version whole, which a player installs and starts.
TEST_F(PublishedSite, TwoPublishesAtOnceLeaveOneVersionWhole) {
  Files a = client_files(), b = client_files();
  b["MTA/core.dll"] = noise(100 * 1024, 30);
  const fs::path one = write_client(a, "client-2.0"), two = write_client(b, "client-2.1");
  PublishRun first, second;
  auto run = [&](const fs::path& folder, const std::string& version, PublishRun& out) {
    out = run_publish({"client", "--files", folder.string(), "--version", version, "--base-url", nginx.url(""),
                       "--site", nginx.site().string()});
  };
  std::thread x([&] { run(one, "2.0", first); });
  std::thread y([&] { run(two, "2.1", second); });
  x.join();
  y.join();
  ASSERT_EQ(first.exit_code, 0) << first.output;
  ASSERT_EQ(second.exit_code, 0) << second.output;
  Json installed = install_from(nginx.url("/data/latest.json"));
  ASSERT_EQ(installed.value("success", false), true) << installed.dump();
  const std::string version = installed["version"];
  expect_installed(version == "2.0" ? a : b, version);
  verify_and_start();
}

TEST_F(PublishedSite, LauncherUpdateTakesThePublishedFeed) {
  MinisignKey key(dir / "key");
  UpdaterConfig config;
  config.endpoint = nginx.url("/update/{{target}}/{{arch}}/{{current_version}}");
  config.pubkey = key.pubkey();
  UpdaterHarness h(config);

  // The operator's order: the installer, then what the tool wrote (the feed last, by the tool itself).
  const std::string installer = stand_in_installer(h.record());
  write_file(nginx.site() / "files" / "Valdren-Launcher-1.2.0-setup.exe", installer);
  write_file(dir / "setup.exe", installer);
  auto run = run_publish({"launcher", "--installer", (dir / "setup.exe").string(), "--version", "1.2.0", "--url",
                          nginx.url("/files/Valdren-Launcher-1.2.0-setup.exe"), "--secret-key",
                          (dir / "key" / "key.sec").string(), "--public-key", key.pubkey(), "--notes",
                          "Uj verzio", "--site", nginx.site().string()});
  ASSERT_EQ(run.exit_code, 0) << run.output;

  // Any installed version is answered the same document.
  for (const std::string current : {"1.1.9", "1.0.0+5"}) {
    UpdaterConfig other = config;
    other.current_version = current;
    UpdaterHarness older(other);
    auto offered = older.call("plugin:updater|check");
    ASSERT_TRUE(offered) << current << ": " << offered.error();
    ASSERT_TRUE(offered->is_object()) << current;
    EXPECT_EQ((*offered)["version"], "1.2.0");
  }

  // A Linux launcher is offered nothing until a Linux release is published.
  UpdaterConfig linux = config;
  linux.target = "linux";
  linux.installer_kind = "deb";
  linux.installs_updates = false;
  UpdaterHarness packaged(linux);
  auto none = packaged.call("plugin:updater|check");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null()) << none->dump();

  auto update = h.call("plugin:updater|check");
  ASSERT_TRUE(update && update->is_object()) << (update ? update->dump() : update.error());
  EXPECT_EQ((*update)["body"], "Uj verzio");
  auto done = h.call("plugin:updater|download_and_install", {{"rid", (*update)["rid"]}, {"onEvent", "__CHANNEL__:1"}});
  ASSERT_TRUE(done) << done.error();
  auto started = wait_for_record(h.record());
  ASSERT_FALSE(started.empty()) << "the verified installer was not started";

  // The Debian package of 1.3.0 reaches the Linux launcher, and the Windows one stays at 1.2.0.
  TempDir stage;
  fs::create_directories(stage / "DEBIAN");
  write_file(stage / "DEBIAN" / "control",
             "Package: valdren-launcher\nVersion: 1.3.0\nArchitecture: amd64\nMaintainer: V <v@valdren.example>\n"
             "Description: the launcher\n");
  const fs::path deb = nginx.site() / "files" / "valdren-launcher_1.3.0_amd64.deb";
  ASSERT_EQ(run_program({"dpkg-deb", "--root-owner-group", "--build", stage.path().string(), deb.string()}).exit_code, 0);
  auto linux_run = run_publish({"launcher", "--target", "linux", "--installer", deb.string(), "--version", "1.3.0",
                                "--url", nginx.url("/files/valdren-launcher_1.3.0_amd64.deb"), "--secret-key",
                                (dir / "key" / "key.sec").string(), "--public-key", key.pubkey(), "--notes",
                                "Linux", "--site", nginx.site().string()});
  ASSERT_EQ(linux_run.exit_code, 0) << linux_run.output;
  auto announced = packaged.call("plugin:updater|check");
  ASSERT_TRUE(announced && announced->is_object()) << (announced ? announced->dump() : announced.error());
  EXPECT_EQ((*announced)["version"], "1.3.0");
  EXPECT_EQ((*announced)["download_url"], nginx.url("/files/valdren-launcher_1.3.0_amd64.deb"));
  EXPECT_EQ((*announced)["installable"], false);
  auto windows = h.call("plugin:updater|check");
  ASSERT_TRUE(windows && windows->is_object()) << (windows ? windows->dump() : windows.error());
  EXPECT_EQ((*windows)["version"], "1.2.0");
}

}  // namespace
}  // namespace valdren::test
