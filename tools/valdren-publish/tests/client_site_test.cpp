// `valdren-publish client`: what it refuses, that its output depends on the input alone, and that the
// launcher's own readers read what it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "client/checksum_list.h"
#include "client/install.h"
#include "client/update_check.h"
#include "client/verify.h"
#include "client/zip_reader.h"
#include "client_site.h"
#include "crypto/sha256.h"
#include "publish_run.h"
#include "site_files.h"
#include "site_history.h"

namespace valdren::test {
namespace {

std::string sha256_hex(const std::string& bytes) { return crypto::to_hex(crypto::sha256(bytes)); }

// A small client: a program, a library, and a name with accents.
std::map<std::string, std::string> sample_client() {
  return {{"Multi Theft Auto.exe", "#!/bin/sh\nexit 0\n"},
          {"MTA/core.dll", std::string(70 * 1024, 'c') + "MZ"},
          {"mods/deathmatch/resources/valdren_hud/ikonok/jármű.png", "\x89PNG\r\n"},
          {"readme.txt", "Valdren kliens\n"}};
}

void write_client(const fs::path& folder, const std::map<std::string, std::string>& files) {
  for (const auto& [name, content] : files) write_file(folder / name, content);
  fs::permissions(folder / "Multi Theft Auto.exe", fs::perms::owner_exec | fs::perms::group_exec |
                                                       fs::perms::others_exec, fs::perm_options::add);
}

PublishRun publish(const fs::path& files, const fs::path& site, const std::string& version = "2.0.0",
                   const std::string& base = "https://cdn.valdren.example/", std::vector<std::string> more = {}) {
  std::vector<std::string> args{"client", "--files", files.string(), "--version", version, "--base-url", base,
                                "--site", site.string()};
  args.insert(args.end(), more.begin(), more.end());
  return run_publish(args);
}

Json manifest_of(const fs::path& site) { return Json::parse(read_file(site / "data" / "latest.json")); }

// Bytes deflate cannot shrink.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

TEST(PublishClient, RefusesWhatTheLauncherWouldSkipOrRefuse) {
  using Setup = std::function<void(const fs::path&)>;
  auto file = [](std::string name) -> Setup { return [name](const fs::path& d) { write_file(d / name, "x"); }; };
  struct Case {
    std::string what;
    Setup setup;
    std::vector<std::string> named;  // each must be in the refusal
  } cases[] = {
      {"device name", file("MTA/CON"), {"MTA/CON"}},
      {"device name with an extension", file("nul.txt"), {"nul.txt"}},
      {"numbered device", file("MTA/com1.dll"), {"MTA/com1.dll"}},
      {"stream or drive", file("a:b.txt"), {"a:b.txt"}},
      {"trailing dot", file("MTA/core."), {"MTA/core."}},
      {"trailing space", file("readme.txt "), {"readme.txt "}},
      {"short alias", file("MULTIT~1.EXE"), {"MULTIT~1.EXE"}},
      {"backslash", file("MTA\\..\\..\\escape.dll"), {"MTA\\..\\..\\escape.dll"}},
      {"character Windows cannot store", file("what?.txt"), {"what?.txt"}},
      {"control character", file("tab\there.txt"), {"tab\there.txt"}},
      {"not UTF-8", file("\xff\xfe.txt"), {"\xff\xfe.txt"}},
      {"folder with a device name", file("aux/inside.txt"), {"aux"}},
      {"version marker", file(".valdren_version"), {".valdren_version"}},
      {"marker in another case", file(".VALDREN_files.json"), {".VALDREN_files.json"}},
      {"temporary name below", file("MTA/.valdren_tmp_0123456789abcdef"), {"MTA/.valdren_tmp_0123456789abcdef"}},
      {"lock", file(".valdren_lock"), {".valdren_lock"}},
      {"symlink to a file",
       [](const fs::path& d) { fs::create_symlink("/etc/passwd", d / "MTA" / "linked.dll"); },
       {"MTA/linked.dll"}},
      {"symlink to a folder", [](const fs::path& d) { fs::create_directory_symlink("/etc", d / "etc"); }, {"etc"}},
      {"pipe", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0644), 0); }, {"pipe"}},
      {"letter-case twins", file("MTA/CORE.dll"), {"MTA/CORE.dll", "MTA/core.dll"}},
      {"accented twins", file("mods/deathmatch/resources/valdren_hud/ikonok/JÁRMŰ.png"),
       {"JÁRMŰ.png", "jármű.png"}},
      {"folder twins", file("mta/other.dll"), {"mta", "MTA"}},
      {"Greek accented twins",
       [](const fs::path& d) {
         write_file(d / "ikonok/\u03AC.png", "x");  // ά
         write_file(d / "ikonok/\u0386.png", "y");  // Ά
       },
       {"ikonok/\u03AC.png", "ikonok/\u0386.png"}},
      {"file and folder twins", file("Readme.TXT/inner"), {"Readme.TXT", "readme.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_client(dir / "client", sample_client());
    c.setup(dir / "client");
    auto run = publish(dir / "client", dir / "site");
    EXPECT_EQ(run.exit_code, 1) << run.output;
    for (const auto& name : c.named) EXPECT_NE(run.output.find(name), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("nothing was written"), std::string::npos) << run.output;
    EXPECT_EQ(files_below(dir / "site"), std::vector<std::string>{});
  }

  // Every offender at once, so one run tells the operator everything to fix.
  TempDir dir;
  write_client(dir / "client", sample_client());
  for (const char* name : {"CON", "MTA/x.", ".valdren_version"}) write_file(dir / "client" / name, "x");
  auto run = publish(dir / "client", dir / "site");
  EXPECT_EQ(run.exit_code, 1);
  for (const char* name : {"CON:", "MTA/x.:", ".valdren_version:"})
    EXPECT_NE(run.output.find(std::string("\n  ") + name), std::string::npos) << run.output;
}

// Another account that may write the client folder swaps what the walk saw for a way to the
// operator's own private file between the walk and the packing: the run stops, and nothing of that
// file, nor anything else, is published.
TEST(PublishClient, WhatChangedAfterTheWalkIsRefusedNeverPacked) {
  const std::string secret = "-----BEGIN OPENSSH PRIVATE KEY----- the operator's own";
  using Swap = std::function<void(const fs::path& client, const fs::path& outside)>;
  struct Case {
    std::string what;
    Swap swap;
    std::string named;
  } cases[] = {
      {"a file for a link to a private file",
       [](const fs::path& c, const fs::path& o) {
         fs::remove(c / "MTA/core.dll");
         fs::create_symlink(o / "id_ed25519", c / "MTA/core.dll");
       },
       "MTA/core.dll"},
      {"a folder for a link to a private folder",
       [](const fs::path& c, const fs::path& o) {
         fs::create_directory(o / "keys");
         fs::copy_file(o / "id_ed25519", o / "keys/core.dll");
         fs::rename(c / "MTA", o / "old-MTA");
         fs::create_directory_symlink(o / "keys", c / "MTA");
       },
       "MTA"},
      {"a file for another file of the same name",
       [](const fs::path& c, const fs::path& o) {
         fs::copy_file(o / "id_ed25519", c / "MTA/planted");
         fs::rename(c / "MTA/planted", c / "MTA/core.dll");
       },
       "MTA/core.dll"},
      {"a folder for another folder of the same name",
       [](const fs::path& c, const fs::path& o) {
         fs::rename(c / "MTA", o / "old-MTA");
         fs::create_directory(c / "MTA");
         fs::copy_file(o / "id_ed25519", c / "MTA/core.dll");
       },
       "MTA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_client(dir / "client", sample_client());
    write_file(dir / "home/id_ed25519", secret);
    fs::permissions(dir / "home/id_ed25519", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    publish::ClientRequest request;
    request.files = dir / "client";
    request.version = "2.0.0";
    request.base_url = "https://cdn.valdren.example/";
    request.site = dir / "site";
    bool swapped = false;
    request.after_walk = [&] {
      c.swap(dir / "client", dir / "home");
      swapped = true;
    };
    auto got = publish::publish_client(request);
    ASSERT_TRUE(swapped);
    ASSERT_FALSE(got.has_value()) << "published " << got->package;
    EXPECT_NE(got.error().find("changed after the folder was read"), std::string::npos) << got.error();
    EXPECT_NE(got.error().find(c.named), std::string::npos) << got.error();
    EXPECT_EQ(files_below(dir / "site"), std::vector<std::string>{});
  }
}

TEST(PublishClient, RefusesBadVersionsAndAddresses) {
  struct Case {
    std::string version, base;
  } cases[] = {
      // Versions are opaque text named by one escaping rule, but some name no file or never match the
      // launcher's trimmed marker.
      {"", "https://cdn.valdren.example"},
      {".", "https://cdn.valdren.example"},
      {"..", "https://cdn.valdren.example"},
      {" 2.0", "https://cdn.valdren.example"},
      {"2.0 ", "https://cdn.valdren.example"},
      {"2.0\n", "https://cdn.valdren.example"},
      {"2.0\xff", "https://cdn.valdren.example"},
      {std::string(70, '%'), "https://cdn.valdren.example"},
      {"2.0", "ftp://cdn.valdren.example"},
      {"2.0", "http://cdn.valdren.example"},  // plain http leaves the computer
      {"2.0", "https://cdn.valdren.example/a b"},
      {"2.0", "https://cdn.valdren.example/?x=1"},
      {"2.0", "cdn.valdren.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.base);
    TempDir dir;
    write_client(dir / "client", sample_client());
    auto run = publish(dir / "client", dir / "site", c.version, c.base);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_EQ(files_below(dir / "site"), std::vector<std::string>{});
  }
}

TEST(PublishClient, SameInputGivesTheSameBytesAndFileTime) {
  TempDir dir;
  write_client(dir / "client", sample_client());
  auto touch = [&](fs::file_time_type when) {
    for (const auto& e : fs::recursive_directory_iterator(dir / "client"))
      if (e.is_regular_file()) fs::last_write_time(e.path(), when);
  };
  touch(fs::file_time_type::clock::now() - std::chrono::hours(30));

  auto first = publish(dir / "client", dir / "one");
  ASSERT_EQ(first.exit_code, 0) << first.output;
  // Another zone on the packing machine changes nothing either.
  const char* zone = std::getenv("TZ");
  const std::string old_zone = zone ? zone : "";
  ::setenv("TZ", "VLD-05", 1);  // a POSIX zone, no time-zone data needed
  auto second = publish(dir / "client", dir / "two");
  // A fresh checkout: the same files with new times, into a site that holds the package already.
  const auto package = files_below(dir / "one").back();
  const auto before = site_state(dir / "one");
  touch(fs::file_time_type::clock::now());
  auto again = publish(dir / "client", dir / "one");
  zone ? ::setenv("TZ", old_zone.c_str(), 1) : ::unsetenv("TZ");
  ASSERT_EQ(second.exit_code, 0) << second.output;
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_EQ(first.output, second.output);
  EXPECT_NE(again.output.find("the site holds this package already"), std::string::npos) << again.output;

  const auto names = files_below(dir / "one");
  EXPECT_EQ(names, (std::vector<std::string>{"data/checksum.json", "data/checksum/2.0.0.json", "data/history.json",
                                             "data/latest.json", package}))
      << "no leftovers";
  EXPECT_TRUE(site_state(dir / "one").at(package) == before.at(package)) << "the package was left as it was";
  for (const auto& name : names) {
    if (name == "data/history.json") continue;  // the time of the publish
    EXPECT_TRUE(read_file(dir / "one" / name) == read_file(dir / "two" / name)) << name;
  }
  // The package's time comes from its content, never from the files' times.
  EXPECT_EQ(fs::last_write_time(dir / "one" / package), fs::last_write_time(dir / "two" / package));
  EXPECT_LT(fs::last_write_time(dir / "one" / package), fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));

  // One changed byte is a new package at a new address.
  write_file(dir / "client" / "readme.txt", "Valdren kliens!\n");
  auto changed = publish(dir / "client", dir / "one", "2.0.1");
  ASSERT_EQ(changed.exit_code, 0) << changed.output;
  EXPECT_EQ(files_below(dir / "one").size(), 7u);
  EXPECT_NE(fs::last_write_time(dir / "one" / package), fs::last_write_time(dir / "one" / files_below(dir / "one")[6]));
}

// A site that holds a version the launcher reads whole: its manifest names a package that is there, and
// the current list and that version's own list are the package's.
void expect_consistent(const fs::path& site) {
  auto manifest = manifest_of(site);
  const std::string version = manifest["version"], url = manifest["url"];
  const std::string prefix = "https://cdn.valdren.example/";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  const fs::path package = site / url.substr(prefix.size());
  ASSERT_TRUE(fs::is_regular_file(package)) << package;
  EXPECT_EQ(manifest["sha256"], sha256_hex(read_file(package)));
  auto listed = publish::versioned_list_path(version);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(read_file(site / *listed) == read_file(site / "data" / "checksum.json")) << version;
  auto list = publish::read_list(site / *listed);
  ASSERT_TRUE(list);
  auto archive = client::ZipReader::open(package);
  ASSERT_TRUE(archive);
  std::size_t files = 0;
  for (std::uint64_t i = 0; i < archive->size(); ++i) files += !archive->name(i).ends_with('/');
  EXPECT_EQ(files, list->size());
  auto history = publish::read_history(site);
  ASSERT_TRUE(history && !history->empty());
  EXPECT_EQ(history->back().version, version);
  EXPECT_FALSE(fs::exists(site / publish::kHolderPath)) << "the holder file goes with the lock";
}

// Everything that would break players is refused in one run, and the site stays as it was.
TEST(PublishClient, RefusesWhatWouldBreakPlayersAllAtOnce) {
  TempDir dir;
  write_client(dir / "client", sample_client());
  ASSERT_EQ(publish(dir / "client", dir / "site").exit_code, 0);
  const auto before = site_state(dir / "site");

  // The program one folder too deep, and the version already published with other content.
  auto deeper = sample_client();
  deeper["readme.txt"] = "Valdren kliens 2\n";
  write_client(dir / "deeper" / "kliens", deeper);
  auto run = publish(dir / "deeper", dir / "site");
  EXPECT_EQ(run.exit_code, 1) << run.output;
  for (const std::string said :
       {"2 reason(s)", "Multi Theft Auto.exe is not at the top", "found at kliens/Multi Theft Auto.exe",
        "the version 2.0.0 was published", "first differing files: MTA/core.dll, Multi Theft Auto.exe, "
        "kliens/MTA/core.dll, kliens/Multi Theft Auto.exe, kliens/mods/deathmatch/resources/valdren_hud/ikonok/jármű.png and 3 more",
        "nothing was written"})
    EXPECT_NE(run.output.find(said), std::string::npos) << said << "\n" << run.output;
  EXPECT_TRUE(site_state(dir / "site") == before);

  // Only the changed file is named when the rest is the same.
  write_file(dir / "client" / "readme.txt", "Valdren kliens 2\n");
  run = publish(dir / "client", dir / "site");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("first differing files: readme.txt)"), std::string::npos) << run.output;
  EXPECT_TRUE(site_state(dir / "site") == before);

  // A switch where a value belongs is refused, never taken for the value.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version", "--dry-run", "--files", (dir / "client").string()},
        {"--files", "--json", "--version", "2.1"}, {"--files", (dir / "client").string(), "--version", "--dry-run"}}) {
    std::vector<std::string> all{"client", "--base-url", "https://cdn.valdren.example", "--site", (dir / "site").string()};
    all.insert(all.end(), args.begin(), args.end());
    auto refused = run_publish(all);
    EXPECT_EQ(refused.exit_code, 2) << refused.output;
    EXPECT_NE(refused.output.find("option without a value"), std::string::npos) << refused.output;
  }
  EXPECT_TRUE(site_state(dir / "site") == before);
}

