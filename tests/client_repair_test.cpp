// Downloads that go on after a cut, and repairs that fetch only the damaged files of an install, against
// a loopback server with and without byte ranges.
#include <gtest/gtest.h>

#include <array>
#include <future>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "client/checksum_list.h"
#include "client/install.h"
#include "client/markers.h"
#include "client/package_download.h"
#include "crypto/sha256.h"
#include "fixtures/client/client_versions.h"
#include "fixtures/client/digests.h"
#include "fixtures/client/package_server.h"
#include "fixtures/client/zip_builder.h"
#include "command/dispatcher.h"
#include "platform/platform.h"
#include "support/temp_env.h"

namespace valdren::test {
namespace {

using namespace std::chrono_literals;

const std::string kPackagePath = "/files/client.zip";

class ClientFixture : public IsolatedHome {
 public:  // the cases' lambdas reach in through a reference
  // Ranges and a strong ETag are on by default, so a route can be resumed or repaired from unless
  // a case takes one of them away.
  Route package_route(const std::string& zip, const std::string& etag = "\"v1\"") {
    Route r;
    r.body = zip;
    r.ranges = true;
    r.etag = etag;
    return r;
  }
  // Serves the manifest (naming `sha` for the package), the package and the checksum list.
  void publish(const Route& package, const std::string& sha, const std::string& list,
               const std::string& version = "2.0.0") {
    // Putting a route also restarts its recorded requests and byte counts, so a publish() between
    // two runs makes the later checks see the second run alone.
    server.put(kPackagePath, package);
    server.put("/data/latest.json", manifest_json(version, server.url(kPackagePath), sha));
    server.put("/data/checksum.json", list);
  }

  // One run with a fresh host, so its events stand alone.
  Json run() {
    host = std::make_unique<RecordingHost>();
    Dispatcher dispatcher(*host);
    auto got = call(dispatcher, "download_client",
                    Json{{"manifestUrl", server.url("/data/latest.json")}, {"targetDir", target.string()}});
    EXPECT_TRUE(got.has_value()) << got.error();
    return got ? *got : Json();
  }
  // The same with other network settings than the product's.
  Json run_with(const client::NetOptions& options) {
    host = std::make_unique<RecordingHost>();
    Dispatcher dispatcher(*host);
    CommandContext ctx = dispatcher.context();
    auto got = client::download_client_with(
        Json{{"manifestUrl", server.url("/data/latest.json")}, {"targetDir", target.string()}}, ctx, options);
    EXPECT_TRUE(got.has_value()) << got.error();
    return got ? *got : Json();
  }
  std::vector<Json> events_of(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& [name, payload] : host->events())
      if (payload.value("type", "") == type) out.push_back(payload);
    return out;
  }
  // The "download" events count up to the package's bytes, and say so from the first one.
  void expect_honest_downloads(std::uint64_t expected_total) {
    auto downloads = events_of("download");
    if (expected_total == 0) {
      EXPECT_TRUE(downloads.empty());
      return;
    }
    ASSERT_FALSE(downloads.empty());
    for (const auto& e : downloads) EXPECT_EQ(e["total"], expected_total) << e.dump();
    EXPECT_EQ(downloads.back()["downloaded"], expected_total);
    EXPECT_EQ(downloads.back()["percent"].get<double>(), 100.0);
  }
  void expect_installed(const Client& c, const std::string& version = "2.0.0") {
    for (const auto& [name, content] : c.files) EXPECT_TRUE(read_file(target / name) == content) << name;
    EXPECT_EQ(read_file(target / ".valdren_version"), version);
    EXPECT_FALSE(fs::exists(target / ".valdren_download.zip"));
    EXPECT_FALSE(fs::exists(target / ".valdren_download.json"));
    EXPECT_FALSE(fs::exists(target / ".valdren_repair.zip"));
    EXPECT_FALSE(fs::exists(target / ".valdren_journal.json"));  // a finished run needs it no longer
  }

  std::unique_ptr<RecordingHost> host = std::make_unique<RecordingHost>();
  PackageServer server;
  TempDir dir;
  // Built from `dir`, so it has to be declared after it. The helpers read it at the time of the
  // call, which lets a test point it at another folder halfway through.
  fs::path target = dir / "Valdren";
};

// --- resume ------------------------------------------------------------------------------------

class ResumeTest : public ClientFixture {};

TEST_F(ResumeTest, CutDownloadGoesOnWithIfRange) {
  const Client c = make_client();
  const std::string sha = sha256_hex(c.zip);
  struct Case {
    std::string etag, last_modified, validator;
  } cases[] = {
      {"\"pkg-7\"", "", "\"pkg-7\""},
      {"", "Tue, 15 Dec 2026 10:00:00 GMT", "Tue, 15 Dec 2026 10:00:00 GMT"},
      {"W/\"weak\"", "Tue, 15 Dec 2026 10:00:00 GMT", "Tue, 15 Dec 2026 10:00:00 GMT"},  // weak ETags cannot
  };
  for (const auto& k : cases) {
    fs::remove_all(target);
    Route route = package_route(c.zip, k.etag);
    route.last_modified = k.last_modified;
    const std::size_t cut = c.zip.size() / 2;
    Route broken = route;
    broken.cut_after = cut;
    publish(broken, sha, "{}");
    Json first = run();
    EXPECT_EQ(first["success"], false);
    EXPECT_EQ(first["error"], "error decoding response body");
    auto kept = fs::file_size(target / ".valdren_download.zip");
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, cut);
    auto record = client::read_download_record(target / ".valdren_download.json");
    ASSERT_TRUE(record) << k.validator;
    EXPECT_EQ(record->url, server.url(kPackagePath));
    EXPECT_EQ(record->size, c.zip.size());
    EXPECT_EQ(record->sha256, sha);
    EXPECT_EQ(record->validator, k.validator);

    server.put(kPackagePath, route);
    Json second = run();
    EXPECT_EQ(second["success"], true) << second.dump();
    EXPECT_EQ(server.ranges_asked(kPackagePath), std::vector<std::string>{"bytes=" + std::to_string(kept) + "-"});
    EXPECT_EQ(server.bytes_sent(kPackagePath), c.zip.size() - kept);
    // From the kept bytes on, not from zero: the bar goes on where it stopped.
    expect_honest_downloads(c.zip.size());
    EXPECT_GT(events_of("download").front()["downloaded"].get<std::uint64_t>(), kept);
    expect_installed(c);
  }
}

