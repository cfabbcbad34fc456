// Start-up of the launcher against the floor its web engine sets: the same toolkit and engine
// showing a one-line page (trivial_page), and the toolkit alone with an empty window. Each is
// started several times, interleaved, on one X server; the medians of the time to the window being
// mapped and to the first painted frame are printed, with the resident memory of each process tree
// once the page has settled, and the launcher's ratios to the trivial page.
//
//   build/<you>/bench/startup_bench [--runs N] [--also OTHER-LAUNCHER]... [--env NAME=VALUE]...
//   (--env sets a variable for every contender: WEBKIT_DISABLE_COMPOSITING_MODE=1, say)
//   (starts its own Xvfb when DISPLAY is unset)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/launcher.h"
#include "desktop/process.h"
#include "desktop/wait.h"
#include "desktop/x11.h"
#include "support/temp_env.h"

namespace {

using namespace valdren::test;
using namespace std::chrono_literals;

struct Sample {
  double mapped_ms = 0, painted_ms = 0;
  long own_kib = 0, tree_kib = 0;
  std::size_t helpers = 0;
  std::vector<std::pair<std::string, long>> own_by_mapping;
};

std::vector<std::pair<std::string, long>> resident_by_mapping(pid_t pid);

struct Contender {
  std::string name;
  std::vector<std::string> argv;
  bool paints = true;  // false: an empty window, only its mapping counts
  std::vector<Sample> samples;
  // One home for all of a contender's starts, as a player's: the warm-up start fills the caches the
  // engine keeps there (fonts, storage, the sandbox's set-up), the measured ones find them.
  std::shared_ptr<valdren::test::TempDir> home = std::make_shared<valdren::test::TempDir>();
};

// A frame is painted when it is no longer one flat colour (the empty window the toolkit maps first).
bool flat(const std::string& pixels) {
  if (pixels.size() < 4) return true;
  for (std::size_t i = 4; i + 4 <= pixels.size(); i += 4)
    if (std::memcmp(pixels.data() + i, pixels.data(), 3) != 0) return false;
  return true;
}

std::optional<Sample> measure(const XDisplay& x, const Contender& c,
                              const std::map<std::string, std::string>& extra_env) {
  Child child(c.argv, {}, launcher_env(c.home->path(), extra_env));
  WindowId window = x.main_window(child.pid());
  if (window == 0) return std::nullopt;
  Sample s;
  auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - child.started()).count(); };
  s.mapped_ms = ms(Clock::now());
  if (c.paints) {
    auto painted = wait_for(
        [&]() -> std::optional<Clock::time_point> {
          if (!flat(x.pixels_of(window))) return Clock::now();
          return std::nullopt;
        },
        30s);
    if (!painted) return std::nullopt;
    s.painted_ms = ms(*painted);
  }
  // Let the page settle (fonts, first requests, the helpers' start) before reading memory.
  std::this_thread::sleep_for(2s);
  s.own_kib = rss_kib(child.pid());
  s.own_by_mapping = resident_by_mapping(child.pid());
  auto members = group_members(child.pid());
  for (pid_t p : members) s.tree_kib += rss_kib(p);
  s.helpers = members.empty() ? 0 : members.size() - 1;
  x.close_window(window);
  (void)child.wait_exit(10s);
  return s;
}

