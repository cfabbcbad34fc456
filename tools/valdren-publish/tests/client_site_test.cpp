// `valdren-publish client`: what it refuses, that its output depends on the input alone, and that the
// launcher's own readers read what it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "client/checksum_list.h"
#include "client/install.h"
#include "client/update_check.h"
#include "client/verify.h"
#include "client/zip_reader.h"
#include "client_site.h"
#include "crypto/sha256.h"
#include "publish_run.h"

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
                   const std::string& base = "https://cdn.valdren.example/") {
  return run_publish({"client", "--files", files.string(), "--version", version, "--base-url", base, "--site",
                      site.string()});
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