// A cut inside the resumed transfer leaves a longer kept part, and the run after that goes on again.
TEST_F(ResumeTest, CutInsideARangedTransferGoesOnAgain) {
  const Client c = make_client();
  Route route = package_route(c.zip);
  // cut_after counts the bytes of one response, not a position in the package. With 4000 bytes and
  // a cut after 1000, the first run can keep up to 1000 and the second, which starts there, up to
  // 2000.
  Route first_cut = route, second_cut = route;
  first_cut.cut_after = c.zip.size() / 4;
  second_cut.cut_after = c.zip.size() / 4;  // of the rest
  publish(first_cut, sha256_hex(c.zip), "{}");
  // Unlike put(), replace_after() keeps the counters: the first request gets the first cut, the
  // second the second cut, and later ones the whole route, while all three stay in one list.
  server.replace_after(kPackagePath, 1, second_cut);
  server.replace_after(kPackagePath, 2, route);

  EXPECT_EQ(run()["success"], false);
  auto after_first = fs::file_size(target / ".valdren_download.zip");
  EXPECT_EQ(run()["success"], false);
  auto after_second = fs::file_size(target / ".valdren_download.zip");
  EXPECT_GT(after_second, after_first);
  EXPECT_EQ(run()["success"], true);
  expect_installed(c);
  auto asked = server.ranges_asked(kPackagePath);
  // An empty string stands for a request without a Range header, here the first download, which
  // had no part to continue.
  EXPECT_EQ(asked, (std::vector<std::string>{"", "bytes=" + std::to_string(after_first) + "-",
                                             "bytes=" + std::to_string(after_second) + "-"}));
  // The three responses add up to the package only if each run kept all it was sent and the next
  // began right behind it.
  EXPECT_EQ(server.bytes_sent(kPackagePath), c.zip.size()) << "no byte was fetched twice";
}

// Whatever makes the kept part doubtful, the package comes whole and the install is right.
TEST_F(ResumeTest, StartsOverWhenThePackageOrTheManifestChanged) {
  const Client c = make_client(), other = make_client(1);
  struct Case {
    const char* name;
    std::function<void(ClientFixture&, Route&)> change;
    // What must be on disk at the end, which differs from `c` only where the manifest moved on to
    // another release.
    const Client* installed;
    // Tells where the doubt shows. A changed manifest no longer fits the record, so no range is
    // asked. In the other cases the record still fits, and the change comes out through the
    // server's answer or the digest of the finished file.
    bool range_asked;
  };
  const Case cases[] = {
      {"same bytes under a new validator", [](ClientFixture&, Route& r) { r.etag = "\"v2\""; }, &c, true},
      {"server without ranges now", [](ClientFixture&, Route& r) { r.ranges = false; }, &c, true},
      {"a new release in the manifest",
       [&](ClientFixture& f, Route& r) {
         // The ETag alone would let this part be continued, so the manifest's new digest and
         // version have to be what rules it out.
         r = f.package_route(other.zip, "\"v1\"");  // even a validator that happens to be the same
         f.publish(r, sha256_hex(other.zip), "{}", "2.0.1");
       },
       &other, false},
      {"kept part damaged on disk",
       [&](ClientFixture& f, Route&) {
         std::string kept = read_file(f.target / ".valdren_download.zip");
         // Flipping bits in the middle leaves the length as it was. The range is asked and
         // answered normally, and only the digest of the joined file shows the damage.
         kept[kept.size() / 2] ^= 0x55;
         write_file(f.target / ".valdren_download.zip", kept);
       },
       &c, true},
  };
  for (const auto& k : cases) {
    fs::remove_all(target);
    Route route = package_route(c.zip);
    Route broken = route;
    broken.cut_after = c.zip.size() / 2;
    publish(broken, sha256_hex(c.zip), "{}");
    EXPECT_EQ(run()["success"], false) << k.name;
    server.put(kPackagePath, route);
    // `change` may edit its Route, touch the disk or publish a new manifest. An edited Route has
    // no effect until it is put again on the next line, which also starts the counters afresh.
    k.change(*this, route);
    server.put(kPackagePath, route);
    Json got = run();
    EXPECT_EQ(got["success"], true) << k.name << ": " << got.dump();
    auto asked = server.ranges_asked(kPackagePath);
    // Looks at the first request only. After a range that led nowhere, a second request for the
    // whole package is allowed.
    EXPECT_EQ(!asked.empty() && !asked.front().empty(), k.range_asked) << k.name;
    // The last transfer must have counted the entire package; a continued part would end at a
    // smaller number.
    EXPECT_EQ(events_of("download").back()["downloaded"], k.installed->zip.size()) << k.name;
    expect_installed(*k.installed, k.installed == &c ? "2.0.0" : "2.0.1");
  }
}

// Continuing needs both: a validator, so the server can tell whether the rest belongs to the same
// package, and a digest, so the joined file can be checked. Lacking either, no record is left
// after the cut, and the next run makes one plain request.
TEST_F(ResumeTest, NothingIsKeptForResumingWithoutAValidatorOrADigest) {
  const Client c = make_client();
  struct Case {
    const char* name;
    bool etag;
    bool digest;
  } cases[] = {{"no validator", false, true}, {"no digest in the manifest", true, false}};
  for (const auto& k : cases) {
    fs::remove_all(target);
    Route route = package_route(c.zip, k.etag ? "\"v1\"" : "");
    Route broken = route;
    broken.cut_after = c.zip.size() / 2;
    publish(broken, sha256_hex(c.zip), "{}");
    // publish() puts a digest in the manifest every time, so this case overwrites the manifest
    // with one that has none.
    if (!k.digest)
      server.put("/data/latest.json", manifest_json("2.0.0", server.url(kPackagePath)));
    EXPECT_EQ(run()["success"], false) << k.name;
    EXPECT_FALSE(fs::exists(target / ".valdren_download.json")) << k.name;
    server.put(kPackagePath, route);
    EXPECT_EQ(run()["success"], true) << k.name;
    EXPECT_EQ(server.ranges_asked(kPackagePath), std::vector<std::string>{""}) << k.name;
    expect_installed(c);
  }
}

// --- repair ------------------------------------------------------------------------------------