// A dry run writes nothing and tells what would be written and what players would fetch; the real run
// then does that. One library changed, one file renamed: a player fetches that library alone.
TEST(PublishClient, DryRunAndCostReport) {
  TempDir dir;
  auto files = sample_client();
  files["MTA/game_sa.dll"] = noise(300 * 1024, 1);
  files["MTA/netc.dll"] = noise(40 * 1024, 2);
  write_client(dir / "v1", files);
  auto first = publish(dir / "v1", dir / "site", "2.0.0", "https://cdn.valdren.example/", {"--json"});
  ASSERT_EQ(first.exit_code, 0) << first.output;
  EXPECT_EQ(Json::parse(first.output)["costs"], Json::array()) << "nobody to update yet";

  files["MTA/netc.dll"] = noise(40 * 1024, 3);
  files["olvass.txt"] = files["readme.txt"];  // renamed: copied locally
  files.erase("readme.txt");
  write_client(dir / "v2", files);
  const auto before = site_state(dir / "site");
  auto dry = publish(dir / "v2", dir / "site", "2.1.0", "https://cdn.valdren.example/", {"--dry-run", "--json"});
  ASSERT_EQ(dry.exit_code, 0) << dry.output;
  EXPECT_TRUE(site_state(dir / "site") == before) << "byte for byte";
  auto said = Json::parse(dry.output);
  EXPECT_EQ(said["dry_run"], true);
  EXPECT_EQ(said["written"], (Json{said["package"], "data/checksum/2.1.0.json", "data/checksum.json",
                                    "data/history.json", "data/latest.json"}));
  EXPECT_EQ(said["upload_order"],
            (Json{said["package"], "data/checksum/2.1.0.json", "data/checksum.json", "data/latest.json"}));
  ASSERT_EQ(said["costs"].size(), 1u);
  const auto cost = said["costs"][0];
  EXPECT_EQ(cost["from"], "2.0.0");
  EXPECT_EQ(cost["changed"], 1);
  EXPECT_EQ(cost["copied"], 1);
  const std::uint64_t fetched = cost["fetched"], package = cost["package"];
  EXPECT_GT(fetched, 40u * 1024) << "the changed library";
  EXPECT_LT(fetched, 40u * 1024 + 4096) << "its headers and the directory, nothing else";
  EXPECT_GT(package, 340u * 1024);

  auto human = publish(dir / "v2", dir / "site", "2.1.0", "https://cdn.valdren.example/", {"--dry-run"});
  EXPECT_NE(human.output.find("dry run, nothing written"), std::string::npos) << human.output;
  EXPECT_NE(human.output.find("from 2.0.0: " + std::to_string(fetched) + " bytes"), std::string::npos) << human.output;
  EXPECT_TRUE(site_state(dir / "site") == before);

  auto real = publish(dir / "v2", dir / "site", "2.1.0", "https://cdn.valdren.example/", {"--json"});
  ASSERT_EQ(real.exit_code, 0) << real.output;
  auto done = Json::parse(real.output);
  EXPECT_EQ(done["costs"], said["costs"]);
  EXPECT_EQ(done["sha256"], said["sha256"]);
  EXPECT_EQ(files_below(dir / "site").size(), 7u);
  expect_consistent(dir / "site");
}

