// The Linux launcher's game start through Wine: which Wine and which prefix it takes, what the player is
// told when it cannot start the game, and a real start of the Windows game stand-in under Debian's Wine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/verify.h"
#include "command/dispatcher.h"
#include "fixtures/client/digests.h"
#include "fixtures/client/package_server.h"
#include "platform/platform.h"
#include "state/settings.h"
#include "support/temp_env.h"
#include "valdren/build_config.h"

namespace valdren::test {
namespace {

using namespace std::chrono_literals;

const std::string kNoWine =
    "Nem talalhato a Wine: a jatek inditasahoz Wine szukseges. Telepitsd: sudo apt install wine";

// An environment variable set (or, with nullopt, unset) for one scope; the launcher's children inherit it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

Json error(const std::string& text) { return Json{{"message", text}, {"type", "error"}}; }
Json gave_up(const std::string& text) { return Json{{"error", text}, {"ok", false}}; }

std::string address() { return "mtasa://" + std::string(config::game_host) + ":22003"; }

class WineStartTest : public IsolatedHome {
 protected:
  struct Run {
    Answer answer;
    std::vector<Json> events;
    std::vector<int> exits;
  };

  // One verification and start of the install folder `folder`, with a host of its own.
  Run verify(const fs::path& folder) {
    RecordingHost host;
    Dispatcher dispatcher{host};
    client::VerifyOptions options;
    options.exit_delay = 1ms;
    CommandContext ctx = dispatcher.context();
    Json args{{"checksumJsonUrl", server.url("/data/checksum.json")}, {"installPath", folder.string()}};
    Run run{client::verify_install_checksums_with(args, ctx, options), {}, {}};
    dispatcher.wait_idle();
    for (const auto& [name, payload] : host.events()) run.events.push_back(payload);
    run.exits = host.exits();
    return run;
  }

  // The game in `folder` as a script that writes the stand-in's record (the runners here execute it). It
  // names mv by its path, as the search path is the test's.
  fs::path install_game(const fs::path& folder) {
    fs::path record = folder.parent_path() / (folder.filename().string() + ".started");
    write_file(folder / "Multi Theft Auto.exe",
               "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; pwd -P; } > '" + record.string() +
                   ".tmp' && /bin/mv '" + record.string() + ".tmp' '" + record.string() + "'\n");
    fs::permissions(folder / "Multi Theft Auto.exe", fs::perms::owner_all);
    return record;
  }

  // A Wine stand-in that notes how it was found and the prefix it got, then runs the game itself.
  fs::path fake_wine(const fs::path& path) {
    write_file(path, "#!/bin/sh\n{ echo \"$0\"; echo \"$WINEPREFIX\"; } > '" + wine_record.string() +
                         "'\nexec \"$@\"\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  void save(const std::optional<std::string>& wine_path, const std::optional<std::string>& wine_prefix) {
    state::Settings settings;
    settings.wine_path = wine_path;
    settings.wine_prefix = wine_prefix;
    ASSERT_TRUE(state::save_settings(settings));
  }

  PackageServer server;
  TempDir dir;
  fs::path wine_record = dir / "wine.record";
  bool published = [this] {
    server.put("/data/checksum.json", "{}");
    return true;
  }();
};

// Told at once, before the list is fetched or a file is hashed, so the player never waits through a
// verification to learn it. The working folder's own programs never stand in for a missing Wine.
TEST_F(WineStartTest, WithoutWineThePlayerIsToldBeforeAnyVerification) {
  fs::create_directories(dir / "empty");
  fake_wine(dir / "relative" / "wine");
  fake_wine(dir / "wine64");
  ScopedWorkingFolder here(dir.path());
  ScopedEnv path("PATH", (dir / "empty").string() + "::relative:.");
  fs::path record = install_game(dir / "Valdren");

  Run run = verify(dir / "Valdren");
  EXPECT_EQ(run.answer, gave_up(kNoWine));
  EXPECT_EQ(run.events, std::vector<Json>{error(kNoWine)});
  EXPECT_EQ(server.hits("/data/checksum.json"), 0);
  EXPECT_TRUE(run.exits.empty());
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(wine_record));