class RepairTest : public ClientFixture {
 public:
  // A client installed by a full run, with the server's counters back at zero.
  void install_fully(const Client& c, Route route) {
    // The list names every file of `c`, which later gives a repair a digest to compare each
    // installed file and each package entry with.
    publish(route, sha256_hex(c.zip), list_of(c));
    // A failure here leaves only this helper, so the test goes on with a broken install and its
    // later checks will fail too.
    ASSERT_EQ(run()["success"], true);
    expect_installed(c);
    server.put(kPackagePath, route);  // counts from zero again
  }
  // Compared as raw text, so a repair has to leave the marker the same to the byte, order
  // included.
  std::string files_marker() { return read_file(target / ".valdren_files.json"); }
};

// A run over an install of the same version mends it in place. It reads the package's directory
// with a range, finds which files differ and asks for those entries alone, yet must report and
// record the whole client as a full download would.
TEST_F(RepairTest, FetchesOnlyTheDamagedEntries) {
  const Client c = make_client();
  struct Case {
    const char* name;
    std::vector<std::string> changed, removed;
    bool remove_folder = false;  // "mods/deathmatch" goes with its file
  };
  const Case cases[] = {
      {"one changed file of 1 MiB", {"MTA/core.dll"}, {}},
      {"one missing file", {}, {"MTA/game_sa.dll"}},
      {"one missing, one changed", {"readme.txt"}, {"Multi Theft Auto.exe"}},
      {"a missing folder", {}, {"mods/deathmatch/client.dll"}, true},
  };
  for (const auto& k : cases) {
    fs::remove_all(target);
    install_fully(c, package_route(c.zip));
    const std::string full_list = files_marker();
    // Content sizes serve as the lower bound of what is sent, which is right only while the test
    // packages' entries take at least as much room in the zip as their content.
    std::uint64_t damaged_bytes = 0;
    for (const auto& name : k.changed) {
      write_file(target / name, "damaged");
      damaged_bytes += c.files.at(name).size();
    }
    for (const auto& name : k.removed) {
      fs::remove(target / name);
      damaged_bytes += c.files.at(name).size();
    }
    // Removing the file leaves its folders behind. Here they go too, so the repair has to create
    // the path again before it can write the file.
    if (k.remove_folder) fs::remove_all(target / "mods");

    Json got = run();
    // "files" counts the files of the client, not those mended, so one damaged file gives the same
    // answer as a full install. Comparing the whole object also refuses extra keys.
    EXPECT_EQ(got, (Json{{"files", c.files.size()}, {"success", true}, {"version", "2.0.0"}})) << k.name;
    expect_installed(c);
    EXPECT_TRUE(fs::is_directory(target / "mods")) << k.name;
    EXPECT_EQ(files_marker(), full_list) << k.name << ": the list covers the whole package";
    // The directory's tail and the damaged entries with their headers: nothing like the package.
    const std::size_t sent = server.bytes_sent(kPackagePath);
    // For the changed file of 1 MiB these bounds are 1048576 and 1253376 bytes. The 200 KiB
    // between them leave room for the directory and the entries' headers, and are far too little
    // for the whole package.
    EXPECT_GE(sent, damaged_bytes) << k.name;
    EXPECT_LT(sent, damaged_bytes + 200 * 1024) << k.name;
    // A single request without a range would mean that the repair gave up and took the whole
    // package.
    for (const auto& range : server.ranges_asked(kPackagePath)) EXPECT_FALSE(range.empty()) << k.name;
    const auto downloads = events_of("download");
    ASSERT_FALSE(downloads.empty()) << k.name;
    EXPECT_LT(downloads.back()["total"].get<std::uint64_t>(), c.zip.size() / 2) << k.name;
    EXPECT_GE(downloads.back()["total"].get<std::uint64_t>(), damaged_bytes) << k.name;
    EXPECT_EQ(downloads.back()["downloaded"], downloads.back()["total"]) << k.name;
    EXPECT_EQ(downloads.back()["percent"].get<double>(), 100.0) << k.name;
    auto extracts = events_of("extract");
    // One extract event per mended file; files found intact must not be announced.
    ASSERT_EQ(extracts.size(), k.changed.size() + k.removed.size()) << k.name;
    EXPECT_EQ(extracts.back()["percent"].get<double>(), 100.0) << k.name;
    EXPECT_EQ(host->events().back().second, (Json{{"type", "done"}})) << k.name;
  }
}

// The package's directory is read even when all files are intact, so one small ranged request is
// expected. Its bytes are not announced as a download, which is why there must be no such event
// although something was sent.
TEST_F(RepairTest, AnInstallThatNeedsNothingTransfersNoEntry) {
  const Client c = make_client();
  install_fully(c, package_route(c.zip));
  Json got = run();
  EXPECT_EQ(got["success"], true);
  expect_installed(c);
  EXPECT_TRUE(events_of("download").empty());
  EXPECT_TRUE(events_of("extract").empty());
  EXPECT_EQ(server.ranges_asked(kPackagePath).size(), 1u) << "the directory alone";
  EXPECT_LT(server.bytes_sent(kPackagePath), 70u * 1024);
}

