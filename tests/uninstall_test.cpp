// uninstall_client deletes exactly what the last install listed, then the markers, and nothing outside.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "command/dispatcher.h"
#include "host/launcher_log.h"
#include "log/log.h"
#include "platform/platform.h"
#include "state/settings.h"
#include "support/temp_env.h"

namespace valdren::test {
namespace {

class UninstallTest : public IsolatedHome {
 protected:
  void SetUp() override {
    IsolatedHome::SetUp();
    root = dir / "Valdren";
    fs::create_directories(root);
    ASSERT_TRUE(call(dispatcher, "save_install_path", {{"installPath", root.string()}}));
    ASSERT_TRUE(call(dispatcher, "set_flag", {{"name", "accepted_tos"}}));
    write_file(root / ".valdren_version", "1.0.0");
  }
  void list(const std::string& json) { write_file(root / ".valdren_files.json", json); }
  void uninstall(Json args = Json::object()) {
    auto a = call(dispatcher, "uninstall_client", args);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, Json({{"success", true}}));
    EXPECT_FALSE(fs::exists(root / ".valdren_version"));
    EXPECT_FALSE(fs::exists(root / ".valdren_files.json"));
  }

  RecordingHost host;
  Dispatcher dispatcher{host};
  TempDir dir;
  fs::path root;
};

TEST_F(UninstallTest, DeletesTheListedFilesAndKeepsEverythingElse) {
  write_file(root / "Multi Theft Auto.exe", "x");
  write_file(root / "mods/deathmatch/a.dll", "x");
#if !defined(_WIN32)  // there "\" is the separator itself
  write_file(root / "mods\\b.txt", "a name with a backslash in it on this system");
#endif
  write_file(root / "mods/b.txt", "x");
  write_file(root / "screenshots/mine.png", "made by the game");
  write_file(root / ".valdren_download.zip", "left over");
  write_file(root / ".valdren_checksums.json", R"({"list":{},"version":"1.0"})");
  write_file(root / ".valdren_write_test", "ok");
  list(R"(["Multi Theft Auto.exe","mods/deathmatch/a.dll","mods\\b.txt","gone.txt"])");
  uninstall();
  EXPECT_FALSE(fs::exists(root / "Multi Theft Auto.exe"));
  EXPECT_FALSE(fs::exists(root / "mods/deathmatch/a.dll"));
  EXPECT_FALSE(fs::exists(root / "mods/b.txt"));  // "\" is a separator
#if !defined(_WIN32)
  EXPECT_TRUE(fs::exists(root / "mods\\b.txt"));  // so this file was never named
#endif
  EXPECT_FALSE(fs::exists(root / "mods/deathmatch"));  // emptied, so it goes
  EXPECT_TRUE(fs::exists(root / "screenshots/mine.png"));
  EXPECT_FALSE(fs::exists(root / ".valdren_download.zip"));  // ours, however it was left
  EXPECT_FALSE(fs::exists(root / ".valdren_checksums.json"));
  EXPECT_TRUE(fs::exists(root / ".valdren_write_test"));
  EXPECT_EQ(call(dispatcher, "load_install_path")->at("install_path"), root.string());
  EXPECT_EQ(*call(dispatcher, "has_flag", {{"name", "accepted_tos"}}), true);
  EXPECT_EQ(*call(dispatcher, "is_client_installed", {{"clientDir", root.string()}}),
            Json({{"installed", false}}));
}

TEST_F(UninstallTest, RemovesTheFoldersOfListedFilesThatAreLeftEmpty) {
  list(R"(["a/b/c/one.dll","a/b/two.dll","a/keep/three.dll","x\\y\\four.dll","game/five.dll"])");
  for (const char* name :
       {"a/b/c/one.dll", "a/b/two.dll", "a/keep/three.dll", "x/y/four.dll", "game/five.dll"})
    write_file(root / name, "x");
  write_file(root / "a/keep/settings.cfg", "written by the game");
  fs::create_directories(root / "game/cache");  // made by the game, empty, but not the package's file's
  fs::create_directories(root / "mine");        // the player's own, never named in the list
  uninstall();
  EXPECT_FALSE(fs::exists(root / "a/b"));  // a/b/c first, then a/b with nothing left in it
  EXPECT_FALSE(fs::exists(root / "x"));
  EXPECT_TRUE(fs::exists(root / "a/keep/settings.cfg"));
  EXPECT_FALSE(fs::exists(root / "a/keep/three.dll"));
  EXPECT_TRUE(fs::is_directory(root / "game/cache"));
  EXPECT_TRUE(fs::is_directory(root / "mine"));
  EXPECT_TRUE(fs::is_directory(root));  // the install folder stays, and the settings still name it
  EXPECT_EQ(call(dispatcher, "load_install_path")->at("install_path"), root.string());
}

TEST_F(UninstallTest, NeverLeavesTheInstallFolder) {
  VALDREN_SKIP_ON_WINDOWS("symbolic links: Wine cannot make them");
  write_file(dir / "outside.txt", "precious");
  write_file(dir / "other/precious.txt", "precious");
  write_file(root / "keep/inner.txt", "x");
  fs::create_directory_symlink(dir / "other", root / "linked");
  list(
      "[" + Json((dir / "outside.txt").string()).dump() +
      R"(,"../outside.txt","keep/../../outside.txt","..\\outside.txt","linked/precious.txt","keep","C:\\x","\\\\srv\\s\\x"])");
  uninstall();
  EXPECT_TRUE(fs::exists(dir / "outside.txt"));
  EXPECT_TRUE(fs::exists(dir / "other/precious.txt"));
  EXPECT_TRUE(fs::exists(root / "keep/inner.txt"));  // a listed folder stays with its content
  EXPECT_TRUE(fs::is_symlink(root / "linked"));      // a link is not a folder of the package's
}

TEST_F(UninstallTest, AnEmptyFolderBehindALinkStays) {
  VALDREN_SKIP_ON_WINDOWS("symbolic links: Wine cannot make them");
  fs::create_directories(dir / "other/empty");
  fs::create_directory_symlink(dir / "other", root / "linked");
  list(R"(["linked/empty/gone.dll"])");
  uninstall();
  EXPECT_TRUE(fs::is_directory(dir / "other/empty"));
  EXPECT_TRUE(fs::is_symlink(root / "linked"));
}

TEST_F(UninstallTest, AnUnusableListDeletesNoListedFileButTheMarkersGo) {
  write_file(root / "a", "x");
  for (std::string bad :
       {R"({"a": 1})", R"(["a", 1])", R"(["a"] x)", "not json", "", "\xEF\xBB\xBF[\"a\"]"}) {
    write_file(root / ".valdren_version", "1");
    list(bad);
    uninstall();
    EXPECT_TRUE(fs::exists(root / "a")) << bad;
  }
  fs::remove(root / ".valdren_files.json");
  write_file(root / ".valdren_version", "1");
  uninstall();  // no list at all
}

TEST_F(UninstallTest, AVersionMarkerThatIsAFolderStays) {
  fs::remove(root / ".valdren_version");
  fs::create_directories(root / ".valdren_version/inner");
  auto a = call(dispatcher, "uninstall_client");
  ASSERT_TRUE(a);
  EXPECT_TRUE(fs::is_directory(root / ".valdren_version/inner"));
}

// What a cut install or update left: the journal names the files it was writing and, with what each
// was then, those it was deleting. All of them go with the launcher's own files; a file put at a
// deleted name since then is the player's and stays.
TEST_F(UninstallTest, AfterACutRunTheJournalsFilesGoToo) {
  list(R"(["Multi Theft Auto.exe"])");
  for (const char* name : {"Multi Theft Auto.exe", "new/a.dll", "dropped/b.dll", "later/c.dll"})
    write_file(root / name, "x");
  write_file(root / ".valdren_download.zip", "a kept part");
  write_file(root / ".valdren_download.json", "{}");
  write_file(root / ".valdren_repair.zip", "");
  write_file(root / "new/.valdren_tmp_0123456789abcdef", "half a file");
  write_file(root / "mine.txt", "the player's");
  auto facts = [&](const std::string& name) {
    return Json{{"name", name},
                {"size", fs::file_size(root / name)},
                {"time", fs::last_write_time(root / name).time_since_epoch().count()}};
  };
  Json later = facts("later/c.dll");
  later["time"] = later["time"].get<std::int64_t>() - 1;  // deleted by the cut run; the player's since
  write_file(root / ".valdren_journal.json",
             Json{{"remove", {facts("dropped/b.dll"), later}}, {"write", {"new/a.dll", "never/written.dll"}}}.dump());
  uninstall();
  std::set<std::string> left;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) left.insert(fs::relative(it->path(), root).generic_string());
  EXPECT_EQ(left, (std::set<std::string>{"later/c.dll", "mine.txt"}));
  EXPECT_FALSE(fs::exists(root / "new"));
  EXPECT_FALSE(fs::exists(root / "dropped"));
}

