// Install, update and verification throughput of the launcher against the standard tools, on the same
// data in one run: generated client packages served from loopback, installed by `download_client` and
// by curl + sha256sum + unzip, with the machine's floor for the same work beside it; an earlier install
// updated in place (only the entries that changed fetched, with byte ranges) against the whole package;
// the installed tree verified by `verify_install_checksums`, by `sha256sum -c` and by
// `openssl dgst -sha256`. The launcher runs as valdren-invoke, a process of its own, so its peak resident
// memory is its alone.
//
//   client_bench [--dir DIR] [--size-mib N] [--files N] [--repeat N] [--keep] [--small-changes-only]
//                [--invoke PATH]
//
// --small-changes-only measures only the updates of a few small changes (and where fetching in place
// stops paying); `--size-mib 552 --files 4258` is the size of a real client.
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
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.h"
#include "command/command.h"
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
  bool small_changes_only = false;
};

struct Measure {
  double seconds = 0;
  double command_seconds = 0;  // with `prelude`: from the request to its answer in the running launcher
  long peak_kib = 0;  // the process's peak resident set
  int status = -1;
  std::string last_line;  // for the launcher: its answer
  // For the launcher: when its last "download" and "extract" events came, from the start.
  double downloaded_at = 0, extracted_at = 0;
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
        } else if (line.starts_with("{\"event\"")) {
          const double at = std::chrono::duration<double>(Clock::now() - started).count();
          if (line.find("\"type\":\"download\"") != std::string::npos) m.downloaded_at = at;
          if (line.find("\"type\":\"extract\"") != std::string::npos) m.extracted_at = at;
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

// One file of a package: its content follows from the seed, so two packages share a file by sharing it.
struct Entry {
  std::string name;
  std::size_t size = 0;
  std::uint64_t seed = 0;
  bool compressible = false;
  bool touched = false;  // three bytes of the seed's content changed
};

// What names an entry's content among the generated files.
std::uint64_t content_key(const Entry& e) { return e.touched ? e.seed ^ 0xD1B54A32D192ED03ULL : e.seed; }

struct Package {
  std::string version;
  fs::path zip;
  std::string sha256, etag;
  std::uint64_t zip_bytes = 0;
  std::uint64_t bytes = 0;  // unpacked
  std::vector<std::string> names;
  std::vector<std::uint64_t> stored;  // each entry's bytes in the archive, in archive order
  Json checksums = Json::object();
};

// Sizes spread log-uniformly over three decades, scaled to the total: many small files, a few large.
// A quarter is text (deflated), the rest random data (stored).
std::vector<Entry> base_entries(const Options& o) {
  Rng rng{0x9E3779B97F4A7C15ULL};
  std::vector<double> weights(o.files);
  double sum = 0;
  for (auto& w : weights)
    sum += w = std::exp(static_cast<double>(rng.next() % 1000000) / 1e6 * std::log(1000.0));
  const std::uint64_t total = o.size_mib << 20;
  std::vector<Entry> out;
  for (int i = 0; i < o.files; ++i) {
    Entry e;
    e.size = static_cast<std::size_t>(static_cast<double>(total) * weights[i] / sum);
    e.compressible = i % 4 == 0;
    e.seed = rng.next() | 1;
    char name[64];
    std::snprintf(name, sizeof name, "%s/%03d/file%05d.%s", e.compressible ? "data" : "media", i % 37, i,
                  e.compressible ? "txt" : "bin");
    e.name = name;
    out.push_back(std::move(e));
  }
  return out;
}

std::string content_of(const Entry& e) {
  static const char* words[] = {"texture ", "model ", "script ", "vehicle ",
                                "sound ",   "map ",   "shader ", "valdren "};
  Rng rng{e.seed};
  std::string data(e.size, '\0');
  if (e.compressible) {
    std::size_t at = 0;
    while (at < e.size) {
      const char* w = words[rng.next() % 8];
      std::size_t n = std::min(std::strlen(w), e.size - at);
      std::memcpy(data.data() + at, w, n);
      at += n;
    }
  } else {
    for (std::size_t at = 0; at < e.size; at += 8) {
      std::uint64_t r = rng.next();
      std::memcpy(data.data() + at, &r, std::min<std::size_t>(8, e.size - at));
    }
  }
  if (e.touched)
    for (std::size_t at : {e.size / 4, e.size / 2, e.size * 3 / 4})
      if (at < e.size) data[at] = static_cast<char>(data[at] ^ 0x5A);
  return data;
}

std::string file_digest(const fs::path& file) {
  valdren::crypto::Sha256 digest;
  auto in = valdren::platform::File::open_read(file);
  if (!in) return {};
  std::vector<char> buffer(1 << 20);
  for (;;) {
    auto n = in->read(buffer.data(), buffer.size());
    if (!n) return {};
    if (*n == 0) break;
    digest.update(std::string_view(buffer.data(), *n));
  }
  return valdren::crypto::to_hex(digest.finish());
}

// The package of `entries` at `zip`; the files' content is written under `source` once per seed, and
// their digests kept in `digests`, so packages that share entries share that work.
Package make_package(const std::string& version, const std::vector<Entry>& entries, const fs::path& zip,
                     const fs::path& source, std::map<std::uint64_t, std::string>& digests) {
  Package p;
  p.version = version;
  p.zip = zip;
  fs::create_directories(source);
  int error = 0;
  zip_t* z = zip_open(p.zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) throw std::runtime_error("cannot create the package");
  for (const Entry& e : entries) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "%016llx", static_cast<unsigned long long>(content_key(e)));
    const fs::path file = source / stem;
    if (!digests.contains(content_key(e))) {
      std::string data = content_of(e);
      std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
      digests[content_key(e)] = valdren::crypto::to_hex(valdren::crypto::sha256(data));
    }
    p.names.push_back(e.name);
    p.checksums[e.name] = digests[content_key(e)];
    p.bytes += e.size;
    zip_source_t* src = zip_source_file(z, file.c_str(), 0, -1);
    zip_int64_t index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error(zip_strerror(z));
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), e.compressible ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                             6);
  }
  if (zip_close(z) != 0) throw std::runtime_error("cannot write the package");

  p.sha256 = file_digest(p.zip);
  p.etag = "\"" + p.sha256.substr(0, 32) + "\"";
  p.zip_bytes = fs::file_size(p.zip);
  zip_t* read = zip_open(p.zip.c_str(), ZIP_RDONLY, &error);
  if (read == nullptr) throw std::runtime_error("cannot read the package back");
  for (zip_int64_t i = 0; i < zip_get_num_entries(read, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(read, static_cast<zip_uint64_t>(i), 0, &st);
    p.stored.push_back(st.comp_size);
  }
  zip_discard(read);
  return p;
}