// Every doubt about the repair ends in the whole package, and a right install.
TEST_F(RepairTest, FallsBackToTheWholePackage) {
  const Client c = make_client(), relaid = make_client(1);
  const Client unlisted = with_entries(c, {{"MTA/version.dll", "a library"}});
  const Client dotted = with_entries(c, {{"MTA/../readme.txt", "Valdren"}});
  const Client cased = with_entries(c, {{"README.TXT", "Valdren"}});
  struct Case {
    const char* name;
    std::function<void(RepairTest&)> setup;
    const Client* served;  // what the whole download brings
    // The whole package still leaves a file unlike the list: the repair stops and says which.
    const char* stops_on = nullptr;
  };
  const Case cases[] = {
      {"server without ranges",
       [&](RepairTest& t) {
         Route r = t.package_route(c.zip);
         r.ranges = false;
         t.server.put(kPackagePath, r);
       },
       &c},
      {"another package behind the same address between two requests",
       [&](RepairTest& t) {
         // The manifest already names the new layout; the old one answers the first ranged request.
         t.server.put("/data/latest.json",
                      manifest_json("2.0.0", t.server.url(kPackagePath), sha256_hex(relaid.zip)));
         t.server.replace_after(kPackagePath, 1, t.package_route(relaid.zip, "\"v2\""));
       },
       &relaid},
      {"a list naming a file the package lacks",
       [&](RepairTest& t) {
         Json list = Json::parse(list_of(c));
         list["MTA/extra.dll"] = sha256_hex("x");
         t.server.put("/data/checksum.json", list.dump());
       },
       &c, "MTA/extra.dll"},
      {"a list that disagrees with the package's entry",
       [&](RepairTest& t) {
         Json list = Json::parse(list_of(c));
         list["MTA/core.dll"] = sha256_hex("the next version");
         t.server.put("/data/checksum.json", list.dump());
       },
       &c, "MTA/core.dll"},
      {"no checksum list", [&](RepairTest& t) { t.server.put("/data/checksum.json", "not found", 404); }, &c},
      // Only the manifest's digest can vouch for an entry the list leaves out.
      {"a package with a file the list does not name",
       [&](RepairTest& t) { t.publish(t.package_route(unlisted.zip), sha256_hex(unlisted.zip), list_of(c)); },
       &unlisted},
      {"two listed entries that are one file after \"..\"",
       [&](RepairTest& t) { t.publish(t.package_route(dotted.zip), sha256_hex(dotted.zip), list_of(dotted)); },
       &dotted},
      {"two listed entries that are one file in Windows' letter case",
       [&](RepairTest& t) { t.publish(t.package_route(cased.zip), sha256_hex(cased.zip), list_of(cased)); },
       &cased},
      {"a cut inside the ranged transfer of an entry",
       [&](RepairTest& t) {
         Route cut = t.package_route(c.zip);
         cut.cut_after = 100 * 1024;
         t.server.replace_after(kPackagePath, 1, cut);
         t.server.replace_after(kPackagePath, 2, t.package_route(c.zip));
       },
       &c},
  };
  for (const auto& k : cases) {
    fs::remove_all(target);
    install_fully(c, package_route(c.zip));
    write_file(target / "MTA/core.dll", "damaged");
    k.setup(*this);
    Json got = run();
    if (k.stops_on) {
      EXPECT_EQ(got, (Json{{"error", std::string(client::kRepairStillDamaged) + "1 fajl (" + k.stops_on +
                                         "), mert a csomag nem egyezik az ellenorzolistaval."},
                           {"success", false}}))
          << k.name;
    } else {
      EXPECT_EQ(got["success"], true) << k.name << ": " << got.dump();
    }
    for (const auto& [name, content] : k.served->files) EXPECT_TRUE(read_file(target / name) == content) << k.name;
    auto asked = server.ranges_asked(kPackagePath);
    EXPECT_EQ(std::ranges::count(asked, std::string()), 1)
        << k.name << ": one whole download; asked " << Json(asked).dump();
    EXPECT_EQ(events_of("download").back()["downloaded"], k.served->zip.size()) << k.name;
    EXPECT_FALSE(fs::exists(target / ".valdren_repair.zip")) << k.name;
    EXPECT_FALSE(fs::exists(target / ".valdren_download.zip")) << k.name;
  }
}

// A repair the whole package cannot mend (the package and the list disagree) stops and says so; the
// update check then tells the page not to offer it again, until the package or the list changes.
TEST_F(RepairTest, ARepairTheWholePackageCannotMendIsNotOfferedAgain) {
  const Client c = make_client(), relaid = make_client(1);
  Json bad_list = Json::parse(list_of(c));
  bad_list["MTA/core.dll"] = sha256_hex("the next version");
  auto stopped_files = [&] {
    Dispatcher dispatcher(*host);
    auto check = call(dispatcher, "check_client_update",
                      {{"manifestUrl", server.url("/data/latest.json")}, {"clientDir", target.string()}});
    EXPECT_TRUE(check) << check.error();
    EXPECT_EQ((*check)["has_update"], false);
    return check->value("repair_stopped", Json());
  };
  struct Case {
    const char* name;
    std::function<void(RepairTest&)> change;
    const Client* then;  // what the repair installs once offered again
  } cases[] = {
      {"the list is mended", [&](RepairTest& t) { t.server.put("/data/checksum.json", list_of(c)); }, &c},
      {"another package, with a list that matches it",
       [&](RepairTest& t) { t.publish(t.package_route(relaid.zip, "\"v2\""), sha256_hex(relaid.zip), list_of(relaid)); },
       &relaid},
  };
  for (const auto& k : cases) {
    fs::remove_all(target);
    install_fully(c, package_route(c.zip));
    EXPECT_TRUE(stopped_files().is_null()) << k.name;
    server.put("/data/checksum.json", bad_list.dump());
    write_file(target / "MTA/core.dll", "damaged");

    Json got = run();
    ASSERT_EQ(got["success"], false) << k.name;
    EXPECT_TRUE(got["error"].get<std::string>().starts_with(client::kRepairStillDamaged)) << got.dump();
    EXPECT_EQ(host->events().back().second, (Json{{"message", got["error"]}, {"type", "error"}})) << k.name;
    // The whole package is in place and recorded: the uninstall finds every file of it.
    expect_installed(c);
    EXPECT_EQ(Json::parse(files_marker()).size(), c.files.size()) << k.name;
    EXPECT_EQ(stopped_files(), Json::array({"MTA/core.dll"})) << k.name << ": the same repair is not offered";
    EXPECT_EQ(stopped_files(), Json::array({"MTA/core.dll"})) << k.name << ": nor the next time";

    k.change(*this);
    EXPECT_TRUE(stopped_files().is_null()) << k.name << ": offered again after the change";
    got = run();
    EXPECT_EQ(got["success"], true) << k.name << ": " << got.dump();
    expect_installed(*k.then);
    EXPECT_FALSE(fs::exists(target / ".valdren_repair_stopped.json")) << k.name;
  }
}

// A package host (any https host may serve the package) that adds entries gets nothing onto the disk
// that neither the manifest's digest nor the checksum list vouches for, and no file of the player's
// into the files list that uninstall deletes by.
TEST_F(RepairTest, APackageHostCannotAddFiles) {
  const Client c = make_client();
  const std::string shot = "screenshots/mta-screen_2026-12-19.png";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> extra;
    // Empty where the planted name leads to a file that rightly exists, be it one of the install
    // or the player's own.
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"a library planted beside the game", {{"MTA/version.dll", "planted"}}, {"MTA/version.dll"}},
      {"a listed file's name through \"..\"", {{"MTA/../readme.txt", "planted"}}, {}},
#if defined(_WIN32)
      {"a listed file's name in another letter case", {{"README.TXT", "planted"}}, {}},
#else
      {"a listed file's name in another letter case", {{"README.TXT", "planted"}}, {"README.TXT"}},