TEST_F(UninstallTest, DeleteUserDataRemovesTheSettingsToo) {
  list("[]");
  uninstall({{"deleteUserData", true}});
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_EQ(*call(dispatcher, "load_install_path"), Json::parse(R"({"install_path": null})"));
  EXPECT_EQ(*call(dispatcher, "has_flag", {{"name", "accepted_tos"}}), false);
  EXPECT_EQ(*call(dispatcher, "has_unread_news", {{"latestNewsId", 1}}), true);
}

TEST_F(UninstallTest, FalseOrNullKeepsTheSettings) {
  for (Json args : {Json{{"deleteUserData", false}}, Json{{"deleteUserData", nullptr}}}) {
    write_file(root / ".valdren_version", "1");
    uninstall(args);
    EXPECT_TRUE(fs::exists(settings_file())) << args.dump();
  }
}

TEST_F(UninstallTest, WithoutAStoredFolderNothingIsTouched) {
  for (std::string stored : {"", "none"}) {
    if (stored.empty()) {
      ASSERT_TRUE(call(dispatcher, "save_install_path", {{"installPath", ""}}));
    } else {
      fs::remove(settings_file());
    }
    auto a = call(dispatcher, "uninstall_client", {{"deleteUserData", true}});
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "Nincs beallitva telepitesi mappa.");
    EXPECT_TRUE(fs::exists(root / ".valdren_version"));
  }
}

