// What the platform layer promises about files and started programs beyond their content: the process's
// umask is never touched, a folder's lock keeps a second holder out, a started program gets nothing
// of ours but its standard descriptors, and a thread's work runs beside the caller's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "platform/platform.h"
#include "support/temp_env.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace valdren::test {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, ASecondHolderWaitsOrIsTurnedAway) {
  TempDir dir;
  const fs::path lock_file = dir / "lock";
  auto first = platform::FileLock::try_acquire(lock_file);
  ASSERT_TRUE(first && *first) << (first ? "busy" : first.error());
  auto second = platform::FileLock::try_acquire(lock_file);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second) << "two holders at once";

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto waited = platform::FileLock::acquire(lock_file);
    EXPECT_TRUE(waited) << waited.error();
    got.store(true);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got.load()) << "the waiter did not wait for the holder";
  first->reset();
  waiter.join();
  EXPECT_TRUE(got.load());
}

// The context is built on its own thread while the caller opens the display: both must really run at
// once, the caller's part on the caller's thread.
TEST(ThreadWithStack, MeanwhileRunsOnTheCallerWhileTheWorkRuns) {
  std::promise<void> caller_started;
  auto started = caller_started.get_future();
  bool work_saw_caller = false;
  std::thread::id meanwhile_thread;
  auto ran = platform::run_on_thread_with_stack(
      1024 * 1024, [&] { work_saw_caller = started.wait_for(30s) == std::future_status::ready; },
      [&] {
        meanwhile_thread = std::this_thread::get_id();
        caller_started.set_value();
      });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(work_saw_caller);
  EXPECT_EQ(meanwhile_thread, std::this_thread::get_id());
}

#if !defined(_WIN32)
mode_t current_umask() {
  // Read without changing it, which calling umask() would.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  return 0777;
}