#endif
      {"a file the player has", {{shot, "the player's"}}, {}},
  };
  for (const auto& k : cases) {
    fs::remove_all(target);
    install_fully(c, package_route(c.zip));
    const std::string full_list = files_marker();
    // Written after the install, so the files list does not know it. In the last case the planted
    // entry has the same content, which would make the player's file look like one already
    // installed.
    write_file(target / shot, "the player's");
    write_file(target / "MTA/core.dll", "damaged");
    // The manifest still names the real package's digest; the package host serves its own.
    server.put(kPackagePath, package_route(with_entries(c, k.extra).zip));

    Json got = run();
    // The repair does not accept the altered package and turns to the whole download, whose digest
    // then differs from the manifest's, so the run has to fail.
    EXPECT_EQ(got["success"], false) << k.name << ": " << got.dump();
    EXPECT_TRUE(got.value("error", "").starts_with("Hibas ellenorzoosszeg a csomagon")) << k.name << ": " << got.dump();
    for (const auto& [name, content] : c.files) {
      // This file was damaged beforehand and the run failed, so its content is left open.
      if (name != "MTA/core.dll") {
        EXPECT_TRUE(read_file(target / name) == content) << k.name << ": " << name;
      }
    }
    for (const auto& name : k.absent) EXPECT_FALSE(fs::exists(target / name)) << k.name << ": " << name;
    EXPECT_EQ(files_marker(), full_list) << k.name;

    Dispatcher dispatcher(*host);
    // uninstall_client takes no folder as an argument, so the path has to be saved first.
    ASSERT_TRUE(call(dispatcher, "save_install_path", {{"installPath", target.string()}}));
    ASSERT_TRUE(call(dispatcher, "uninstall_client"));
    EXPECT_EQ(read_file(target / shot), "the player's") << k.name;
    // Shows that the uninstall did delete the listed files; otherwise the player's file would
    // prove nothing by surviving.
    EXPECT_FALSE(fs::exists(target / "MTA/game_sa.dll")) << k.name;
  }
}

// Folder entries are not in the checksum list, so nothing vouches for them: a package host planting one
// where a later version puts a file, or at a launcher file's name, gets nothing made, and the versions
// after it still install.
TEST_F(RepairTest, APackageHostCannotPlantFolders) {
  const Client c = make_client();
  struct Case {
    const char* folder;
    const char* stands;  // what the planted folder would have put in the way
  } cases[] = {
      {"MTA/plugin.dll/x/", "MTA/plugin.dll"},
      {".valdren_download.zip/x/", ".valdren_download.zip"},
      {".Valdren_Files.json/", ".Valdren_Files.json"},
      {"maps/", "maps"},
  };
  for (const auto& k : cases) {
    fs::remove_all(target);
    install_fully(c, package_route(c.zip));
    write_file(target / "MTA/core.dll", "damaged");
    ZipBuilder planted;
    planted.folder("mods/").folder(k.folder);
    for (const auto& [name, content] : c.files) planted.file(name, content, ZIP_CM_STORE);
    server.put(kPackagePath, package_route(planted.bytes()));

    Json got = run();
    EXPECT_EQ(got["success"], false) << k.folder << ": " << got.dump();
    EXPECT_TRUE(got.value("error", "").starts_with("Hibas ellenorzoosszeg a csomagon")) << k.folder << ": " << got.dump();
    EXPECT_FALSE(fs::is_directory(target / k.stands)) << k.folder;

    const Client next = next_version(c, {{"MTA/plugin.dll", "a plugin"}}, {});
    publish(package_route(next.zip, "\"v3\""), sha256_hex(next.zip), list_of(next), "3.0.0");
    EXPECT_EQ(run()["success"], true) << k.folder;
    expect_installed(next, "3.0.0");
  }
}

// A server announcing a package over the limit is refused before anything is reserved or fetched.
TEST_F(RepairTest, APackageOverTheSizeLimitIsRefused) {
  const Client c = make_client();
  client::NetOptions limited;
  // One byte below the package, so the smallest possible excess must already be refused.
  limited.max_package_bytes = c.zip.size() - 1;
  const std::string refused = "A csomag tul nagy: " + std::to_string(c.zip.size()) + " bajt (legfeljebb " +
                              std::to_string(limited.max_package_bytes) + " bajt)";
  struct Case {
    const char* name;
    bool installed;  // a repair is tried first
    bool declared;
  } cases[] = {{"a whole download with its length", false, true},
               {"a whole download without a length", false, false},
               {"a repair", true, true}};
  for (const auto& k : cases) {
    fs::remove_all(target);
    Route route = package_route(c.zip);
    // Without a declared length the excess shows only while bytes arrive. The size in the message
    // is then not known beforehand, so that case compares just its beginning.
    route.declared = k.declared;
    if (k.installed) {
      // Installs through run(), which uses the normal limit; the lowered one applies only to the
      // run under test.
      install_fully(c, route);
      write_file(target / "MTA/core.dll", "damaged");
    } else {
      publish(route, sha256_hex(c.zip), list_of(c));
    }
    Json got = run_with(limited);
    EXPECT_EQ(got["success"], false) << k.name;
    if (k.declared) {
      EXPECT_EQ(got["error"], refused) << k.name;
    } else {
      EXPECT_TRUE(got.value("error", "").starts_with("A csomag tul nagy: ")) << k.name << ": " << got.dump();
    }
    EXPECT_FALSE(fs::exists(target / ".valdren_download.zip")) << k.name;
    EXPECT_FALSE(fs::exists(target / ".valdren_repair.zip")) << k.name;
    EXPECT_TRUE(events_of("extract").empty()) << k.name;
    if (k.installed) {
      EXPECT_EQ(server.ranges_asked(kPackagePath).size(), 2u) << k.name << ": the directory's tail, then the whole";
      // A refused package must leave the existing install in place.
      EXPECT_EQ(read_file(target / "readme.txt"), "Valdren");
    }
  }
}

// --- updates ----------------------------------------------------------------------------------

// The regular files below `root`, relative, with their content.
std::map<std::string, std::string> tree(const fs::path& root) {
  // generic_string() gives forward slashes on every platform. Markers are included as ordinary
  // files, while empty folders do not show.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
  return out;
}

class UpdateTest : public RepairTest {
 public:
  // `next` is built from it, so the order of these members matters.
  const Client old = make_client();
  // 1.15 MiB of about 4.7 MiB changed or new, and one file gone.
  const Client next = next_version(old, {{"MTA/core.dll", noise(1024 * 1024, 7)}, {"MTA/netc.dll", noise(150 * 1024, 8)}},
                                   {"readme.txt"});
  // Has to match the two noise sizes above: 1174 KiB, or 1202176 bytes. The checks on transferred
  // bytes are built on it.
  static constexpr std::uint64_t kChangedBytes = (1024 + 150) * 1024;
};

