// Peak resident memory of the launcher's self-update for a large installer: the check, then
// download_and_install (download into memory, minisign check over the whole file, write, start), run
// by valdren-invoke as a process of its own against a loopback update server in this benchmark, so the
// figure is the launcher's alone. Prints the peak for each way the installer can arrive and be signed.
//
//   updater_memory_bench [--size-mib N] [--dir DIR] [--keep]
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/base64.h"
#include "command/command.h"

// Writes a padded installer of the requested size, signs it in both minisign formats and serves it
// from an HTTP server running on a second thread. For each scenario main publishes a matching
// update record, then spawns a fresh valdren-invoke and talks to it in JSON lines over two pipes.
// The child's exit yields the figures, since its resource usage is collected together with its
// status. The installer and both signatures must exist before the first offer, and the record is
// shared between the two threads under a mutex.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using valdren::Json;
using Clock = std::chrono::steady_clock;

struct Options {
  fs::path dir;
  std::uint64_t size_mib = 200;
  bool keep = false;
};

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a tool found through PATH and blocks until it ends, so its output files are complete on
// return. Its stdout is dropped to keep the results table clean, while stderr still reaches the
// terminal. A non-zero exit or death by a signal throws.
void run_tool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("could not start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

struct Run {
  double seconds = 0;  // from the install request to the launcher's exit
  long peak_kib = 0;
  // Stays -1 when the process was ended by a signal, so it can't be mistaken for a clean exit.
  int status = -1;
  int messages = 0;
  std::string failure;
};

// valdren-invoke: the check, then (when `install`) download_and_install of the record it answered.
Run launcher(const std::string& endpoint, const std::string& pubkey, const fs::path& tmp, bool install) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The child must not keep the parent's pipe ends: holding the write end of its own stdin, it
  // would never see end of file there.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> argv = {VALDREN_INVOKE_PATH, "--update-endpoint", endpoint, "--update-pubkey",
                                   pubkey};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_storage;
  // Drops an inherited TMPDIR so that the one appended below is the only entry.
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("TMPDIR=")) env_storage.emplace_back(*e);
  env_storage.push_back("TMPDIR=" + tmp.string());
  // Pointers are taken only once env_storage is complete, because a growing vector moves its
  // strings and would leave them dangling.
  std::vector<char*> env;
  for (auto& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0)
    throw std::runtime_error("could not start valdren-invoke");
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  FILE* to = ::fdopen(in[1], "w");
  FILE* from = ::fdopen(out[0], "r");
  // Reads one answer line. End of file and an empty line both come back as a null Json, which the
  // loop below takes as the end of the conversation.
  auto next = [&]() -> Json {
    std::string line;
    for (int c; (c = std::fgetc(from)) != EOF && c != '\n';) line += static_cast<char>(c);
    return line.empty() ? Json() : Json::parse(line);
  };

  Run r;
  std::fputs((Json{{"id", 1}, {"cmd", "plugin:updater|check"}}.dump() + "\n").c_str(), to);
  std::fflush(to);
  Json checked = next();
  // The clock starts after the check was answered, so the child's start and the check stay out of
  // the install time.
  auto started = Clock::now();
  // If the child dies before answering, checked is null and the failure reads "check: null".
  if (!checked.contains("ok") || !checked["ok"].is_object()) {
    r.failure = "check: " + checked.dump();
  } else if (install) {
    Json request = {{"id", 2},
                    {"cmd", "plugin:updater|download_and_install"},
                    {"args", {{"rid", checked["ok"]["rid"]}, {"onEvent", "__CHANNEL__:1"}}}};
    std::fputs((request.dump() + "\n").c_str(), to);
    std::fflush(to);
  }
  // Closing the pipe flushes it and gives the child end of file on stdin, so it knows no more
  // requests follow; only then is the rest of its output drained.
  std::fclose(to);
  for (Json line = next(); !line.is_null(); line = next()) {
    if (line.contains("channel")) ++r.messages;
    if (line.contains("err")) r.failure = line["err"].get<std::string>();
  }
  std::fclose(from);
  // wait4 reports the usage of this one child. RUSAGE_CHILDREN would give the largest of all
  // children waited for so far, including minisign and earlier scenarios. On Linux ru_maxrss is in
  // KiB.
  struct rusage usage {};
  int status = 0;
  ::wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  r.peak_kib = usage.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the following argument by advancing the loop's own index, so the value isn't parsed
    // as an option next.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
      return argv[++i];
    };
    if (a == "--size-mib") {
      o.size_mib = std::stoull(value());
    } else if (a == "--dir") {
      o.dir = value();
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      throw std::runtime_error("unknown option " + a);
    }
  }
  if (o.dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    o.dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("valdren-updater-bench-" + std::to_string(::getpid()));
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) try {
  Options o = parse(argc, argv);
  fs::create_directories(o.dir);

  // The installer: a shell script that ends at once ("MZ" first, like an NSIS installer), padded with
  // random data to the size asked for.
  const fs::path installer = o.dir / "installer.exe";
  // MiB to bytes: 200 << 20 is 209715200.
  const std::uint64_t size = o.size_mib << 20;
  {
    // The inner scope closes the stream, so the whole file is on disk before minisign reads it.
    std::ofstream out(installer, std::ios::binary);
    // To a shell the first line is a plain variable assignment, and exit 0 stops it before it
    // reaches the random bytes.
    std::string head = "MZ=bench\nexit 0\n";
    out << head;
    // A fixed seed gives the same installer for the same size on each run.
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t left = size - head.size(); left > 0;) {
      for (auto& w : block) w = rng();
      // Blocks are 1 MiB (131072 words of 8 bytes). The 16-byte head counts towards the size, so
      // at 200 MiB the last write is 1048560 bytes.
      std::uint64_t n = std::min<std::uint64_t>(left, block.size() * 8);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  // -W makes a key without a password, so signing never stops to prompt; -f overwrites keys left
  // in a kept directory.
  run_tool(
      {"minisign", "-G", "-W", "-f", "-p", (o.dir / "key.pub").string(), "-s", (o.dir / "key.sec").string()});
  const std::string pubkey = valdren::crypto::base64_encode(read_all(o.dir / "key.pub"));
  auto sign = [&](bool legacy) {
    fs::path sig = o.dir / (legacy ? "legacy.minisig" : "prehashed.minisig");
    std::vector<std::string> args = {
        "minisign",   "-S", "-s",           (o.dir / "key.sec").string(), "-m", installer.string(), "-x",
        sig.string(), "-t", "version:1.2.0"};
    if (legacy) args.push_back("-l");
    run_tool(args);
    return valdren::crypto::base64_encode(read_all(sig));
  };
  const std::string prehashed = sign(false), legacy = sign(true);

  // The server reads the installer from disk part by part, so this process stays small too.
  std::string feed;
  std::mutex feed_mutex;
  httplib::Server server;
  server.Get("/update/([^/]+)/([^/]+)/([^/]+)", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(feed_mutex);
    res.set_content(feed, "application/json");
  });
  // Sends up to 1 MiB from the given offset per call. Reading nothing means the end of the file,
  // and done() is what finishes the chunked response; a failed open or read returns false, which
  // aborts the transfer.
  auto provide = [installer](std::size_t offset, httplib::DataSink& sink) {
    static thread_local std::vector<char> buffer(1 << 20);
    int fd = ::open(installer.c_str(), O_RDONLY);
    ssize_t n = fd < 0 ? -1 : ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (fd >= 0) ::close(fd);
    if (n < 0) return false;
    if (n == 0) {
      sink.done();
      return true;
    }
    return sink.write(buffer.data(), static_cast<std::size_t>(n));
  };
  server.Get("/files/sized", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        size, "application/octet-stream",
        [&](std::size_t offset, std::size_t, httplib::DataSink& sink) { return provide(offset, sink); });
  });
  server.Get("/files/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream",
        [&](std::size_t offset, httplib::DataSink& sink) { return provide(offset, sink); });
  });
  // Binding comes before the thread starts because the URLs need the port the system picked.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Three placeholders make three path segments, which is what the /update route matches.
  const std::string endpoint = base + "/update/{{target}}/{{arch}}/{{current_version}}";

  auto offer = [&](const std::string& path, const std::string& signature) {
    std::lock_guard lock(feed_mutex);
    feed = Json{{"version", "1.2.0"}, {"url", base + path}, {"signature", signature}}.dump();
  };

  std::printf("installer: %llu MiB (%llu bytes)\n", static_cast<unsigned long long>(o.size_mib),
              static_cast<unsigned long long>(size));
  std::printf("%-44s %10s %10s %8s %9s %8s\n", "run", "peak MiB", "x size", "seconds", "MiB/s", "messages");
  // The check-only row shows the process's memory without an installer; subtract it from the
  // others to see what the download and verification add.
  struct Scenario {
    const char* name;
    const char* path;
    const std::string* signature;
    bool install;
  } scenarios[] = {
      {"check only (baseline)", "/files/sized", &prehashed, false},
      {"install: Content-Length, prehashed (ED)", "/files/sized", &prehashed, true},
      {"install: no Content-Length, prehashed (ED)", "/files/chunked", &prehashed, true},
      {"install: Content-Length, legacy (Ed)", "/files/sized", &legacy, true},
  };
  int failures = 0;
  for (const auto& s : scenarios) {
    offer(s.path, *s.signature);
    fs::path tmp = o.dir / "tmp";
    // Each scenario gets an empty TMPDIR, so nothing an earlier install wrote is there.
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    Run r = launcher(endpoint, pubkey, tmp, s.install);
    // With a 200 MiB installer, a peak of 430 MiB prints as 2.15 in the "x size" column.
    double peak = static_cast<double>(r.peak_kib) / 1024.0;
    std::printf("%-44s %10.1f %10.2f %8.2f %9.1f %8d\n", s.name, peak, peak / static_cast<double>(o.size_mib),
                s.install ? r.seconds : 0.0, s.install ? static_cast<double>(o.size_mib) / r.seconds : 0.0,
                r.messages);
    if (!r.failure.empty() || r.status != 0) {
      std::printf("  failed (exit %d): %s\n", r.status, r.failure.c_str());
      ++failures;
    }
  }
  // stop() makes listen_after_bind return; without it the join would wait forever.
  server.stop();
  listener.join();
  if (!o.keep) fs::remove_all(o.dir);
  return failures == 0 ? 0 : 1;
} catch (const std::exception& e) {
  std::fprintf(stderr, "updater_memory_bench: %s\n", e.what());
  // Exit code 2 means the benchmark itself could not run, 1 that at least one scenario failed.
  return 2;
}