// Whether `tree` holds exactly `package` as an install: every file with the list's digest, none of the
// `others`' files that it lacks, the version marker and the files list naming its files. Empty when it
// does, else what differs first.
std::string tree_differs(const fs::path& tree, const Package& package, const std::vector<const Package*>& others) {
  for (const auto& name : package.names)
    if (file_digest(tree / name) != package.checksums[name].get<std::string>()) return name + ": other content";
  for (const Package* other : others)
    for (const auto& name : other->names)
      if (!package.checksums.contains(name) && fs::exists(tree / name)) return name + ": still there";
  std::ifstream version_in(tree / ".valdren_version");
  std::string version((std::istreambuf_iterator<char>(version_in)), {});
  if (version != package.version) return ".valdren_version: " + version;
  std::ifstream list_in(tree / ".valdren_files.json");
  Json list = Json::parse(list_in, nullptr, false);
  if (list.is_discarded() || list != Json(package.names)) return ".valdren_files.json: not the package's names";
  return {};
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

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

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
      o.files = std::max(2, std::stoi(value()));
    else if (a == "--repeat")
      o.repeat = std::max(1, std::stoi(value()));
    else if (a == "--keep")
      o.keep = true;
    else if (a == "--small-changes-only")
      o.small_changes_only = true;
    else if (a == "--invoke")
      invoke_path = value();
    else {
      std::cerr << "usage: client_bench [--dir DIR] [--size-mib N] [--files N] [--repeat N] [--keep] [--small-changes-only] [--invoke PATH]\n";
      return 2;
    }
  }
  fs::path work = o.dir.empty()
                      ? valdren::platform::temp_root() / ("valdren-bench-" + std::to_string(::getpid()))
                      : o.dir;
  fs::create_directories(work);
  // The verification is measured up to the game's start, which on Linux needs a Wine first; a stand-in
  // on the search path lets the bench run on a machine without one.
  {
    const fs::path bin = work / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "wine") << "#!/bin/sh\nexit 0\n";
    fs::permissions(bin / "wine", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }

  std::printf("Making the packages (%llu MiB in %d files, and two updates of it) under %s ...\n",
              static_cast<unsigned long long>(o.size_mib), o.files, work.c_str());
  std::fflush(stdout);
  const fs::path source = work / "source";
  std::map<std::uint64_t, std::string> digests;
  const std::vector<Entry> first = base_entries(o);
  const Package package = make_package("1.0", first, work / "package.zip", source, digests);
  const std::size_t n = first.size();
  const auto zip_bytes = package.zip_bytes;

  // The everyday update: one file in a hundred changed, spread over the archive, one file gone and one new.
  auto changed = [](Entry e) {
    e.seed = (e.seed * 0x9E3779B97F4A7C15ULL) | 1;
    return e;
  };
  std::vector<Entry> second;
  const std::size_t few = std::max<std::size_t>(1, n / 100);
  std::set<std::size_t> few_changed;
  for (std::size_t j = 0; j < few; ++j) few_changed.insert((2 * j + 1) * n / (2 * few));
  std::size_t gone = n / 3;
  while (few_changed.contains(gone)) ++gone;
  std::uint64_t few_stored = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == gone) continue;
    if (few_changed.contains(i)) few_stored += package.stored[i];
    second.push_back(few_changed.contains(i) ? changed(first[i]) : first[i]);
    if (i == 2 * n / 3) second.push_back({"media/new/added.bin", 1 << 20, 0x5EED5EED5EED5EEDULL, false});
  }
  const Package update = make_package("2.0", second, work / "update.zip", source, digests);

  // The most that still goes in place: one run of entries holding just under half the package (the
  // launcher fetches the whole package when more than half of it would come in pieces).
  std::size_t run_first = n / 10, run_end = run_first;
  std::uint64_t run_stored = 0;
  while (run_end < n && run_stored + package.stored[run_end] <= zip_bytes * 47 / 100)
    run_stored += package.stored[run_end++];
  std::vector<Entry> third = first;
  for (std::size_t i = run_first; i < run_end; ++i) third[i] = changed(first[i]);
  const Package worst = make_package("3.0", third, work / "worst.zip", source, digests);
  // Updates as small as what changed: small files with three bytes changed each, scattered over the
  // archive; files moved into another folder; and whole files changed, scattered, in a growing share of
  // the package, to show where fetching in place stops paying.
  std::vector<std::size_t> small;
  for (std::size_t i = 0; i < n; ++i)
    if (first[i].size >= 1024 && first[i].size <= 64 * 1024) small.push_back(i);
  std::vector<Entry> scattered = first;
  const std::size_t scatter_count = std::min<std::size_t>(461, small.size());
  for (std::size_t j = 0; j < scatter_count; ++j) scattered[small[j * small.size() / scatter_count]].touched = true;
  const Package scattered_package = make_package("4.0", scattered, work / "scattered.zip", source, digests);
  std::vector<Entry> moved = first;
  const std::size_t move_count = std::min<std::size_t>(66, n / 2);
  for (std::size_t i = n / 2; i < n / 2 + move_count; ++i) moved[i].name = "moved/" + first[i].name;
  const Package moved_package = make_package("5.0", moved, work / "moved.zip", source, digests);
  std::vector<Package> shares;
  for (double share : {0.05, 0.15, 0.30, 0.45}) {
    std::vector<Entry> next = first;
    const auto count = static_cast<std::size_t>(share * static_cast<double>(n));
    for (std::size_t j = 0; j < count; ++j) next[(2 * j + 1) * n / (2 * count)] = changed(first[(2 * j + 1) * n / (2 * count)]);
    char version[32];
    std::snprintf(version, sizeof version, "6.%02d", static_cast<int>(share * 100));
    shares.push_back(make_package(version, next, work / (std::string(version) + ".zip"), source, digests));
  }
  fs::remove_all(source);
  std::vector<const Package*> packages = {&package, &update, &worst, &scattered_package, &moved_package};
  for (const auto& p : shares) packages.push_back(&p);

  std::printf("  package: %.1f MiB (%.1f MiB unpacked, %zu files)\n", zip_bytes / 1048576.0,
              package.bytes / 1048576.0, package.names.size());
  std::printf("  update: %zu files changed (%.1f MiB in the package), one added, one removed\n", few_changed.size(),
              few_stored / 1048576.0);
  std::printf("  worst update in place: %zu files in one run changed (%.1f MiB, %.1f %% of the package)\n\n",
              run_end - run_first, run_stored / 1048576.0, 100.0 * static_cast<double>(run_stored) / zip_bytes);

  // The client download server: manifest, checksum list and the package, streamed from disk. `current`
  // is the package it serves; `sent` counts the package bytes that left it and `documents` the rest, and
  // a transfer reaching `cut_at` is dropped there. With `no_list` the checksum list is missing, which
  // leaves the launcher nothing to update in place with.
  struct Served {
    const Package* package;
    std::string manifest, checksums;
  };
  httplib::Server server;
  int port = server.bind_to_any_port("127.0.0.1");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::vector<Served> served;
  for (const Package* p : packages)
    served.push_back({p,
                      Json{{"version", p->version}, {"url", base + "/files/client.zip"}, {"sha256", p->sha256}}.dump(),
                      p->checksums.dump()});
  std::atomic<const Served*> current{&served[0]};
  auto serve = [&](const Package& p) {
    for (const auto& s : served)
      if (s.package == &p) current = &s;
  };
  std::atomic<bool> no_list{false};
  std::atomic<std::uint64_t> sent{0}, documents{0}, cut_at{UINT64_MAX};
  server.Get("/data/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    documents += current.load()->manifest.size();
    res.set_content(current.load()->manifest, "application/json");
  });
  server.Get("/data/checksum.json", [&](const httplib::Request&, httplib::Response& res) {
    if (no_list) {
      res.status = 404;
      return;
    }
    documents += current.load()->checksums.size();
    res.set_content(current.load()->checksums, "application/json");
  });
  server.Get("/files/client.zip", [&](const httplib::Request& req, httplib::Response& res) {
    const Package& p = *current.load()->package;
    const std::uint64_t size = p.zip_bytes;
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("ETag", p.etag);
    auto fd = std::make_shared<int>(::open(p.zip.c_str(), O_RDONLY | O_CLOEXEC));
    auto copy = [fd, &sent, &cut_at](std::uint64_t offset, std::uint64_t length, httplib::DataSink& sink) {
      static thread_local std::vector<char> buffer(256 * 1024);
      std::uint64_t limit = cut_at.load();
      if (offset >= limit) return false;
      length = std::min<std::uint64_t>({length, limit - offset, buffer.size()});
      ssize_t got = ::pread(*fd, buffer.data(), length, static_cast<off_t>(offset));
      if (got <= 0 || !sink.write(buffer.data(), static_cast<std::size_t>(got))) return false;
      sent += static_cast<std::uint64_t>(got);
      return true;
    };
    auto close = [fd](bool) { ::close(*fd); };
    // A range for another package than this one (If-Range) gets the whole package. httplib knows nothing of
    // If-Range and cuts the request's range out of any body of known length, so this one goes out
    // chunked, where it cuts nothing.
    if (!req.ranges.empty() && req.has_header("If-Range") && req.get_header_value("If-Range") != p.etag) {
      res.status = 200;
      res.set_chunked_content_provider(
          "application/zip",
          [copy, size](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= size) {
              sink.done();
              return true;
            }
            return copy(offset, size - offset, sink);
          },
          close);
      return;
    }
    // Several ranges go out as nginx sends them, one part each: httplib's own multipart answer states a
    // total of 0 in every Content-Range, which the launcher rightly refuses.
    if (req.ranges.size() > 1) {
      struct Piece {
        std::string text;  // framing, or empty for file bytes
        std::uint64_t first = 0, length = 0;
      };
      auto pieces = std::make_shared<std::vector<Piece>>();
      const std::string boundary = "00000000000000000001";
      std::uint64_t body = 0;
      for (const auto& [a, b] : req.ranges) {
        std::uint64_t first = a >= 0 ? static_cast<std::uint64_t>(a) : size - std::min<std::uint64_t>(size, b);
        std::uint64_t last = a >= 0 && b >= 0 ? std::min<std::uint64_t>(b, size - 1) : size - 1;
        if (first > last || first >= size) continue;
        pieces->push_back({"\r\n--" + boundary + "\r\nContent-Type: application/zip\r\nContent-Range: bytes " +
                           std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size) + "\r\n\r\n"});
        pieces->push_back({"", first, last - first + 1});
      }
      pieces->push_back({"\r\n--" + boundary + "--\r\n"});
      for (const auto& piece : *pieces) body += piece.text.empty() ? piece.length : piece.text.size();
      const_cast<httplib::Request&>(req).ranges.clear();  // or httplib cuts the body again
      res.status = 206;
      res.set_content_provider(
          body, "multipart/byteranges; boundary=" + boundary,
          [pieces, copy, &documents](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            std::uint64_t at = 0;
            for (const auto& piece : *pieces) {
              const std::uint64_t n = piece.text.empty() ? piece.length : piece.text.size();
              if (offset < at + n) {
                if (!piece.text.empty()) {
                  documents += n - (offset - at);
                  return sink.write(piece.text.data() + (offset - at), n - (offset - at));
                }
                return copy(piece.first + (offset - at), n - (offset - at), sink);
              }
              at += n;
            }
            return false;
          },
          close);
      return;
    }
    // One range is httplib's to cut out (206 with its Content-Range); only one it cannot satisfy is
    // answered here.
    for (const auto& [first, last] : req.ranges) {
      const bool satisfiable = first >= 0 ? static_cast<std::uint64_t>(first) < size : last > 0;
      if (!satisfiable) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        ::close(*fd);
        return;
      }
    }
    res.set_content_provider(
        size, "application/zip",
        [copy](std::size_t offset, std::size_t length, httplib::DataSink& sink) { return copy(offset, length, sink); },
        close);
  });
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto install_into = [&](const fs::path& tree) {
    Measure m = launcher("download_client", {{"manifestUrl", base + "/data/latest.json"},
                                             {"targetDir", tree.string()},
                                             {"eventName", "client:progress"}});
    Json answer = Json::parse(m.last_line, nullptr, false);
    bool ok = !answer.is_discarded() && answer.contains("ok") && answer["ok"].value("success", false);
    return std::pair{m, ok};
  };
  // Each timed run starts with what earlier runs wrote already on the disk, not still being written.
  auto settle = [] { ::sync(); };

  // What an update costs beside what changed: the bytes the launcher fetched in place, the packed size
  // of the files that are new or changed by name, and rsync -z (delta transfer over a pipe, as to a
  // remote host) from the new tree to a copy of the old one.
  {
    const fs::path tree = work / "small", mirror = work / "small-rsync", rsh = work / "rsh";
    std::ofstream(rsh) << "#!/bin/sh\nshift\nexec \"$@\"\n";  // "rsh HOST rsync --server ...", run here
    fs::permissions(rsh, fs::perms::owner_all);
    auto to = [&](const Package& p) {
      serve(p);
      auto [m, ok] = install_into(tree);
      std::string differs = ok ? tree_differs(tree, p, packages) : m.last_line;
      if (!differs.empty()) std::fprintf(stderr, "the update to %s failed: %s\n", p.version.c_str(), differs.c_str());
      return std::pair{m, differs.empty()};
    };
    auto packed_change = [&](const Package& p) {
      std::uint64_t bytes = 0;
      for (std::size_t i = 0; i < p.names.size(); ++i)
        if (!package.checksums.contains(p.names[i]) || package.checksums[p.names[i]] != p.checksums[p.names[i]])
          bytes += p.stored[i];
      return bytes;
    };
    auto rsync_bytes = [&]() -> std::uint64_t {
      FILE* out = ::popen(("rsync -az --no-whole-file --delete --exclude='.valdren_*' --stats -e " + quoted(rsh) +
                           " " + quoted(fs::path(tree.string() + "/")) + " localhost:" + quoted(fs::path(mirror.string() + "/")) +
                           " 2>/dev/null")
                              .c_str(),
                          "r");
      if (out == nullptr) return 0;
      std::uint64_t total = 0;
      char line[512];
      while (std::fgets(line, sizeof line, out) != nullptr) {
        std::string text(line);
        if (!text.starts_with("Total bytes sent:") && !text.starts_with("Total bytes received:")) continue;
        std::string digits;
        for (char c : text) if (c >= '0' && c <= '9') digits += c;
        total += std::stoull(digits);
      }
      return ::pclose(out) == 0 ? total : 0;
    };
    std::printf("Updates as small as what changed (bytes fetched in place; packed: the new and changed files in "
                "the package; goal <= 1.5x packed):\n");
    struct Small {
      const char* what;
      const Package& to;
    } smalls[] = {
        {"461 scattered small files, 3 bytes each", scattered_package},
        {"66 files moved to another folder", moved_package},
        {"1 % of the files changed, one added, one removed", update},
    };
    for (const auto& sc : smalls) {
      fs::remove_all(tree);
      fs::remove_all(mirror);
      if (!to(package).second) return 1;
      if (std::system(("cp -a " + quoted(tree) + " " + quoted(mirror)).c_str()) != 0) return 1;
      settle();
      sent = 0;
      documents = 0;
      auto [m, ok] = to(sc.to);
      if (!ok) return 1;
      const std::uint64_t fetched = sent + documents, packed = packed_change(sc.to), rsync = rsync_bytes();
      std::printf("  %-50s %9.3f MiB in place in %.2f s, packed %8.3f MiB (%.2fx: %s), rsync -z %8.3f MiB\n",
                  sc.what, fetched / 1048576.0, m.seconds, packed / 1048576.0,
                  packed > 0 ? static_cast<double>(fetched) / static_cast<double>(packed) : 0.0,
                  verdict(static_cast<double>(fetched) <= 1.5 * static_cast<double>(packed) + 128 * 1024),
                  rsync / 1048576.0);
    }
    std::printf("  (in place, the checksum list and the package's directory come on top of the changed entries)\n");

    // Whole files changed, scattered: in place against the whole package into the same install.
    std::printf("\nWhere fetching in place stops paying (whole files changed, scattered; best of %d):\n", o.repeat);
    double crossover = -1, last_faster = -1;
    for (const auto& p : shares) {
      double in_place = 1e300, whole = 1e300;
      std::uint64_t in_place_bytes = 0;
      for (int r = 0; r < o.repeat; ++r)
        for (bool whole_run : {false, true}) {
          fs::remove_all(tree);
          if (!to(package).second) return 1;
          no_list = whole_run;
          settle();
          sent = 0;
          documents = 0;
          auto [m, ok] = to(p);
          no_list = false;
          if (!ok) return 1;
          (whole_run ? whole : in_place) = std::min(whole_run ? whole : in_place, m.seconds);
          if (!whole_run) in_place_bytes = sent + documents;
        }
      const double share = static_cast<double>(packed_change(p)) / static_cast<double>(p.zip_bytes);
      const bool went_whole = in_place_bytes >= p.zip_bytes;
      std::printf("  %5.1f %% of the package changed: in place %6.2f s (%8.2f MiB%s), whole %6.2f s: %.2fx\n",
                  100.0 * share, in_place, in_place_bytes / 1048576.0, went_whole ? ", the whole package" : "", whole,
                  in_place / whole);
      if (!went_whole && in_place < whole) last_faster = share;
      if (crossover < 0 && !went_whole && in_place >= whole) crossover = share;
    }
    if (crossover >= 0)
      std::printf("  crossover: in place is no faster than the whole package from about %.0f %% of the package\n",
                  100.0 * crossover);
    else
      std::printf("  crossover: in place is faster in every share measured (up to %.0f %%); the half-the-package "
                  "rule ends it\n",
                  100.0 * last_faster);
    fs::remove_all(tree);
    fs::remove_all(mirror);
    if (o.small_changes_only) {
      server.stop();
      serving.join();
      if (!o.keep) fs::remove_all(work);
      return 0;
    }
    std::printf("\n");
  }

  const fs::path launcher_tree = work / "launcher", peer_dir = work / "peer", peer_tree = peer_dir / "tree";
  {
    std::ofstream list(work / "list.sha256"), files(work / "files.txt");
    for (const auto& name : package.names) {
      list << package.checksums[name].get<std::string>() << "  " << name << "\n";
      files << name << "\n";
    }
    // Half of the bytes to unpack for each of two unzips, the largest files first.
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return first[a].size > first[b].size; });
    std::ofstream halves[2] = {std::ofstream(work / "half0.txt"), std::ofstream(work / "half1.txt")};
    std::uint64_t load[2] = {0, 0};
    for (std::size_t i : order) {
      int lighter = load[0] <= load[1] ? 0 : 1;
      load[lighter] += first[i].size + package.stored[i];
      halves[lighter] << first[i].name << "\n";
    }
  }

  // Install.
  double best_launcher = 1e300, best_peer = 1e300, best_fetch = 1e300, best_digest = 1e300, best_unpack = 1e300,
         best_sync = 1e300;
  Measure best_run;
  long launcher_peak = 0;
  for (int r = 0; r < o.repeat; ++r) {
    fs::remove_all(launcher_tree);
    settle();
    auto [m, ok] = install_into(launcher_tree);
    if (!ok) {
      std::fprintf(stderr, "the launcher's install failed: %s\n", m.last_line.c_str());
      return 1;
    }
    if (m.seconds < best_launcher) best_run = m;
    best_launcher = std::min(best_launcher, m.seconds);
    launcher_peak = std::max(launcher_peak, m.peak_kib);

    fs::remove_all(peer_dir);
    fs::create_directories(peer_dir);
    settle();
    Measure p = shell("curl -sS -o " + quoted(peer_dir / "package.zip") + " " + base + "/files/client.zip" +
                      " && sha256sum " + quoted(peer_dir / "package.zip") + " >/dev/null && unzip -q " +
                      quoted(peer_dir / "package.zip") + " -d " + quoted(peer_tree) + " && rm " +
                      quoted(peer_dir / "package.zip"));
    if (p.status != 0) {
      std::fprintf(stderr, "curl + sha256sum + unzip failed\n");
      return 1;
    }
    best_peer = std::min(best_peer, p.seconds);

    // The floor: the download with its digest on the same pass (on two cores, never faster than the
    // download alone nor the digest alone; a pipe between two tools costs more here than either), and
    // the unpack on both cores.
    fs::remove_all(peer_dir);
    fs::create_directories(peer_dir);
    settle();
    Measure fetch = shell("curl -sS -o " + quoted(peer_dir / "package.zip") + " " + base + "/files/client.zip");
    std::error_code ec;
    if (fetch.status != 0 || fs::file_size(peer_dir / "package.zip", ec) != zip_bytes) {
      std::fprintf(stderr, "curl -o failed\n");
      return 1;
    }
    best_fetch = std::min(best_fetch, fetch.seconds);
    Measure digest = shell("openssl dgst -sha256 " + quoted(peer_dir / "package.zip") + " >/dev/null");
    if (digest.status != 0) {
      std::fprintf(stderr, "openssl dgst failed\n");
      return 1;
    }
    best_digest = std::min(best_digest, digest.seconds);
    settle();
    std::string unzip_half;
    for (int h = 0; h < 2; ++h)
      unzip_half += "xargs -d '\\n' -a " + quoted(work / ("half" + std::to_string(h) + ".txt")) + " unzip -q " +
                    quoted(peer_dir / "package.zip") + " -d " + quoted(peer_tree) + " & p" + std::to_string(h) +
                    "=$!; ";
    Measure unpack = shell(unzip_half + "wait $p0 && wait $p1");
    if (unpack.status != 0) {
      std::fprintf(stderr, "the two unzips failed\n");
      return 1;
    }
    best_unpack = std::min(best_unpack, unpack.seconds);
    best_sync = std::min(best_sync, shell("sync").seconds);
  }
  fs::remove_all(peer_dir);
  const double ratio = best_launcher / best_peer, floor = std::max({best_fetch, best_digest, best_unpack});
  std::printf("Install (best of %d; %.1f MiB downloaded, %.1f MiB written; each run after a sync):\n", o.repeat,
              zip_bytes / 1048576.0, package.bytes / 1048576.0);
  print_row("launcher download_client", best_launcher, zip_bytes, 0);
  print_row("curl -o + sha256sum + unzip -q", best_peer, zip_bytes, best_launcher);
  std::printf("  the launcher takes %.2f of the tools' time (goal <= 0.35: %s)\n", ratio, verdict(ratio <= 0.35));
  std::printf("  its steps: download with the digest %.2f s, unpack %.2f s, the rest (markers, the package's "
              "removal) %.2f s\n",
              best_run.downloaded_at, best_run.extracted_at - best_run.downloaded_at,
              best_run.seconds - best_run.extracted_at);
  print_row("floor: download, curl -o", best_fetch, zip_bytes, 0);
  print_row("floor: its digest, openssl dgst", best_digest, zip_bytes, 0);
  print_row("floor: unpack, two unzip -q at once", best_unpack, zip_bytes, 0);
  std::printf("  floor, the largest of the three: %.2f s; the launcher takes %.2fx it\n", floor, best_launcher / floor);
  std::printf("  with the unpack after the digest, as the manifest's digest must vouch for the package first: "
              "%.2f s; the launcher takes %.2fx it\n",
              std::max(best_fetch, best_digest) + best_unpack,
              best_launcher / (std::max(best_fetch, best_digest) + best_unpack));
  std::printf("  the unzips' tree written to the disk after them (sync): %.2f s more; the launcher's install "
              "is on the disk when it answers, the tools' is not\n",
              best_sync);
  std::printf("  launcher peak resident memory: %.1f MiB\n\n", launcher_peak / 1024.0);
  long overall_peak = launcher_peak;

  // Repair and resume against a whole download of the same package (the best install above).
  {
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
    settle();
    sent = 0;
    auto [repair, repaired] = install_into(launcher_tree);
    const std::uint64_t repair_bytes = sent.load();
    if (!repaired) {
      std::fprintf(stderr, "the launcher's repair failed: %s\n", repair.last_line.c_str());
      return 1;
    }

    // (b) A whole download cut at half the package, then the next run.
    const fs::path resume_tree = work / "resumed";
    fs::remove_all(resume_tree);
    cut_at = zip_bytes / 2;
    auto [cut, cut_ok] = install_into(resume_tree);
    cut_at = UINT64_MAX;
    if (cut_ok) {
      std::fprintf(stderr, "the cut download did not stop\n");
      return 1;
    }
    settle();
    sent = 0;
    auto [resume, resumed] = install_into(resume_tree);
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
    std::printf("  launcher peak resident memory: %.1f MiB\n\n", std::max(repair.peak_kib, resume.peak_kib) / 1024.0);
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
  std::printf("  launcher vs sha256sum -c: %.2fx (goal >= 6x: %s)\n", best_sha256sum / best_verify,
              verdict(best_sha256sum / best_verify >= 6));
  const int cores = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 2u));
  if (double speed = openssl_speed(cores); speed > 0) {
    std::printf("  openssl speed sha256 on %d core(s), 16 KiB blocks: %.1f MiB/s; the launcher reaches %.2f of it"
                " (goal >= 0.8: %s)\n",
                cores, speed / 1048576.0, launcher_rate / speed, verdict(launcher_rate / speed >= 0.8));
  } else {
    std::printf("  openssl speed gave no figure\n");
  }
  std::printf("  launcher peak resident memory: %.1f MiB (goal < 64 MiB: %s)\n\n", launcher_peak / 1024.0,
              verdict(launcher_peak < 64 * 1024));
  overall_peak = std::max(overall_peak, launcher_peak);

  // Update of an earlier install: in place (only what changed, in byte ranges) against the whole package
  // into the same earlier install (the checksum list missing, so nothing can be done in place). Every run
  // starts from the earlier version's install and ends checked against the new package, file by file.
  const fs::path update_tree = work / "update";
  auto bring_to = [&](const Package& p) {
    if (tree_differs(update_tree, p, packages).empty()) return true;
    serve(p);
    auto [m, ok] = install_into(update_tree);
    std::string differs = ok ? tree_differs(update_tree, p, packages) : m.last_line;
    if (!differs.empty()) std::fprintf(stderr, "could not bring the tree to %s: %s\n", p.version.c_str(), differs.c_str());
    return differs.empty();
  };
  fs::remove_all(update_tree);
  if (!bring_to(package)) return 1;
  std::printf("Update of an installed %s in place, against the whole package into the same install (best of %d):\n",
              package.version.c_str(), o.repeat);
  struct Scenario {
    const char* what;
    const Package& to;
    double bytes_goal;  // at most this share of the package sent; 0 for none
  } scenarios[] = {
      {"1 % of the files changed, one added, one removed", update, 0.02},
      {"just under half of the package changed", worst, 0},
  };
  for (const auto& sc : scenarios) {
    double best_in_place = 1e300, best_whole = 1e300;
    std::uint64_t in_place_bytes = 0, whole_bytes = 0;
    long peak = 0, whole_peak = 0;
    for (int r = 0; r < o.repeat; ++r) {
      for (bool whole : {false, true}) {
        if (!bring_to(package)) return 1;
        serve(sc.to);
        no_list = whole;
        settle();
        sent = 0;
        documents = 0;
        auto [m, ok] = install_into(update_tree);
        no_list = false;
        const std::uint64_t bytes = sent + documents;
        std::string differs = ok ? tree_differs(update_tree, sc.to, packages) : m.last_line;
        if (!differs.empty()) {
          std::fprintf(stderr, "the update to %s failed: %s\n", sc.to.version.c_str(), differs.c_str());
          return 1;
        }
        (whole ? best_whole : best_in_place) = std::min(whole ? best_whole : best_in_place, m.seconds);
        (whole ? whole_bytes : in_place_bytes) = bytes;
        (whole ? whole_peak : peak) = std::max(whole ? whole_peak : peak, m.peak_kib);
      }
    }
    const double share = static_cast<double>(in_place_bytes) / static_cast<double>(sc.to.zip_bytes);
    std::printf("  %s:\n", sc.what);
    std::printf("    %-32s %8.2f s %9.2f MiB sent, %6.2f %% of the package", "launcher, in place", best_in_place,
                in_place_bytes / 1048576.0, 100.0 * share);
    if (sc.bytes_goal > 0) std::printf(" (goal <= %.0f %%: %s)", 100.0 * sc.bytes_goal, verdict(share <= sc.bytes_goal));
    std::printf("\n    %-32s %8.2f s %9.2f MiB sent\n", "launcher, the whole package", best_whole,
                whole_bytes / 1048576.0);
    std::printf("    in place takes %.2f of the whole update's time; peak resident memory %.1f MiB (goal < 24 MiB: "
                "%s), %.1f MiB for the whole package\n",
                best_in_place / best_whole, peak / 1024.0, verdict(peak < 24 * 1024), whole_peak / 1024.0);
    overall_peak = std::max({overall_peak, peak, whole_peak});
  }
  std::printf("\nPeak resident memory of the launcher in all of the above: %.1f MiB\n", overall_peak / 1024.0);

  server.stop();
  serving.join();
  if (!o.keep) fs::remove_all(work);
  return 0;
}
