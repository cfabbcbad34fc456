// Install and verification throughput of the launcher against the standard tools, on the same data in
// one run: a generated client package served from loopback, installed by `download_client` and by
// curl + sha256sum + unzip; the installed tree verified by `verify_install_checksums`, by
// `sha256sum -c` and by `openssl dgst -sha256`. The launcher runs as valdren-invoke, a process of its
// own, so its peak resident memory is its alone.
//
//   client_bench [--dir DIR] [--size-mib N] [--files N] [--repeat N] [--keep] [--invoke PATH]
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.h"
#include "host/command.h"
#include "platform/platform.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using valdren::Json;
using Clock = std::chrono::steady_clock;

struct Options {
  fs::path dir;
  std::uint64_t size_mib = 1100;
  int files = 2200;
  int repeat = 2;
  bool keep = false;
};

struct Measure {
  double seconds = 0;
  double command_seconds = 0;  // with `prelude`: from the request to its answer in the running launcher
  long peak_kib = 0;  // the process's peak resident set
  int status = -1;
  std::string last_line;  // for the launcher: its answer
};

// Runs `argv` with `input` on stdin; stdout is drained (the launcher's lines: the last one that is an
// answer is kept) or thrown away. With `prelude` lines (requests), those are answered first and the
// time from writing `input` to the next answer is the command's own.
Measure run(const std::vector<std::string>& argv, const std::string& input, const fs::path& cwd = {},
            const std::vector<std::string>& prelude = {}) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Measure m;
  auto started = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("could not start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  std::mutex mutex;
  std::condition_variable answered;
  std::size_t answers = 0;
  Clock::time_point last_answer{};
  std::thread reader([&] {
    std::string pending;
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.starts_with("{\"id\"")) {
          std::lock_guard lock(mutex);
          m.last_line = line;
          ++answers;
          last_answer = Clock::now();
          answered.notify_all();
        }
      }
    }
    std::lock_guard lock(mutex);
    answers = SIZE_MAX;  // the launcher is gone: nothing more will be answered
    answered.notify_all();
  });
  auto send = [&](const std::string& text) {
    if (!text.empty() && ::write(in[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("could not write the request");
  };
  for (const auto& line : prelude) {
    std::unique_lock lock(mutex);
    const std::size_t before = answers;
    lock.unlock();
    send(line);
    lock.lock();
    answered.wait(lock, [&] { return answers != before; });
  }
  auto sent = Clock::now();
  send(input);
  ::close(in[1]);
  struct rusage usage {};
  int status = 0;
  ::wait4(pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  reader.join();
  ::close(out[0]);
  if (!prelude.empty()) m.command_seconds = std::chrono::duration<double>(last_answer - sent).count();
  m.peak_kib = usage.ru_maxrss;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

Measure shell(const std::string& command, const fs::path& cwd = {}) {
  return run({"/bin/sh", "-c", command}, "", cwd);
}

// The launcher under test; --invoke points at another build of it (say, of an older commit) to
// compare two builds on the same data.
std::string invoke_path = VALDREN_INVOKE_PATH;

Measure launcher(const std::string& command, const Json& args, const std::vector<Json>& before = {}) {
  std::vector<std::string> prelude;
  for (std::size_t i = 0; i < before.size(); ++i) {
    Json request = before[i];
    request["id"] = 100 + i;
    prelude.push_back(request.dump() + "\n");
  }
  Json request{{"id", 1}, {"cmd", command}, {"args", args}};
  return run({invoke_path}, request.dump() + "\n", {}, prelude);
}

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// xorshift64*: fast enough that making the data is not the slow part.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ULL;
  }
};

struct Package {
  fs::path zip;
  std::string sha256;
  std::uint64_t bytes = 0;  // unpacked
  std::vector<std::string> names;
  Json checksums = Json::object();
};

// Sizes spread log-uniformly over three decades, scaled to the total: many small files, a few large.
Package make_package(const Options& o, const fs::path& work) {
  Package p;
  p.zip = work / "package.zip";
  const fs::path source = work / "source";
  fs::create_directories(source);
  Rng rng{0x9E3779B97F4A7C15ULL};
  std::vector<double> weights(o.files);
  double sum = 0;
  for (auto& w : weights)
    sum += w = std::exp(static_cast<double>(rng.next() % 1000000) / 1e6 * std::log(1000.0));
  const std::uint64_t total = o.size_mib << 20;
  static const char* words[] = {"texture ", "model ", "script ", "vehicle ",
                                "sound ",   "map ",   "shader ", "valdren "};

  int error = 0;
  zip_t* z = zip_open(p.zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) throw std::runtime_error("cannot create the package");
  std::string data;
  for (int i = 0; i < o.files; ++i) {
    auto size = static_cast<std::size_t>(static_cast<double>(total) * weights[i] / sum);
    bool compressible = i % 4 == 0;
    data.resize(size);
    if (compressible) {
      std::size_t at = 0;
      while (at < size) {
        const char* w = words[rng.next() % 8];
        std::size_t n = std::min(std::strlen(w), size - at);
        std::memcpy(data.data() + at, w, n);
        at += n;
      }
    } else {
      for (std::size_t at = 0; at < size; at += 8) {
        std::uint64_t r = rng.next();
        std::memcpy(data.data() + at, &r, std::min<std::size_t>(8, size - at));
      }
    }
    char name[64];
    std::snprintf(name, sizeof name, "%s/%03d/file%05d.%s", compressible ? "data" : "media", i % 37, i,
                  compressible ? "txt" : "bin");
    fs::path file = source / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    p.names.push_back(name);
    p.checksums[name] = valdren::crypto::to_hex(valdren::crypto::sha256(data));
    p.bytes += size;
    zip_source_t* src = zip_source_file(z, file.c_str(), 0, -1);
    zip_int64_t index = zip_file_add(z, name, src, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error(zip_strerror(z));
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index),
                             compressible ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 6);
  }
  if (zip_close(z) != 0) throw std::runtime_error("cannot write the package");
  fs::remove_all(source);

  valdren::crypto::Sha256 digest;
  auto file = valdren::platform::File::open_read(p.zip);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    auto n = file->read(buffer.data(), buffer.size());
    if (!n || *n == 0) break;
    digest.update(std::string_view(buffer.data(), *n));
  }
  p.sha256 = valdren::crypto::to_hex(digest.finish());
  return p;
}