  ScopedEnv no_path("PATH", std::nullopt);
  EXPECT_EQ(verify(dir / "Valdren").answer, gave_up(kNoWine));
}

// A Wine or a prefix in the settings that cannot be used is named, and the Wine on the search path is
// not taken in its place: the player set that one for a reason.
TEST_F(WineStartTest, SettingsThatCannotBeUsedAreNamed) {
  fs::path path_wine = fake_wine(dir / "on-path" / "wine");
  ScopedEnv path("PATH", path_wine.parent_path().string());
  fake_wine(dir / "bin" / "wine");
  write_file(dir / "not-executable", "#!/bin/sh\n");
  fs::permissions(dir / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir / "a-folder");
  ScopedWorkingFolder here(dir.path());
  const std::string good = (dir / "bin" / "wine").string();
  const std::string bad_wine = "A beallitott Wine nem futtathato: ";
  const std::string bad_prefix = "A beallitott Wine-elotag nem hasznalhato: ";

  struct Case {
    std::optional<std::string> wine_path, wine_prefix;
    std::string text;
  };
  const Case cases[] = {
      {"wine", std::nullopt, bad_wine + "wine"},
      {"bin/wine", std::nullopt, bad_wine + "bin/wine"},
      {(dir / "missing" / "wine").string(), std::nullopt, bad_wine + (dir / "missing" / "wine").string()},
      {(dir / "a-folder").string(), std::nullopt, bad_wine + (dir / "a-folder").string()},
      {(dir / "not-executable").string(), std::nullopt, bad_wine + (dir / "not-executable").string()},
      {good, "prefix", bad_prefix + "prefix"},
      {good, (dir / "not-executable").string(), bad_prefix + (dir / "not-executable").string()},
      {std::nullopt, "relative/prefix", bad_prefix + "relative/prefix"},
  };
  fs::path record = install_game(dir / "Valdren");
  for (const auto& c : cases) {
    save(c.wine_path, c.wine_prefix);
    Run run = verify(dir / "Valdren");
    EXPECT_EQ(run.answer, gave_up(c.text)) << c.text;
    EXPECT_EQ(run.events, std::vector<Json>{error(c.text)}) << c.text;
  }
  EXPECT_EQ(server.hits("/data/checksum.json"), 0);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(wine_record));
}

// Which Wine starts the game and in which prefix: the game's program as Wine's first argument, the
// connect address after it, the install folder as the working folder.
TEST_F(WineStartTest, WhichWineAndWhichPrefix) {
  const fs::path data = dir / "data";
  const fs::path own_prefix = data / std::string(config::identifier) / "wine-prefix";
  const fs::path home_prefix = home_.path() / ".local" / "share" / std::string(config::identifier) / "wine-prefix";
  struct Case {
    std::string name;
    std::vector<std::string> on_path;  // the Wine programs made, in search-path order
    std::optional<std::string> wine_path, wine_prefix;
    std::optional<std::string> data_home;
    std::string wine, prefix;
  };
  const std::string first = (dir / "first").string(), second = (dir / "second").string();
  const Case cases[] = {
      {"wine before wine64 whatever the order", {first + "/wine64", second + "/wine"}, std::nullopt,
       std::nullopt, data.string(), second + "/wine", own_prefix.string()},
      {"wine64 alone", {second + "/wine64"}, std::nullopt, std::nullopt, data.string(), second + "/wine64",
       own_prefix.string()},
      {"the data folder under the home folder", {first + "/wine"}, std::nullopt, std::nullopt, std::nullopt,
       first + "/wine", home_prefix.string()},
      {"a relative data home is ignored", {first + "/wine"}, std::nullopt, std::nullopt, "relative",
       first + "/wine", home_prefix.string()},
      {"both from the settings", {first + "/wine"}, (dir / "own" / "wine").string(),
       (dir / "my prefix").string(), data.string(), (dir / "own" / "wine").string(),
       (dir / "my prefix").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "first");
    fs::remove_all(dir / "second");
    fs::remove_all(data);
    fs::remove(wine_record);
    for (const auto& wine : c.on_path) fake_wine(wine);
    if (c.wine_path) fake_wine(*c.wine_path);
    ScopedEnv path("PATH", first + ":" + second);
    ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
    // A prefix the player's shell exports is not the game's.
    ScopedEnv outer("WINEPREFIX", (dir / "the player's other prefix").string());
    save(c.wine_path, c.wine_prefix);
    const fs::path folder = dir / "game folder";
    fs::path record = install_game(folder);
    fs::remove(record);

    Run run = verify(folder);
    EXPECT_EQ(run.answer, (Json{{"all_ok", true}, {"mismatched", Json::array()}, {"missing", Json::array()},
                                {"ok", true}}));
    EXPECT_EQ(wait_for_game_record(record),
              (std::vector<std::string>{"1", address(), fs::canonical(folder).string()}));
    std::istringstream noted(read_file(wine_record));
    std::string wine, prefix;
    std::getline(noted, wine);
    std::getline(noted, prefix);
    EXPECT_EQ(wine, c.wine);
    EXPECT_EQ(prefix, c.prefix);
    // Wine makes the prefix on its first start, but only where the folder above it is there.
    EXPECT_TRUE(fs::is_directory(fs::path(c.prefix).parent_path()));
    EXPECT_EQ(run.exits, std::vector<int>{0});
  }
}

// The Windows game stand-in (tests/win32/stand_in_game.cpp, built with mingw-w64) in the install folder,
// started by the launcher's own start through Debian's Wine in a prefix of the test's.
TEST_F(WineStartTest, TheWindowsStandInStartsThroughWine) {
  const fs::path stand_in = VALDREN_WINDOWS_STAND_IN_GAME;
  if (stand_in.empty() || !fs::exists(stand_in))
    GTEST_SKIP() << "no Windows game stand-in in this build (it needs x86_64-w64-mingw32-g++, mingw-w64)";
  if (!platform::find_program_on_path("wine"))
    GTEST_SKIP() << "no wine on the search path (Debian's wine package)";
  // No Mono or Gecko install prompts and no debugger in a fresh prefix, as in the Windows suites.
  ScopedEnv quiet("WINEDEBUG", "-all");
  ScopedEnv overrides("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d");
  const fs::path prefix = dir / "prefix";
  save(std::nullopt, prefix.string());
  const fs::path folder = dir / "Valdren";
  fs::create_directories(folder);
  fs::copy_file(stand_in, folder / "Multi Theft Auto.exe");
  server.put("/data/checksum.json",
             Json{{"Multi Theft Auto.exe", sha256_hex(read_file(folder / "Multi Theft Auto.exe"))}}.dump());

  Run run = verify(folder);
  EXPECT_EQ(run.answer, (Json{{"all_ok", true}, {"mismatched", Json::array()}, {"missing", Json::array()},
                              {"ok", true}}));
  // A new prefix's first start takes Wine many seconds.
  auto lines = wait_for_game_record(dir / "Valdren.started", 300s);
  std::string windows_folder = "Z:" + fs::canonical(folder).string();
  for (char& c : windows_folder)
    if (c == '/') c = '\\';
  EXPECT_EQ(lines, (std::vector<std::string>{"1", address(), windows_folder}));
  EXPECT_TRUE(fs::is_directory(prefix / "drive_c")) << "the game ran in another prefix";

  // The prefix's Wine server and services go with the test's folder.
  const std::string env = "WINEPREFIX='" + prefix.string() + "' ";
  EXPECT_EQ(std::system((env + "wineserver -k 2>/dev/null; " + env + "wineserver -w").c_str()), 0);
}

}  // namespace
}  // namespace valdren::test