// A site published before versions kept lists of their own: its current version is taken into the
// history, with its list under its name, uploaded before anything else names the new version.
TEST(PublishClient, AdoptsTheCurrentVersionOfAnOlderSite) {
  TempDir dir;
  write_client(dir / "client", sample_client());
  ASSERT_EQ(publish(dir / "client", dir / "site").exit_code, 0);
  fs::remove(dir / "site" / "data" / "history.json");
  fs::remove_all(dir / "site" / "data" / "checksum");
  const std::string old_list = read_file(dir / "site" / "data" / "checksum.json");

  write_file(dir / "client" / "readme.txt", "2.1\n");
  auto run = publish(dir / "client", dir / "site", "2.1.0", "https://cdn.valdren.example/", {"--json"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  auto said = Json::parse(run.output);
  EXPECT_EQ(said["upload_order"], (Json{said["package"], "data/checksum/2.0.0.json", "data/checksum/2.1.0.json",
                                        "data/checksum.json", "data/latest.json"}));
  EXPECT_TRUE(read_file(dir / "site" / "data/checksum/2.0.0.json") == old_list);
  ASSERT_EQ(said["costs"].size(), 1u);
  EXPECT_EQ(said["costs"][0]["from"], "2.0.0");
  EXPECT_EQ(said["costs"][0]["changed"], 1);
  auto history = publish::read_history(dir / "site");
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ(history->front().version, "2.0.0");
  expect_consistent(dir / "site");
}

// One run at a time: a second waits for the first, and refuses, naming it, once it has waited long
// enough. Two runs started together both publish, one after the other.
TEST(PublishClient, OneRunAtATimePerSite) {
  TempDir dir;
  write_client(dir / "client", sample_client());
  ASSERT_EQ(publish(dir / "client", dir / "site").exit_code, 0);
  const auto before = site_state(dir / "site");
  {
    auto held = publish::SiteLock::take(dir / "site", std::chrono::milliseconds(0));
    ASSERT_TRUE(held) << held.error();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"client", "--files", (dir / "client").string(), "--version", "2.1", "--base-url",
                                   "https://cdn.valdren.example", "--site", (dir / "site").string(), "--wait", "1"},
          {"prune", "--keep", "1", "--site", (dir / "site").string(), "--wait", "0"}}) {
      auto refused = run_publish(args);
      EXPECT_EQ(refused.exit_code, 1) << refused.output;
      EXPECT_NE(refused.output.find("another run is publishing to"), std::string::npos) << refused.output;
      EXPECT_NE(refused.output.find(publish::this_run() + ", since "), std::string::npos) << refused.output;
    }
    // Released while the next run waits: that run goes ahead.
    PublishRun waited;
    std::thread next([&] { waited = publish(dir / "client", dir / "site", "2.2"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto after_wait = site_state(dir / "site");
    after_wait.erase(publish::kHolderPath);
    EXPECT_TRUE(after_wait == before) << "nothing written while the lock was held";
    held = std::unexpected(std::string("released"));
    next.join();
    EXPECT_EQ(waited.exit_code, 0) << waited.output;
  }
  EXPECT_EQ(manifest_of(dir / "site")["version"], "2.2");

  // Two at once, of different clients.
  auto other = sample_client();
  other["readme.txt"] = "masik\n";
  write_client(dir / "other", other);
  PublishRun a, b;
  std::thread one([&] { a = publish(dir / "client", dir / "site", "3.0"); });
  std::thread two([&] { b = publish(dir / "other", dir / "site", "3.1"); });
  one.join();
  two.join();
  EXPECT_EQ(a.exit_code, 0) << a.output;
  EXPECT_EQ(b.exit_code, 0) << b.output;
  expect_consistent(dir / "site");
  auto history = publish::read_history(dir / "site");
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 4u);
  EXPECT_EQ(history->back().version, manifest_of(dir / "site")["version"]) << "the manifest is the last publish's";
}

// A rollback publishes an older version's package and list as a new version without its folder; prune
// keeps the newest versions and whatever the manifest names.
TEST(PublishClient, RollbackAndPrune) {
  TempDir dir;
  std::vector<std::string> packages;
  for (const std::string version : {"1.0", "1.1", "1.2"}) {
    auto files = sample_client();
    files["readme.txt"] = "Valdren kliens " + version + "\n";
    write_client(dir / version, files);
    auto run = publish(dir / version, dir / "site", version);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    packages.push_back(manifest_of(dir / "site")["url"].get<std::string>().substr(28));
  }
  const auto before = site_state(dir / "site");
  fs::remove_all(dir / "1.0");
  auto rollback = run_publish({"client", "--from-version", "1.0", "--version", "1.3", "--base-url",
                               "https://cdn.valdren.example", "--site", (dir / "site").string()});
  ASSERT_EQ(rollback.exit_code, 0) << rollback.output;
  EXPECT_NE(rollback.output.find("from 1.2: "), std::string::npos) << rollback.output;
  expect_consistent(dir / "site");
  EXPECT_EQ(manifest_of(dir / "site")["url"], "https://cdn.valdren.example/" + packages[0]);
  EXPECT_TRUE(site_state(dir / "site").at(packages[0]) == before.at(packages[0])) << "the package left as it was";
  EXPECT_TRUE(read_file(dir / "site" / "data/checksum/1.3.json") == read_file(dir / "site" / "data/checksum/1.0.json"));

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--from-version", "0.9", "--version", "1.4"}, {"--from-version", "1.1", "--version", "1.2"}}) {
    std::vector<std::string> all{"client", "--base-url", "https://cdn.valdren.example", "--site", (dir / "site").string()};
    all.insert(all.end(), args.begin(), args.end());
    const auto now = site_state(dir / "site");
    auto refused = run_publish(all);
    EXPECT_EQ(refused.exit_code, 1) << refused.output;
    EXPECT_TRUE(site_state(dir / "site") == now);
  }

  // The newest version is 1.3, which shares 1.0's package: 1.1 and 1.2 go, and so does 1.0's list.
  const auto kept = site_state(dir / "site");
  auto dry = run_publish({"prune", "--keep", "1", "--site", (dir / "site").string(), "--dry-run", "--json"});
  ASSERT_EQ(dry.exit_code, 0) << dry.output;
  EXPECT_TRUE(site_state(dir / "site") == kept);
  const Json gone = {packages[1], "data/checksum/1.1.json", packages[2], "data/checksum/1.2.json", "data/checksum/1.0.json"};
  auto removed = Json::parse(dry.output)["removed"];
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()), std::set<std::string>(gone.begin(), gone.end()));
  auto pruned = run_publish({"prune", "--keep", "1", "--site", (dir / "site").string()});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.output;
  for (const auto& path : gone) EXPECT_FALSE(fs::exists(dir / "site" / path.get<std::string>())) << path;
  expect_consistent(dir / "site");
  // A pruned version still means its content: published again with other files, it is refused.
  auto files = sample_client();
  write_client(dir / "again", files);
  auto refused = publish(dir / "again", dir / "site", "1.1");
  EXPECT_EQ(refused.exit_code, 1) << refused.output;
  EXPECT_NE(refused.output.find("its list has been pruned"), std::string::npos) << refused.output;
}