// Resident memory of `pid` by what it maps: each file (its name only) and the anonymous memory
// (heaps, stacks, the engines' own allocations), largest first.
std::vector<std::pair<std::string, long>> resident_by_mapping(pid_t pid) {
  std::map<std::string, long> kib;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, current = "anonymous";
  while (std::getline(smaps, line)) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      // "start-end perms offset dev inode [path]"
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, path;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields >> std::ws, path);
      if (path.empty() || path.starts_with("[heap]") || path.starts_with("[stack") || path.starts_with("[anon"))
        current = "anonymous";
      else if (path.starts_with("["))
        current = path;
      else
        current = path.substr(path.rfind('/') + 1);
    } else if (line.starts_with("Rss:")) {
      kib[current] += std::atol(line.c_str() + 4);
    }
  }
  std::vector<std::pair<std::string, long>> out(kib.begin(), kib.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

template <typename F>
double median(const std::vector<Sample>& samples, F field) {
  std::vector<double> v;
  for (const auto& s : samples) v.push_back(static_cast<double>(field(s)));
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  std::vector<std::string> others;
  std::map<std::string, std::string> extra_env;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--env") == 0 && i + 1 < argc && std::strchr(argv[i + 1], '=') != nullptr) {
      std::string assignment = argv[++i];
      auto eq = assignment.find('=');
      extra_env[assignment.substr(0, eq)] = assignment.substr(eq + 1);
    } else if (std::strcmp(argv[i], "--also") == 0 && i + 1 < argc) {
      others.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: startup_bench [--runs N] [--also OTHER-LAUNCHER]... [--env NAME=VALUE]...\n");
      return 2;
    }
  }
  if (std::getenv("DISPLAY") == nullptr) {
    // One command for the whole run: start again inside a virtual X server of our own.
    std::vector<std::string> args = {"xvfb-run", "-a", "-s", "-screen 0 1600x1000x24 -noreset", argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execvp("xvfb-run", raw.data());
    std::perror("xvfb-run");
    return 1;
  }
  XDisplay x;
  if (!x.connected()) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }

  // The launcher runs its web process in bubblewrap's sandbox wherever bubblewrap can make namespaces;
  // the sandboxed trivial page is then the floor that applies to it.
  const bool sandbox =
      std::system("bwrap --ro-bind / / --unshare-all --die-with-parent true >/dev/null 2>&1") == 0;
  std::vector<Contender> contenders = {
      {"toolkit alone (empty GTK window)", {VALDREN_TRIVIAL_PAGE_PATH, "--no-web-view"}, false, {}},
      {"trivial page (GTK + WebKitGTK)", {VALDREN_TRIVIAL_PAGE_PATH}, true, {}},
      {"trivial page, sandboxed", {VALDREN_TRIVIAL_PAGE_PATH, "--sandbox"}, true, {}},
      {"launcher (valdren-launcher)", {VALDREN_LAUNCHER_PATH}, true, {}},
      {"launcher, terms not yet accepted", {VALDREN_LAUNCHER_PATH}, true, {}},
  };
  if (!sandbox) contenders.erase(contenders.begin() + 2);
  const std::size_t first_other = contenders.size();
  const std::size_t launcher_at = first_other - 2, first_start_at = first_other - 1;
  // A returning player's start: the terms were accepted at the first one. Until they are, the terms
  // dialog (a blurred backdrop) is part of the first frame.
  auto returning_player = [](Contender& c) {
    const fs::path folder = c.home->path() / "config" / "com.valdren.launcher";
    fs::create_directories(folder);
    std::ofstream(folder / "settings.json")
        << R"({"install_path":null,"flags":{"accepted_tos":true},"last_seen_news_id":0})";
  };
  returning_player(contenders[launcher_at]);
  // Other builds of the launcher (say, of an older commit), measured alongside on the same server
  // and, like the launcher above, as a returning player's start.
  for (const auto& other : others) {
    contenders.push_back({other, {other}, true, {}});
    returning_player(contenders.back());
  }
  // One warm-up start each, so that every contender finds the libraries in the page cache.
  for (auto& c : contenders) (void)measure(x, c, extra_env);
  for (int r = 0; r < runs; ++r) {
    for (auto& c : contenders) {
      auto s = measure(x, c, extra_env);
      if (!s) {
        std::fprintf(stderr, "%s did not show a painted window\n", c.name.c_str());
        return 1;
      }
      c.samples.push_back(*s);
    }
  }

  std::printf("Start-up, median of %d runs (ms from the process start; memory once settled):\n", runs);
  std::printf("  %-34s %10s %12s %14s %22s\n", "", "mapped", "first paint", "own resident", "with web view helpers");
  for (const auto& c : contenders) {
    double paint = median(c.samples, [](const Sample& s) { return s.painted_ms; });
    std::printf("  %-34s %7.0f ms ", c.name.c_str(), median(c.samples, [](const Sample& s) { return s.mapped_ms; }));
    if (c.paints)
      std::printf("%9.0f ms ", paint);
    else
      std::printf("%12s ", "-");
    std::printf("%10.1f MiB %10.1f MiB (%zu)\n", median(c.samples, [](const Sample& s) { return s.own_kib; }) / 1024,
                median(c.samples, [](const Sample& s) { return s.tree_kib; }) / 1024, c.samples.back().helpers);
  }
  const auto& gtk = contenders[0].samples;
  const auto& trivial = contenders[1].samples;
  const auto& floor = contenders[sandbox ? 2 : 1].samples;  // what the launcher's engine set-up costs alone
  const auto& launcher = contenders[launcher_at].samples;
  const auto& first_start = contenders[first_start_at].samples;
  auto mapped = [](const Sample& s) { return s.mapped_ms; };
  auto painted = [](const Sample& s) { return s.painted_ms; };
  auto own = [](const Sample& s) { return s.own_kib; };
  auto tree = [](const Sample& s) { return s.tree_kib; };
  for (std::size_t i = first_start_at; i < contenders.size(); ++i) {
    const auto& o = contenders[i].samples;
    std::printf("%s / trivial page: first paint %.2fx, own memory %.2fx, with helpers %.2fx\n",
                contenders[i].name.c_str(), median(o, painted) / median(floor, painted),
                median(o, own) / median(floor, own), median(o, tree) / median(floor, tree));
  }
  std::printf("\nLauncher / trivial page: mapped %.2fx, first paint %.2fx (target <= 1.15x), own memory %.2fx,"
              " with helpers %.2fx\n",
              median(launcher, mapped) / median(trivial, mapped), median(launcher, painted) / median(trivial, painted),
              median(launcher, own) / median(trivial, own), median(launcher, tree) / median(trivial, tree));
  if (sandbox)
    std::printf("Launcher / sandboxed trivial page: mapped %.2fx, first paint %.2fx (target <= 1.15x), own memory"
                " %.2fx, with helpers %.2fx\n",
                median(launcher, mapped) / median(floor, mapped), median(launcher, painted) / median(floor, painted),
                median(launcher, own) / median(floor, own), median(launcher, tree) / median(floor, tree));
  std::printf("\nWhere the launcher's first paint goes (medians):\n");
  std::printf("  toolkit start, up to an empty window mapped      %7.0f ms\n", median(gtk, mapped));
  std::printf("  web process start and a trivial page's paint     %7.0f ms\n",
              median(trivial, painted) - median(gtk, mapped));
  if (sandbox)
    std::printf("  the web process's sandbox (bubblewrap, its D-Bus proxy) %7.0f ms\n",
                median(floor, painted) - median(trivial, painted));
  std::printf("  the launcher's own part (its start, the page's script, styles and fonts) %7.0f ms\n",
              median(launcher, painted) - median(floor, painted));
  std::printf("  the terms dialog on a start before they are accepted  %7.0f ms more\n",
              median(first_start, painted) - median(launcher, painted));

  // What the launcher's own process holds, against the same process of the trivial page: the
  // difference per mapping is what the launcher adds.
  std::map<std::string, long> base;
  for (const auto& [name, kib] : trivial.back().own_by_mapping) base[name] = kib;
  std::printf("\nThe launcher's own process by mapping (last run; KiB, and the trivial page's same mapping):\n");
  long shown = 0;
  for (const auto& [name, kib] : launcher.back().own_by_mapping) {
    if (shown++ == 14) break;
    std::printf("  %-40s %8ld %8ld\n", name.c_str(), kib, base.contains(name) ? base[name] : 0L);
  }
  return 0;
}