TEST_F(UninstallTest, AFolderSwappedForALinkMeanwhileNeverLeadsOutside) {
  VALDREN_SKIP_ON_WINDOWS("symbolic links: Wine cannot make them");
  // While the uninstall works through the list, another process keeps swapping the listed folder for a
  // link to a folder outside that holds files of the same names.
  constexpr int kFiles = 3000;
  std::string names = "[";
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "f" + std::to_string(i);
    write_file(root / "sub" / name, "x");
    write_file(dir / "outside" / name, "precious");
    names += (i ? ",\"sub/" : "\"sub/") + name + "\"";
  }
  list(names + "]");
  fs::create_directory_symlink(dir / "outside", dir / "link");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path real = root / "sub", parked = root / "parked", link = dir / "link";
    while (!stop.load()) {
      std::error_code ec;
      fs::rename(real, parked, ec);
      fs::rename(link, real, ec);  // "sub" is now the link
      std::this_thread::yield();
      fs::rename(real, link, ec);
      fs::rename(parked, real, ec);  // and the real folder again
    }
  });
  uninstall();
  stop.store(true);
  swapper.join();
  int kept = 0;
  for (int i = 0; i < kFiles; ++i) kept += fs::exists(dir / "outside" / ("f" + std::to_string(i)));
  EXPECT_EQ(kept, kFiles) << "files outside the install folder were deleted";
}