TEST(Umask, WritingFilesNeverChangesIt) {
  ASSERT_NE(current_umask(), 0777u) << "this system does not show the umask";
  const mode_t before = ::umask(022);
  TempDir dir;
  // Another thread creating files meanwhile would get whatever umask it sees at that moment.
  std::atomic<bool> stop{false};
  std::atomic<int> samples{0}, changed{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      if (current_umask() != 022) ++changed;
      ++samples;
    }
  });
  for (int i = 0; i < 3000 && changed.load() == 0; ++i)
    ASSERT_TRUE(platform::write_file_atomic(dir / "settings.json", "{}"));
  stop.store(true);
  watcher.join();
  ::umask(before);
  EXPECT_EQ(changed.load(), 0) << "seen changed in " << changed.load() << " of " << samples.load() << " looks";
  struct stat st;
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(StartedPrograms, InheritOnlyTheStandardDescriptors) {
  TempDir dir;
  // A descriptor any library of ours might have opened without close-on-exec.
  int leaked = ::open((dir / "open-file").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(leaked, 3);
  const fs::path pid_file = dir / "pid";
  auto started = platform::spawn_detached(
      "/bin/sh", {"-c", "echo $$ > '" + pid_file.string() + ".tmp' && mv '" + pid_file.string() + ".tmp' '" +
                            pid_file.string() + "' && exec sleep 30"},
      dir.path());
  ::close(leaked);
  ASSERT_TRUE(started) << started.error();

  std::string pid;
  for (int i = 0; i < 500 && (pid = read_file(pid_file)).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(pid.empty()) << "the program did not start";
  pid.erase(pid.find_last_not_of("\n") + 1);
  // Once the shell has become "sleep", its descriptors are the ones it was started with.
  const fs::path proc = fs::path("/proc") / pid;
  for (int i = 0; i < 500 && fs::read_symlink(proc / "exe").filename() != "sleep"; ++i)
    std::this_thread::sleep_for(10ms);
  // Right after the exec the loader and the locale set-up hold a descriptor of their own for a moment,
  // so wait for the set to settle: one inherited from us would never go away.
  const std::set<std::string> standard{"0", "1", "2"};
  std::set<std::string> fds;
  for (int i = 0; i < 500; ++i) {
    fds.clear();
    for (const auto& e : fs::directory_iterator(proc / "fd")) fds.insert(e.path().filename().string());
    if (fds == standard) break;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(std::stoi(pid), SIGKILL);
  EXPECT_EQ(fds, standard);
}

// A program the system cannot execute is a failed start, whatever its bytes would do in a shell: a
// Windows installer handed to /bin/sh once ran its bytes as commands.
TEST(StartedPrograms, FilesTheSystemCannotExecuteFailAndNoShellRunsThem) {
  TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  struct Case {
    const char* name;
    std::string head;  // the file's first line; the rest writes "<name>.ran"
    bool by_search_path;
    bool through_open;  // platform::shell_open, which marks the file executable first
    bool runs;
  };
  const Case cases[] = {
      {"windows-program", "MZ\x90 stand-in", false, false, false},
      {"script-without-interpreter", "# no interpreter line", false, false, false},
      {"found-on-the-path", "MZ", true, false, false},
      {"opened-installer", "MZ", false, true, false},
      {"script-with-interpreter", "#!/bin/sh", false, false, true},
  };
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  for (const auto& c : cases) {
    const fs::path program = bin / c.name, ran = dir / (std::string(c.name) + ".ran");
    write_file(program, c.head + "\ntouch '" + ran.string() + "'\n");
    fs::permissions(program, c.through_open ? fs::perms::owner_read | fs::perms::owner_write
                                            : fs::perms::owner_all);
    auto started = c.through_open    ? platform::shell_open(program, {})
                   : c.by_search_path ? platform::spawn_detached(c.name, {}, dir.path())
                                      : platform::spawn_detached(program, {}, dir.path());
    if (c.runs) {
      ASSERT_TRUE(started) << c.name << ": " << started.error();
      for (int i = 0; i < 500 && !fs::exists(ran); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(fs::exists(ran)) << c.name << " did not run";
      continue;
    }
    ASSERT_FALSE(started) << c.name << " started";
    EXPECT_EQ(started.error(), "Exec format error (os error 8)") << c.name;
    // The start failed in the spawn itself, so no process exists that could still write the file.
    EXPECT_FALSE(fs::exists(ran)) << c.name << " was run by a shell";
  }
  ::setenv("PATH", saved.c_str(), 1);
}

// The names the launcher writes its own files under: what another name of the same file holds is never
// changed through ours, and a link there is never followed.
TEST(LinkedNames, AreReplacedOrRefusedNeverWrittenThrough) {
  TempDir dir;
  const fs::path precious = dir / "precious.txt", at = dir / "ours.zip";
  struct Case {
    const char* name;
    std::function<std::expected<platform::File, std::string>()> open;
    bool refused;  // else a new file under our name
  };
  const Case cases[] = {
      {"create", [&] { return platform::File::create(at); }, false},
      {"create sparse", [&] { return platform::File::create_sparse(at, 1 << 20); }, false},
      {"append", [&] { return platform::File::open_append(at); }, true},
  };
  for (const auto& k : cases) {
    for (bool symbolic : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (symbolic ? ", symbolic link" : ", hard link"));
      fs::remove(at);
      write_file(precious, "precious");
      if (symbolic)
        fs::create_symlink(precious, at);
      else
        fs::create_hard_link(precious, at);
      auto opened = k.open();
      if (k.refused || symbolic) {
        EXPECT_FALSE(opened);
      } else {
        ASSERT_TRUE(opened) << opened.error();
        ASSERT_TRUE(opened->write_all("ours"));
        ASSERT_TRUE(opened->close());
        EXPECT_EQ(fs::hard_link_count(at), 1u);
        EXPECT_EQ(read_file(at).substr(0, 4), "ours");
      }
      EXPECT_EQ(read_file(precious), "precious");
    }
  }
  // A file of ours alone is appended to; a pipe there never stalls the open.
  fs::remove(at);
  write_file(at, "ab");
  auto appended = platform::File::open_append(at);
  ASSERT_TRUE(appended) << appended.error();
  ASSERT_TRUE(appended->write_all("c"));
  appended.value().close().value();
  EXPECT_EQ(read_file(at), "abc");
  fs::remove(at);
  ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  EXPECT_FALSE(platform::File::create(at));
  EXPECT_FALSE(platform::File::open_append(at));
}

TEST(InstallFolder, AFolderAnotherAccountOwnsIsNotUsed) {
  TempDir dir;
  auto made = platform::prepare_install_folder(dir / "a" / "Valdren");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, platform::InstallFolder::ready);
  EXPECT_TRUE(fs::is_directory(dir / "a" / "Valdren"));
  // Links on the way are the player's own choice of path.
  fs::create_directory_symlink(dir / "a", dir / "link");
  EXPECT_EQ(platform::prepare_install_folder(dir / "link" / "Valdren").value(), platform::InstallFolder::ready);

  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another account needs root";
  fs::create_directories(dir / "theirs");
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  EXPECT_EQ(platform::prepare_install_folder(dir / "theirs").value(), platform::InstallFolder::foreign_owner);
}
#endif

// Started on its way to the disk or not, a new file keeps its temporary name until its commit, and one
// never committed leaves the final name as it was and no temporary behind.
TEST(NewFiles, StartingTheFlushPutsNothingInPlace) {
  TempDir dir;
  auto folder = platform::Folder::open(dir.path());
  ASSERT_TRUE(folder) << folder.error();
  write_file(dir / "kept.txt", "old");
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
    return names;
  };
  {
    auto dropped = folder->create_file("kept.txt");
    ASSERT_TRUE(dropped) << dropped.error();
    ASSERT_TRUE(dropped->write_all("never committed"));
    dropped->start_flush();
    EXPECT_EQ(read_file(dir / "kept.txt"), "old");
  }
  EXPECT_EQ(listing(), (std::set<std::string>{"kept.txt"}));
  EXPECT_EQ(read_file(dir / "kept.txt"), "old");

  // Many files started, then committed together, each with all of its content.
  std::vector<platform::NewFile> pending;
  for (int i = 0; i < 40; ++i) {
    auto file = folder->create_file("f" + std::to_string(i));
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->write_all(std::string(1000 + i * 4096, static_cast<char>('a' + i % 26))));
    file->start_flush();
    pending.push_back(std::move(*file));
  }
  for (const auto& name : listing())
    if (name != "kept.txt") {
      EXPECT_TRUE(name.starts_with(platform::kTemporaryPrefix)) << name;
    }
  for (auto& file : pending) ASSERT_TRUE(file.commit());
  pending.clear();
  std::set<std::string> expected{"kept.txt"};
  for (int i = 0; i < 40; ++i) {
    expected.insert("f" + std::to_string(i));
    EXPECT_EQ(read_file(dir / ("f" + std::to_string(i))), std::string(1000 + i * 4096, static_cast<char>('a' + i % 26)));
  }
  EXPECT_EQ(listing(), expected);
}