void print_row(const std::string& what, double seconds, std::uint64_t bytes, double launcher_seconds) {
  double mib_s = static_cast<double>(bytes) / (1 << 20) / seconds;
  std::printf("  %-34s %8.2f s %9.1f MiB/s", what.c_str(), seconds, mib_s);
  if (launcher_seconds > 0) std::printf("   launcher is %.2fx as fast", seconds / launcher_seconds);
  std::printf("\n");
}

// SHA-256 throughput of `openssl speed` on `cores` processes running at once (16 KiB blocks, the
// tool's largest default), summed, in bytes per second; 0 when the tool is missing or says nothing
// readable. The processes are started here rather than with the tool's -multi, which measures other
// block sizes than the one asked for.
double openssl_speed(int cores) {
  const std::string command = "openssl speed -mr -seconds 3 -bytes 16384 -evp sha256 2>/dev/null";
  std::vector<FILE*> pipes;
  for (int i = 0; i < cores; ++i)
    if (FILE* pipe = ::popen(command.c_str(), "r"); pipe != nullptr) pipes.push_back(pipe);
  double total = 0;
  for (FILE* pipe : pipes) {
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      // "+F:<n>:sha256:<bytes per second>"
      std::string_view text(line);
      if (text.starts_with("+F:")) total += std::strtod(line + text.rfind(':') + 1, nullptr);
    }
    ::pclose(pipe);
  }
  return static_cast<int>(pipes.size()) == cores ? total : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
      return std::string(argv[++i]);
    };
    if (a == "--dir")
      o.dir = value();
    else if (a == "--size-mib")
      o.size_mib = std::stoull(value());
    else if (a == "--files")
      o.files = std::stoi(value());
    else if (a == "--repeat")
      o.repeat = std::max(1, std::stoi(value()));
    else if (a == "--keep")
      o.keep = true;
    else if (a == "--invoke")
      invoke_path = value();
    else {
      std::cerr << "usage: client_bench [--dir DIR] [--size-mib N] [--files N] [--repeat N] [--keep] [--invoke PATH]\n";
      return 2;
    }
  }
  fs::path work = o.dir.empty()
                      ? valdren::platform::temp_root() / ("valdren-bench-" + std::to_string(::getpid()))
                      : o.dir;
  fs::create_directories(work);

  std::printf("Making a package of %llu MiB in %d files under %s ...\n",
              static_cast<unsigned long long>(o.size_mib), o.files, work.c_str());
  std::fflush(stdout);
  Package package = make_package(o, work);
  const auto zip_bytes = fs::file_size(package.zip);
  std::printf("  package: %.1f MiB (%.1f MiB unpacked, %zu files)\n\n", zip_bytes / 1048576.0,
              package.bytes / 1048576.0, package.names.size());

  // The client download server: manifest, checksum list and the package, streamed from disk.
  httplib::Server server;
  int port = server.bind_to_any_port("127.0.0.1");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string manifest =
      Json{{"version", "bench"}, {"url", base + "/files/client.zip"}, {"sha256", package.sha256}}.dump();
  const std::string checksums = package.checksums.dump();
  server.Get("/data/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/json");
  });
  server.Get("/data/checksum.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(checksums, "application/json");
  });
  // Byte ranges are cut out by httplib itself; the validator lets a kept part be resumed. `sent` counts
  // the package bytes that left the server, and a transfer reaching `cut_at` is dropped there.
  std::atomic<std::uint64_t> sent{0}, cut_at{UINT64_MAX};
  const std::string etag = "\"" + package.sha256.substr(0, 32) + "\"";
  server.Get("/files/client.zip", [&](const httplib::Request&, httplib::Response& res) {
    auto fd = std::make_shared<int>(::open(package.zip.c_str(), O_RDONLY | O_CLOEXEC));
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("ETag", etag);
    res.set_content_provider(
        zip_bytes, "application/zip",
        [fd, &sent, &cut_at](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          static thread_local std::vector<char> buffer(256 * 1024);
          std::uint64_t limit = cut_at.load();
          if (offset >= limit) return false;
          length = static_cast<std::size_t>(std::min<std::uint64_t>(length, limit - offset));
          ssize_t n =
              ::pread(*fd, buffer.data(), std::min(length, buffer.size()), static_cast<off_t>(offset));
          if (n <= 0 || !sink.write(buffer.data(), static_cast<std::size_t>(n))) return false;
          sent += static_cast<std::uint64_t>(n);
          return true;
        },
        [fd](bool) { ::close(*fd); });
  });
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const fs::path launcher_tree = work / "launcher", peer_dir = work / "peer", peer_tree = peer_dir / "tree";
  {
    std::ofstream list(work / "list.sha256"), files(work / "files.txt");
    for (const auto& name : package.names) {
      list << package.checksums[name].get<std::string>() << "  " << name << "\n";
      files << name << "\n";
    }
  }

  // Install.
  double best_launcher = 1e300, best_peer = 1e300;
  long launcher_peak = 0;
  for (int r = 0; r < o.repeat; ++r) {
    fs::remove_all(launcher_tree);
    Measure m = launcher("download_client", {{"manifestUrl", base + "/data/latest.json"},
                                             {"targetDir", launcher_tree.string()},
                                             {"eventName", "client:progress"}});
    Json answer = Json::parse(m.last_line, nullptr, false);
    if (answer.is_discarded() || !answer.contains("ok") || answer["ok"].value("success", false) != true) {
      std::fprintf(stderr, "the launcher's install failed: %s\n", m.last_line.c_str());
      return 1;
    }
    best_launcher = std::min(best_launcher, m.seconds);
    launcher_peak = std::max(launcher_peak, m.peak_kib);

    fs::remove_all(peer_dir);
    fs::create_directories(peer_dir);
    Measure p = shell("curl -sS -o " + quoted(peer_dir / "package.zip") + " " + base + "/files/client.zip" +
                      " && sha256sum " + quoted(peer_dir / "package.zip") + " >/dev/null && unzip -q " +
                      quoted(peer_dir / "package.zip") + " -d " + quoted(peer_tree) + " && rm " +
                      quoted(peer_dir / "package.zip"));
    if (p.status != 0) {
      std::fprintf(stderr, "curl + sha256sum + unzip failed\n");
      return 1;
    }
    best_peer = std::min(best_peer, p.seconds);
  }
  std::printf("Install (best of %d; %.1f MiB downloaded, %.1f MiB written):\n", o.repeat,
              zip_bytes / 1048576.0, package.bytes / 1048576.0);
  print_row("launcher download_client", best_launcher, zip_bytes, 0);
  print_row("curl -o + sha256sum + unzip -q", best_peer, zip_bytes, best_launcher);
  std::printf("  launcher peak resident memory: %.1f MiB\n\n", launcher_peak / 1024.0);
  long install_peak = launcher_peak;

  // Repair and resume against a whole download of the same package (the best install above).
  {
    auto install_once = [&](const fs::path& tree) {
      Measure m = launcher("download_client", {{"manifestUrl", base + "/data/latest.json"},
                                               {"targetDir", tree.string()},
                                               {"eventName", "client:progress"}});
      Json answer = Json::parse(m.last_line, nullptr, false);
      bool ok = !answer.is_discarded() && answer.contains("ok") && answer["ok"].value("success", false);
      return std::pair{m, ok};
    };
    // (a) One damaged file of about 1 MiB in the installed tree, the version unchanged.
    std::string victim;
    std::uintmax_t victim_size = 0;
    for (const auto& name : package.names) {
      auto size = fs::file_size(launcher_tree / name);
      auto distance = [](std::uintmax_t s) { return s > (1u << 20) ? s - (1u << 20) : (1u << 20) - s; };
      if (victim.empty() || distance(size) < distance(victim_size)) victim = name, victim_size = size;
    }
    {
      std::fstream f(launcher_tree / victim, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(victim_size / 2));
      f.put('\x7f');
    }
    sent = 0;
    auto [repair, repaired] = install_once(launcher_tree);
    const std::uint64_t repair_bytes = sent.load();
    if (!repaired) {
      std::fprintf(stderr, "the launcher's repair failed: %s\n", repair.last_line.c_str());
      return 1;
    }

    // (b) A whole download cut at half the package, then the next run.
    const fs::path resume_tree = work / "resumed";
    fs::remove_all(resume_tree);
    cut_at = zip_bytes / 2;
    auto [cut, cut_ok] = install_once(resume_tree);
    cut_at = UINT64_MAX;
    if (cut_ok) {
      std::fprintf(stderr, "the cut download did not stop\n");
      return 1;
    }
    sent = 0;
    auto [resume, resumed] = install_once(resume_tree);
    const std::uint64_t resume_bytes = sent.load();
    if (!resumed) {
      std::fprintf(stderr, "the launcher's resume failed: %s\n", resume.last_line.c_str());
      return 1;
    }
    fs::remove_all(resume_tree);

    std::printf("Repair and resume (against a whole download: %.1f MiB in %.2f s):\n", zip_bytes / 1048576.0,
                best_launcher);
    auto row = [&](const char* what, const Measure& m, std::uint64_t bytes) {
      std::printf("  %-34s %8.2f s %9.2f MiB   %5.2f %% of the package's bytes, %5.2f %% of its time\n", what,
                  m.seconds, bytes / 1048576.0, 100.0 * static_cast<double>(bytes) / static_cast<double>(zip_bytes),
                  100.0 * m.seconds / best_launcher);
    };
    row(("repair of one file (" + std::to_string(victim_size >> 10) + " KiB)").c_str(), repair, repair_bytes);
    row("resume after a cut at 50 %", resume, resume_bytes);
    std::printf("  launcher peak resident memory: %.1f MiB\n\n",
                std::max(repair.peak_kib, resume.peak_kib) / 1024.0);
  }

  // Verification of the installed tree; every contender reads it from the page cache alike.
  (void)shell("xargs -d '\\n' -a " + quoted(work / "files.txt") + " cat > /dev/null", launcher_tree);
  double best_verify = 1e300, best_process = 1e300, best_sha256sum = 1e300, best_openssl = 1e300;
  launcher_peak = 0;
  for (int r = 0; r < o.repeat; ++r) {
    // As the player's click finds the launcher: running, with the Home view's questions answered.
    Measure m = launcher("verify_install_checksums",
                         {{"checksumJsonUrl", base + "/data/checksum.json"},
                          {"installPath", launcher_tree.string()},
                          {"eventName", "client:checksum_progress"}},
                         {{{"cmd", "is_client_installed"}, {"args", {{"clientDir", launcher_tree.string()}}}},
                          {{"cmd", "check_client_update"},
                           {"args", {{"manifestUrl", base + "/data/latest.json"}, {"clientDir", launcher_tree.string()}}}}});
    // The package holds no game program, so a clean run ends at the start step after hashing it all.
    Json answer = Json::parse(m.last_line, nullptr, false);
    std::string error = answer.is_discarded() ? "" : answer["ok"].value("error", "");
    if (!error.starts_with("Nem talalhato: ")) {
      std::fprintf(stderr, "the launcher's verification did not get through: %s\n", m.last_line.c_str());
      return 1;
    }
    best_verify = std::min(best_verify, m.command_seconds);
    best_process = std::min(best_process, m.seconds);
    launcher_peak = std::max(launcher_peak, m.peak_kib);

    Measure s = shell("sha256sum -c --quiet " + quoted(work / "list.sha256"), launcher_tree);
    Measure d = shell("xargs -d '\\n' -a " + quoted(work / "files.txt") + " openssl dgst -sha256 > /dev/null",
                      launcher_tree);
    if (s.status != 0 || d.status != 0) {
      std::fprintf(stderr, "sha256sum -c or openssl dgst failed\n");
      return 1;
    }
    best_sha256sum = std::min(best_sha256sum, s.seconds);
    best_openssl = std::min(best_openssl, d.seconds);
  }
  std::printf("Verification (best of %d; %.1f MiB in %zu files):\n", o.repeat, package.bytes / 1048576.0,
              package.names.size());
  print_row("launcher verify_install_checksums", best_verify, package.bytes, 0);
  print_row("  counting valdren-invoke's start", best_process, package.bytes, 0);
  print_row("sha256sum -c", best_sha256sum, package.bytes, best_verify);
  print_row("openssl dgst -sha256", best_openssl, package.bytes, best_verify);
  const double launcher_rate = static_cast<double>(package.bytes) / best_verify;
  std::printf("  launcher vs sha256sum -c: %.2fx (target >= 6x)\n", best_sha256sum / best_verify);
  const int cores = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 2u));
  if (double speed = openssl_speed(cores); speed > 0) {
    std::printf("  openssl speed sha256 on %d core(s), 16 KiB blocks: %.1f MiB/s; the launcher reaches %.2f of it"
                " (target >= 0.8)\n",
                cores, speed / 1048576.0, launcher_rate / speed);
  } else {
    std::printf("  openssl speed gave no figure\n");
  }
  std::printf("  launcher peak resident memory: %.1f MiB (target < 64 MiB)\n\n", launcher_peak / 1024.0);
  std::printf("Peak resident memory of the launcher, install and verification: %.1f MiB\n",
              std::max(install_peak, launcher_peak) / 1024.0);

  server.stop();
  serving.join();
  if (!o.keep) fs::remove_all(work);
  return 0;
}