TEST_F(UninstallTest, LeavesNothingOfTheClientNotEvenTheFolderLock) {
  write_file(root / "a", "x");
  list(R"(["a",".valdren_lock",".VALDREN_LOCK"])");
  uninstall();
  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_FALSE(fs::exists(root / ".valdren_lock"));
  // Nothing of the client is left, and the next install finds the folder free.
  EXPECT_TRUE(fs::is_empty(root));
  auto again = platform::FileLock::try_acquire(root / ".valdren_lock");
  EXPECT_TRUE(again && *again);
}

// The launcher's own Wine prefix, where the Linux launcher starts the game when the settings name none.
fs::path own_prefix() {
  return fs::path(std::getenv("XDG_DATA_HOME")) / "com.valdren.launcher" / "wine-prefix";
}

// A prefix as Wine leaves it: its drive letters are links (Wine's z: names the file system's root; here
// a folder of the test's stands in for it, as this may run as root), and the player's folders in it are
// links to their own folders in the home folder.
void make_prefix(const fs::path& prefix, const fs::path& documents) {
  write_file(prefix / "system.reg", "WINE REGISTRY Version 2\n");
  write_file(prefix / "drive_c/windows/system32/kernel32.dll", "x");
  fs::create_directories(prefix / "dosdevices");
  fs::create_directory_symlink("../drive_c", prefix / "dosdevices/c:");
  write_file(documents.parent_path() / "root/etc/passwd", "the system's own");
  fs::create_directory_symlink(documents.parent_path() / "root", prefix / "dosdevices/z:");
  fs::create_directories(prefix / "drive_c/users/player");
  fs::create_directory_symlink(documents, prefix / "drive_c/users/player/Documents");
  fs::create_symlink(documents / "save.txt", prefix / "drive_c/users/player/save.txt");
}