// The flush an uninstall answers after ignores failures, so the system must take it on a folder here: on
// Windows only a folder handle opened for writing, with backup semantics, can be flushed at all.
TEST(Folders, AFlushAfterDeletionsIsTakenByTheSystem) {
  TempDir dir;
  write_file(dir / "sub" / "a.txt", "a");
  auto folder = platform::Folder::open(dir.path());
  ASSERT_TRUE(folder) << folder.error();
  auto sub = folder->child("sub", false);
  ASSERT_TRUE(sub) << sub.error();
  ASSERT_TRUE(sub->remove_file("a.txt"));
  for (const platform::Folder* f : {&*sub, &*folder}) {
    auto flushed = f->flush();
    EXPECT_TRUE(flushed) << f->path() << ": " << flushed.error();
  }
  EXPECT_FALSE(fs::exists(dir / "sub" / "a.txt"));
}

// What stands at a name is told of the name itself, and a removal through the folder never leaves it:
// a link, at the name or inside a removed tree, goes as a link and what it names stays.
TEST(Folders, NamesAreLookedAtAndRemovedWithoutFollowingLinks) {
  using Kind = platform::Folder::EntryStatus::Kind;
  TempDir dir;
  write_file(dir / "in" / "file.txt", "12345");
  write_file(dir / "in" / "tree" / "deep" / "x.txt", "x");
  fs::create_directories(dir / "in" / "empty");
  write_file(dir / "outside" / "keep.txt", "keep");
#if !defined(_WIN32)  // symbolic links: Wine cannot make them
  fs::create_directory_symlink(dir / "outside", dir / "in" / "link");
  fs::create_directory_symlink(dir / "outside", dir / "in" / "tree" / "link");
#endif
  auto folder = platform::Folder::open(dir / "in");
  ASSERT_TRUE(folder) << folder.error();
  const std::pair<std::string, Kind> kinds[] = {
      {"file.txt", Kind::file}, {"tree", Kind::folder}, {"nothing", Kind::missing},
#if !defined(_WIN32)
      {"link", Kind::link},
#endif
  };
  for (const auto& [name, kind] : kinds) {
    auto status = folder->status(name);
    ASSERT_TRUE(status) << name << ": " << status.error();
    EXPECT_EQ(status->kind, kind) << name;
  }
  EXPECT_EQ(folder->status("file.txt")->size, 5u);
  EXPECT_EQ(folder->status("file.txt")->links, 1u);

  EXPECT_FALSE(folder->remove_folder("tree")) << "a folder with anything in it stays";
  EXPECT_TRUE(folder->remove_folder("empty"));
  EXPECT_TRUE(folder->remove_tree("tree"));
  EXPECT_TRUE(folder->remove_tree("nothing")) << "nothing there is fine";
#if !defined(_WIN32)
  EXPECT_TRUE(folder->remove_tree("link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "in" / "link")));
#endif
  EXPECT_FALSE(fs::exists(dir / "in" / "tree"));
  EXPECT_FALSE(fs::exists(dir / "in" / "empty"));
  EXPECT_EQ(read_file(dir / "outside" / "keep.txt"), "keep");
}

// A file opened in a folder stays that file when its path is renamed away and something else is put at
// it: what is read, appended or written goes to the file opened.
TEST(Folders, FilesOpenedInAFolderStayTheFilesOpened) {
  TempDir dir;
  write_file(dir / "in" / "a.bin", "0123456789");
  auto folder = platform::Folder::open(dir / "in");
  ASSERT_TRUE(folder) << folder.error();
  auto reader = platform::File::open_read_in(*folder, "a.bin");
  ASSERT_TRUE(reader) << reader.error();
  auto appender = platform::File::open_append_in(*folder, "a.bin");
  ASSERT_TRUE(appender) << appender.error();
#if !defined(_WIN32)  // Windows keeps an open file's name from being renamed over, as intended
  fs::rename(dir / "in", dir / "moved");
  write_file(dir / "in" / "a.bin", "someone else's");
#endif
  ASSERT_TRUE(appender->write_all("AB"));
  ASSERT_TRUE(appender->close());
  char buffer[8] = {};
  auto n = reader->read_at(8, buffer, sizeof buffer);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(std::string(buffer, *n), "89AB");
  EXPECT_EQ(*reader->size(), 12u);
  auto sparse = platform::File::create_sparse_in(*folder, "s.bin", 4096);
  ASSERT_TRUE(sparse) << sparse.error();
  EXPECT_EQ(*sparse->size(), 4096u);
#if !defined(_WIN32)
  EXPECT_EQ(read_file(dir / "in" / "a.bin"), "someone else's");
  EXPECT_EQ(read_file(dir / "moved" / "a.bin"), "0123456789AB");
  EXPECT_TRUE(fs::exists(dir / "moved" / "s.bin"));
  EXPECT_FALSE(fs::exists(dir / "in" / "s.bin"));
#endif
}

}  // namespace
}  // namespace valdren::test