// ZIP64 (a package or a file over 4 GiB) is left to libzip, which writes it only when sizes need it and
// offers no way to force it; a sparse multi-GiB file would still be packed byte by byte, too slow here.
TEST(PublishClient, LauncherReadsWhatIsWritten) {
  TempDir dir;
  const auto files = sample_client();
  write_client(dir / "client", files);
  auto run = publish(dir / "client", dir / "site", "2.0.0+valdren.1", "https://cdn.valdren.example/kliens/");
  ASSERT_EQ(run.exit_code, 0) << run.output;

  auto manifest = client::decode_manifest(read_file(dir / "site" / "data" / "latest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->version, "2.0.0+valdren.1");
  const std::string prefix = "https://cdn.valdren.example/kliens/";
  ASSERT_TRUE(manifest->url.starts_with(prefix)) << manifest->url;
  const fs::path package = dir / "site" / manifest->url.substr(prefix.size());
  ASSERT_TRUE(fs::is_regular_file(package)) << package;
  EXPECT_EQ(manifest->sha256, sha256_hex(read_file(package)));
  EXPECT_EQ(client::checksum_list_url(manifest->url.substr(0, prefix.size()) + "data/latest.json"),
            prefix + "data/checksum.json");

  auto list = client::decode_checksum_list(read_file(dir / "site" / "data" / "checksum.json"));
  ASSERT_TRUE(list);
  std::map<std::string, std::string> listed;
  for (const auto& e : *list) listed[e.name] = e.expected;
  std::map<std::string, std::string> wanted;
  for (const auto& [name, content] : files) wanted[name] = sha256_hex(content);
  EXPECT_EQ(listed, wanted);

  // The package holds exactly the listed files, each with the listed content, and keeps the
  // program's executable bit; folders come as entries of their own.
  auto archive = client::ZipReader::open(package);
  ASSERT_TRUE(archive) << archive.error();
  std::map<std::string, std::string> packed;
  for (std::uint64_t i = 0; i < archive->size(); ++i) {
    const std::string name = archive->name(i);
    auto where = client::entry_target("/", name);
    ASSERT_NE(where.kind, client::EntryTarget::Kind::skip) << name;
    if (where.kind == client::EntryTarget::Kind::folder) continue;
    auto entry = archive->open_entry(i);
    ASSERT_TRUE(entry) << entry.error();
    std::string content(1 << 20, '\0');
    auto n = entry->read(content.data(), content.size());
    ASSERT_TRUE(n) << n.error();
    content.resize(*n);
    packed[name] = sha256_hex(content);
    EXPECT_EQ((archive->unix_permissions(i) & 0111) != 0, name == "Multi Theft Auto.exe") << name;
  }
  EXPECT_EQ(packed, wanted);
  EXPECT_NE(run.output.find("sha256   " + *manifest->sha256), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("4 files"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace valdren::test