// With the launcher's data the uninstall also removes the launcher's own Wine prefix, never through a
// link and never a prefix the player set (even when it is that very folder).
TEST_F(UninstallTest, WithTheLauncherDataItsOwnWinePrefixGoes) {
  VALDREN_SKIP_ON_WINDOWS("the game starts through Wine only on Linux");
  const fs::path documents = dir / "Documents", players = dir / "players-prefix";
  write_file(documents / "save.txt", "the player's own");
  struct Case {
    std::string name;
    Json args;
    std::optional<std::string> wine_prefix;
    bool own_goes;
  };
  const Case cases[] = {
      {"without the launcher's data", Json::object(), std::nullopt, false},
      {"with the launcher's data", {{"deleteUserData", true}}, std::nullopt, true},
      {"with a prefix of the player's own", {{"deleteUserData", true}}, players.string(), true},
      {"with the player's prefix set to the launcher's folder", {{"deleteUserData", true}}, own_prefix().string(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_prefix(own_prefix(), documents);
    fs::create_directories(players);
    write_file(players / "system.reg", "WINE REGISTRY Version 2\n");
    state::Settings settings;
    settings.install_path = root.string();
    settings.wine_prefix = c.wine_prefix;
    ASSERT_TRUE(state::save_settings(settings));
    write_file(root / ".valdren_version", "1");
    uninstall(c.args);
    EXPECT_EQ(fs::exists(fs::symlink_status(own_prefix())), !c.own_goes);
    // The folder that held it goes too once nothing of the launcher's is left there.
    EXPECT_EQ(fs::exists(own_prefix().parent_path()), !c.own_goes);
    EXPECT_TRUE(fs::exists(players / "system.reg"));
    EXPECT_EQ(read_file(documents / "save.txt"), "the player's own");
    EXPECT_TRUE(fs::exists(dir / "root/etc/passwd")) << "z: was followed";
    fs::remove_all(own_prefix());
  }
}

// A prefix folder that is itself a link (to a bigger disk, say) goes as the link; what it names stays.
TEST_F(UninstallTest, AWinePrefixThatIsALinkGoesAsTheLink) {
  VALDREN_SKIP_ON_WINDOWS("the game starts through Wine only on Linux");
  const fs::path elsewhere = dir / "big-disk" / "prefix";
  make_prefix(elsewhere, dir / "Documents");
  fs::create_directories(own_prefix().parent_path());
  fs::create_directory_symlink(elsewhere, own_prefix());
  uninstall({{"deleteUserData", true}});
  EXPECT_FALSE(fs::exists(fs::symlink_status(own_prefix())));
  EXPECT_TRUE(fs::exists(elsewhere / "drive_c/windows/system32/kernel32.dll"));
}

// The install folder the uninstall emptied goes with the launcher's data on Linux; anything the game or
// the player left there keeps it. Windows keeps the folder.
TEST_F(UninstallTest, WithTheLauncherDataTheEmptiedInstallFolderGoes) {
#if defined(_WIN32)
  constexpr bool kRemoved = false;
#else
  constexpr bool kRemoved = true;
#endif
  write_file(root / "mods/a.dll", "x");
  list(R"(["mods/a.dll"])");
  uninstall({{"deleteUserData", true}});
  EXPECT_EQ(fs::exists(root), !kRemoved);

  fs::create_directories(root);
  ASSERT_TRUE(call(dispatcher, "save_install_path", {{"installPath", root.string()}}));
  write_file(root / ".valdren_version", "1");
  write_file(root / "screenshots/mine.png", "made by the game");
  list("[]");
  uninstall({{"deleteUserData", true}});
  EXPECT_TRUE(fs::exists(root / "screenshots/mine.png"));
}

// The log folder goes with the launcher's data once the log is closed: at the end of this run, or at the
// next start when this one ended without closing it. Never through a link in it.
TEST_F(UninstallTest, WithTheLauncherDataTheLogFolderGoesOnceTheLogIsClosed) {
  auto folder = log::default_folder();
  ASSERT_TRUE(folder);
  write_file(dir / "elsewhere/keep.txt", "the player's own");
  host::start_launcher_log();
  ASSERT_TRUE(log::flush(std::chrono::seconds(30)));
  ASSERT_TRUE(fs::exists(*folder / "launcher.log"));
#if !defined(_WIN32)
  fs::create_directory_symlink(dir / "elsewhere", *folder / "linked");
#endif

  list("[]");
  uninstall({{"deleteUserData", true}});
  ASSERT_TRUE(log::flush(std::chrono::seconds(30)));
  EXPECT_TRUE(fs::exists(*folder / "launcher.log")) << "the log went while it was still being written";
  EXPECT_NE(read_file(*folder / "launcher.log").find("the log folder goes once the log is closed"),
            std::string::npos);
  host::end_launcher_log(0);
  EXPECT_FALSE(fs::exists(*folder));
  EXPECT_EQ(read_file(dir / "elsewhere/keep.txt"), "the player's own");

  // A launcher that ended without closing its log: the next start removes the old folder, then logs anew.
  write_file(*folder / "launcher.1.log", "old lines");
  write_file(*folder / std::string(log::kRemovalMark), "");
  host::start_launcher_log();
  ASSERT_TRUE(log::flush(std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(*folder / "launcher.1.log"));
  EXPECT_FALSE(fs::exists(*folder / std::string(log::kRemovalMark)));
  EXPECT_TRUE(fs::exists(*folder / "launcher.log"));
  log::stop();

  // Without the launcher's data the log stays.
  write_file(root / ".valdren_version", "1");
  ASSERT_TRUE(call(dispatcher, "save_install_path", {{"installPath", root.string()}}));
  host::start_launcher_log();
  uninstall();
  host::end_launcher_log(0);
  EXPECT_TRUE(fs::exists(*folder / "launcher.log"));
}

}  // namespace
}  // namespace valdren::test