// An update in place must equal a fresh install in its result and cost little more than the
// changed bytes. The last part checks the first claim by comparing both folders, markers included.
TEST_F(UpdateTest, FetchesOnlyWhatChangedAndEndsAsAWholeDownloadWould) {
  install_fully(old, package_route(old.zip));
  write_file(target / "screenshot.png", "the player's");
#if !defined(_WIN32)  // Wine cannot make links
  // A link where a changed file goes is replaced, never written through.
  write_file(dir / "outside.dll", "outside");
  // create_symlink fails if the name is taken, so the installed file goes first.
  fs::remove(target / "MTA/core.dll");
  fs::create_symlink(dir / "outside.dll", target / "MTA/core.dll");
#endif
  publish(package_route(next.zip, "\"v2\""), sha256_hex(next.zip), list_of(next), "2.1.0");

  Json got = run();
  EXPECT_EQ(got, (Json{{"files", next.files.size()}, {"success", true}, {"version", "2.1.0"}}));
  expect_installed(next, "2.1.0");
  EXPECT_FALSE(fs::exists(target / "readme.txt")) << "a file the new version dropped";
  EXPECT_EQ(read_file(target / "screenshot.png"), "the player's");
#if !defined(_WIN32)
  EXPECT_EQ(read_file(dir / "outside.dll"), "outside");
#endif
  EXPECT_EQ(host->events().back().second, (Json{{"type", "done"}}));

  // The directory's tail, then the changed and new entries with their headers, each guarded.
  const std::size_t sent = server.bytes_sent(kPackagePath);
  EXPECT_GE(sent, kChangedBytes);
  EXPECT_LT(sent, kChangedBytes + 200 * 1024);
  // Both lists have one element per request, in the same order. The first request carries no
  // guard, as the new package's ETag is learned only from its answer; the later ones must carry
  // it, or pieces of two packages could be mixed.
  const auto ranges = server.ranges_asked(kPackagePath), guards = server.if_ranges_asked(kPackagePath);
  ASSERT_GE(ranges.size(), 2u);
  for (const auto& range : ranges) EXPECT_FALSE(range.empty());
  EXPECT_EQ(guards.front(), "");
  for (std::size_t i = 1; i < guards.size(); ++i) EXPECT_EQ(guards[i], "\"v2\"") << i;
  const auto downloads = events_of("download");
  ASSERT_FALSE(downloads.empty());
  EXPECT_EQ(downloads.back()["downloaded"], downloads.back()["total"]);
  EXPECT_GE(downloads.back()["total"].get<std::uint64_t>(), kChangedBytes);
  // "total" counts what this run transfers, and "package_size" still gives the full zip.
  EXPECT_EQ(downloads.back()["package_size"], next.zip.size());
  EXPECT_EQ(events_of("extract").size(), 2u);

  // A whole download into a fresh folder gives the same files and markers.
  const fs::path updated = target;
  // A fresh install would not have the player's file, so it must go before the comparison.
  fs::remove(updated / "screenshot.png");
  target = dir / "Whole";
  ASSERT_EQ(run()["success"], true);
  EXPECT_EQ(tree(updated), tree(target));
}

// A file the new version drops that is gone already (the player deleted it, or a cut update did) is
// forgotten like one the update deleted: a file the player later puts at that name is never the uninstall's.
TEST_F(UpdateTest, ADroppedFileAlreadyGoneLeavesTheFilesList) {
  struct Case {
    const char* name;
    bool ranges;
    std::string earlier_list;  // "" keeps the one the install wrote
  } cases[] = {
      {"in place", true, ""},
      {"whole package", false, ""},
      // What an update cut between a deletion and the list's rewrite left: both versions listed.
      {"after a cut update", true, R"(["Multi Theft Auto.exe","readme.txt","MTA/core.dll","old/gone.dll"])"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(target);
    install_fully(old, package_route(old.zip));
    fs::remove(target / "readme.txt");
    if (!k.earlier_list.empty()) write_file(target / ".valdren_files.json", k.earlier_list);
    Route route = package_route(next.zip, "\"v2\"");
    route.ranges = k.ranges;
    publish(route, sha256_hex(next.zip), list_of(next), "2.1.0");
    ASSERT_EQ(run()["success"], true);
    expect_installed(next, "2.1.0");
    auto listed = Json::parse(files_marker());
    for (const auto& name : listed) EXPECT_TRUE(fs::is_regular_file(target / name.get<std::string>())) << name;
    EXPECT_EQ(listed.size(), next.files.size()) << listed.dump();

    write_file(target / "readme.txt", "the player's own");
    write_file(target / "old/gone.dll", "the player's own too");
    RecordingHost h;
    Dispatcher dispatcher(h);
    ASSERT_TRUE(call(dispatcher, "save_install_path", {{"installPath", target.string()}}));
    ASSERT_TRUE(call(dispatcher, "uninstall_client"));
    EXPECT_EQ(read_file(target / "readme.txt"), "the player's own");
    EXPECT_EQ(read_file(target / "old/gone.dll"), "the player's own too");
    for (const auto& [name, content] : next.files) EXPECT_FALSE(fs::exists(target / name)) << name;
  }
}

// The first run replaces one file and fails at the next. The second judges each file by its
// content and not by the version marker, so it finds the first one done and fetches only the
// other.
TEST_F(UpdateTest, AnInterruptedUpdateIsFinishedWithoutFetchingAgain) {
  // Entries go in package order: "MTA/core.dll" is in place before "MTA/game_sa.dll" fails.
  const Client two = next_version(old, {{"MTA/core.dll", noise(1024 * 1024, 9)}, {"MTA/game_sa.dll", noise(200 * 1024, 10)}},
                                  {});
  install_fully(old, package_route(old.zip));
  publish(package_route(two.zip, "\"v2\""), sha256_hex(two.zip), list_of(two), "2.1.0");
  fs::remove(target / "MTA/game_sa.dll");
  // A folder with something in it cannot be replaced by a file, which makes the update fail at
  // this entry and not earlier.
  write_file(target / "MTA/game_sa.dll" / "in-the-way", "a folder where the new file goes");

  Json first = run();
  EXPECT_EQ(first["success"], false) << first.dump();
  EXPECT_EQ(read_file(target / ".valdren_version"), "2.0.0") << "the marker never names the new version over old files";
  EXPECT_TRUE(read_file(target / "MTA/core.dll") == two.files.at("MTA/core.dll"));
  EXPECT_EQ(read_file(target / "MTA/game_sa.dll" / "in-the-way"), "a folder where the new file goes");

  fs::remove_all(target / "MTA/game_sa.dll");
  // Clears the counters, so the limit below applies to the second run alone.
  server.put(kPackagePath, package_route(two.zip, "\"v2\""));
  Json second = run();
  EXPECT_EQ(second["success"], true) << second.dump();
  expect_installed(two, "2.1.0");
  // Between the two outcomes: the missing file has 200 KiB, and the one already replaced would add
  // 1 MiB.
  EXPECT_LT(server.bytes_sent(kPackagePath), 512u * 1024) << "the replaced file was fetched again";
  EXPECT_EQ(events_of("extract").size(), 1u);
}

// Every doubt about an update in place ends in the whole package, and the right install.
TEST_F(UpdateTest, FallsBackToTheWholePackage) {
  // 3 MiB of new content in a package of about 4.7 MiB is well above half, where fetching entry by
  // entry no longer pays.
  const Client most = next_version(old, {{"models/vehicles.img", noise(3 * 1024 * 1024, 11)}}, {});
  const Client relaid = next_version(next, {}, {}, true);
  struct Case {
    const char* name;
    std::function<void(UpdateTest&)> setup;
    const Client* served;
  };
  const Case cases[] = {
      {"an earlier install without its files list", [](UpdateTest& t) { fs::remove(t.target / ".valdren_files.json"); },
       &next},
      {"a list of another version",
       [&](UpdateTest& t) { t.server.put("/data/checksum.json", list_of(t.old)); }, &next},
      {"more than half of the package changed",
       [&](UpdateTest& t) {
         t.publish(t.package_route(most.zip, "\"v2\""), sha256_hex(most.zip), list_of(most), "2.1.0");
       },
       &most},
      {"a server without ranges",
       [&](UpdateTest& t) {
         Route r = t.package_route(t.next.zip, "\"v2\"");
         r.ranges = false;
         t.server.put(kPackagePath, r);
       },
       &next},
      {"a server without a validator to guard its ranges",
       [&](UpdateTest& t) { t.server.put(kPackagePath, t.package_route(t.next.zip, "")); }, &next},
      {"the package replaced on the server during the update",
       [&](UpdateTest& t) {
         t.server.put("/data/latest.json",
                      manifest_json("2.1.0", t.server.url(kPackagePath), sha256_hex(relaid.zip)));
         // The directory is still read from the old package. The entries are then asked for under
         // "v2", which the server no longer has, so the directory's offsets must not be used on
         // the new one.
         t.server.replace_after(kPackagePath, 1, t.package_route(relaid.zip, "\"v3\""));
       },
       &relaid},
  };
  for (const auto& k : cases) {
    fs::remove_all(target);
    install_fully(old, package_route(old.zip));
    publish(package_route(next.zip, "\"v2\""), sha256_hex(next.zip), list_of(next), "2.1.0");
    // Runs after publish(), so that a case can replace a single route and leave the rest of the
    // update in order.
    k.setup(*this);
    Json got = run();
    EXPECT_EQ(got["success"], true) << k.name << ": " << got.dump();
    for (const auto& [name, content] : k.served->files) EXPECT_TRUE(read_file(target / name) == content) << k.name << ": " << name;
    EXPECT_EQ(read_file(target / ".valdren_version"), "2.1.0") << k.name;
    auto asked = server.ranges_asked(kPackagePath);
    EXPECT_EQ(std::ranges::count(asked, std::string()), 1) << k.name << ": one whole download; asked " << Json(asked).dump();
    EXPECT_FALSE(fs::exists(target / ".valdren_repair.zip")) << k.name;
  }
}

#if !defined(_WIN32)  // links and pipes: Wine cannot make them
// Only a regular file counts as installed: anything else at a listed name is replaced by the file, and
// nothing is read or written through it.
TEST_F(RepairTest, WhatStandsInAFilesPlaceIsReplacedNeverFollowed) {
  const Client c = make_client();
  const fs::path outside = dir / "outside.txt";
  struct Case {
    const char* name;
    std::string file;
    std::function<void(const fs::path& at)> plant;
    std::string outside;  // what the file outside holds, before and after
  };
  const Case cases[] = {
      {"a pipe", "MTA/core.dll", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, ""},
      {"a link to the right content", "readme.txt",
       [&](const fs::path& at) { fs::create_symlink(outside, at); }, "Valdren"},
      {"a link to other content", "MTA/game_sa.dll", [&](const fs::path& at) { fs::create_symlink(outside, at); },
       "precious"},
  };
  for (const auto& k : cases) {
    fs::remove_all(target);
    install_fully(c, package_route(c.zip));
    write_file(outside, k.outside);
    const fs::path at = target / k.file;
    fs::remove(at);
    k.plant(at);

    // Run on another thread so that a blocked repair can be noticed. It sets `host`, which this
    // thread reads only after get() has returned.
    auto repair = std::async(std::launch::async, [&] { return run(); });
    if (repair.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << k.name << ": the repair waited on a pipe";
      // Whatever waits on the pipe is let go, so the test can end.
      int unblock = ::open(at.c_str(), O_WRONLY | O_NONBLOCK);
      if (unblock >= 0) ::close(unblock);
      repair.wait();
      continue;
    }
    EXPECT_EQ(repair.get()["success"], true) << k.name;
    // symlink_status looks at the name itself; a plain status would follow a link and accept the
    // regular file behind it.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at))) << k.name;
    expect_installed(c);
    EXPECT_TRUE(read_file(outside) == k.outside) << k.name;
    EXPECT_EQ(events_of("extract").size(), 1u) << k.name << ": that file alone is fetched";
  }
}

// One of our scratch names made another name of a player's file (a hard link) is replaced, never
// truncated or appended to.
TEST_F(RepairTest, AHardLinkAtAScratchNameIsReplacedNeverWrittenInto) {
  const Client c = make_client();
  const fs::path precious = dir / "precious.txt";
  for (const std::string scratch : {".valdren_download.zip", ".valdren_repair.zip"}) {
    fs::remove_all(target);
    fs::remove(precious);
    install_fully(c, package_route(c.zip));
    write_file(target / "MTA/core.dll", "damaged");
    write_file(precious, "precious");
    // A hard link is a regular file like any other, so a check for links does not catch it. Only a
    // new file under the scratch name keeps writes away from the shared content.
    fs::create_hard_link(precious, target / scratch);
    if (scratch == ".valdren_download.zip") {
      // A whole download, with a record that would resume the part.
      write_file(target / ".valdren_version", "1.9.0");
      // The record agrees with what the server publishes now, so the 8 bytes of "precious" pass
      // for a part to continue. Appending from there would write into the player's file.
      ASSERT_TRUE(client::write_download_record(
          target / ".valdren_download.json",
          {server.url(kPackagePath), c.zip.size(), sha256_hex(c.zip), "2.0.0", "\"v1\""}));
    }
    EXPECT_EQ(run()["success"], true) << scratch;
    EXPECT_EQ(read_file(precious), "precious") << scratch;
    expect_installed(c);
  }
}

TEST_F(RepairTest, LinksPlantedInTheFolderAreNeverWrittenThrough) {
  const Client c = make_client();
  const fs::path elsewhere = dir / "elsewhere";

  // A linked folder on the way to a damaged file stops the run before anything is written where it points.
  install_fully(c, package_route(c.zip));
  fs::create_directories(elsewhere);
  fs::remove_all(target / "MTA");
  fs::create_directory_symlink(elsewhere, target / "MTA");
  Json stopped = run();
  EXPECT_EQ(stopped["success"], false) << stopped.dump();
  EXPECT_EQ(stopped["error"], platform::os_error_text(ENOTDIR)) << stopped.dump();
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // A link at the repair's own scratch name is removed, never written through, and the repair goes on.
  fs::remove(target / "MTA");
  write_file(elsewhere / "precious.txt", "precious");
  fs::create_symlink(elsewhere / "precious.txt", target / ".valdren_repair.zip");
  EXPECT_EQ(run()["success"], true);
  EXPECT_TRUE(read_file(elsewhere / "precious.txt") == "precious");
  EXPECT_NE(server.ranges_asked(kPackagePath).back(), "") << "in place";
  expect_installed(c);
}
#endif

// Both ends are inclusive, so the last position must be below the total: 999 of 1000 is the final
// byte, 1000 is past it. The overflow case is one that wrapping would hide: 2^64 and 2^64+1 would
// become 0 and 1, and "0-0/1" is a proper range.
TEST(ContentRangeHeader, OnlyAWholeByteRangeWithItsTotalIsRead) {
  struct Case {
    const char* text;
    std::optional<std::array<std::uint64_t, 3>> range;
  } cases[] = {
      {"bytes 0-99/1000", std::array<std::uint64_t, 3>{0, 99, 1000}},
      {"bytes 999-999/1000", std::array<std::uint64_t, 3>{999, 999, 1000}},
      {"bytes 0-1000/1000", std::nullopt},  // past the end
      {"bytes 10-5/1000", std::nullopt},
      {"bytes 0-99/*", std::nullopt},  // an unknown total cannot be checked
      {"bytes */1000", std::nullopt},
      {"bytes -5-99/1000", std::nullopt},
      {"bytes 0-99/1000 ", std::nullopt},
      {"items 0-99/1000", std::nullopt},
      {"", std::nullopt},
      {"bytes 0-18446744073709551616/18446744073709551617", std::nullopt},  // overflow
  };
  for (const auto& c : cases) {
    auto got = client::parse_content_range(c.text);
    // Ends the test on a disagreement, so that below, a parsed range has an expected one to be
    // compared with.
    ASSERT_EQ(got.has_value(), c.range.has_value()) << c.text;
    if (got) {
      EXPECT_EQ((std::array{got->first, got->last, got->total}), *c.range) << c.text;
    }
  }
}

// The last segment of the path is replaced, and the query and fragment are dropped. They must go
// before the last slash is looked for: in "latest.json?x=/y#z" that slash is in the query. Without
// a path the last slash would be the scheme's own, so no address is given.
TEST(ChecksumListAddress, SitsBesideTheManifest) {
  EXPECT_EQ(client::checksum_list_url("https://dl.example/data/latest.json"),
            "https://dl.example/data/checksum.json");
  EXPECT_EQ(client::checksum_list_url("http://127.0.0.1:47800/data/latest.json?x=/y#z"),
            "http://127.0.0.1:47800/data/checksum.json");
  EXPECT_EQ(client::checksum_list_url("https://dl.example/latest.json"), "https://dl.example/checksum.json");
  EXPECT_EQ(client::checksum_list_url("https://dl.example"), std::nullopt);
  EXPECT_EQ(client::checksum_list_url("latest.json"), std::nullopt);
}

TEST(ChecksumListAddress, NamesEachVersionsListByOneEscapingRule) {
  struct Case {
    std::string_view version;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {
      {"1.6.0", "1.6.0"},
      {"2.0-beta_1", "2.0-beta_1"},
      {"1.0+build 7", "1.0%2Bbuild%207"},
      {"../../etc", "..%2F..%2Fetc"},
      {"ver\\zió", "ver%5Czi%C3%B3"},
      {"100%", "100%25"},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"", std::nullopt},
      {std::string_view("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) {
    auto got = client::version_file_name(c.version);
    ASSERT_EQ(got.has_value(), c.name.has_value()) << c.version;
    if (got) {
      EXPECT_EQ(*got, *c.name);
    }
  }
  EXPECT_TRUE(client::version_file_name(std::string(200, 'v')));
  EXPECT_FALSE(client::version_file_name(std::string(67, '/')));  // 201 bytes once escaped
}

TEST(ChecksumListAddress, PutsAVersionsListInAFolderNamedAfterTheList) {
  EXPECT_EQ(client::versioned_list_url("https://dl.example/data/checksum.json", "1.6.0"),
            "https://dl.example/data/checksum/1.6.0.json");
  EXPECT_EQ(client::versioned_list_url("http://127.0.0.1:47800/data/checksum.json?x=1#y", "1.0+b"),
            "http://127.0.0.1:47800/data/checksum/1.0%252Bb.json");
  EXPECT_EQ(client::versioned_list_url("https://dl.example/data/checksum.json", ".."), std::nullopt);
  EXPECT_EQ(client::versioned_list_url("https://dl.example", "1.0"), std::nullopt);
  EXPECT_EQ(client::versioned_list_url("checksum.json", "1.0"), std::nullopt);
}

}  // namespace
}  // namespace valdren::test
