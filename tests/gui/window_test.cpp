// The real valdren-launcher in a real X server (run under xvfb-run): the window it opens, the page it
// shows, the bridge between them, and a clean end when the window closes. Screenshots and the start-up
// figures go to the build folder and the test log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "support/temp_env.h"

// Before Xlib too.
#include <httplib.h>

// Last: Xlib's macros (None, Bool, Status, ...) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace valdren::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kLauncher = VALDREN_LAUNCHER_PATH;
const fs::path kShots = VALDREN_SCREENSHOT_DIR;
constexpr auto kPatience = 30s;  // generous upper bound; every wait ends as soon as its condition holds

// Polls `ready` until it gives a value or `limit` passes.
template <typename F>
auto wait_for(F ready, Clock::duration limit = kPatience) -> decltype(ready()) {
  auto end = Clock::now() + limit;
  for (;;) {
    if (auto value = ready()) return value;
    if (Clock::now() > end) return {};
    std::this_thread::sleep_for(5ms);
  }
}

// ---- the X server --------------------------------------------------------------------------------

struct Display_ {
  Display* d = wait_for([] { return XOpenDisplay(nullptr); }, 5s);
  ~Display_() {
    if (d != nullptr) XCloseDisplay(d);
  }
  Atom atom(const char* name) const { return XInternAtom(d, name, False); }
};

// Windows vanish while we look at them; that is not an error here.
int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

std::vector<unsigned long> cardinals(const Display_& x, Window w, const char* property) {
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(x.d, w, x.atom(property), 0, 1 << 20, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && format == 32) {
    auto* values = reinterpret_cast<unsigned long*>(data);
    out.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

// The mapped top-level windows of process `pid`, in stacking order (the oldest first).
std::vector<Window> windows_of(const Display_& x, pid_t pid) {
  Window root = DefaultRootWindow(x.d), parent = 0, *children = nullptr;
  unsigned count = 0;
  std::vector<Window> out;
  if (XQueryTree(x.d, root, &root, &parent, &children, &count) == 0) return out;
  for (unsigned i = 0; i < count; ++i) {
    auto owner = cardinals(x, children[i], "_NET_WM_PID");
    XWindowAttributes attributes;
    if (owner.size() == 1 && owner[0] == static_cast<unsigned long>(pid) &&
        XGetWindowAttributes(x.d, children[i], &attributes) && attributes.map_state == IsViewable)
      out.push_back(children[i]);
  }
  if (children != nullptr) XFree(children);
  return out;
}

std::string title_of(const Display_& x, Window w) {
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(x.d, w, x.atom("_NET_WM_NAME"), 0, 1024, False, x.atom("UTF8_STRING"), &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr)
    title.assign(reinterpret_cast<char*>(data), count);
  if (data != nullptr) XFree(data);
  return title;
}

Geometry geometry_of(const Display_& x, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(x.d, w, &a)) return {};
  int rx = 0, ry = 0;
  Window child;
  XTranslateCoordinates(x.d, w, DefaultRootWindow(x.d), 0, 0, &rx, &ry, &child);
  return {rx, ry, a.width, a.height};
}

Geometry screen_of(const Display_& x) {
  return {0, 0, DisplayWidth(x.d, DefaultScreen(x.d)), DisplayHeight(x.d, DefaultScreen(x.d))};
}

std::optional<std::pair<int, int>> min_size_of(const Display_& x, Window w) {
  XSizeHints hints;
  long supplied = 0;
  if (!XGetWMNormalHints(x.d, w, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
  return std::pair{hints.min_width, hints.min_height};
}

// The square sizes in the window's icon property.
std::vector<unsigned long> icon_sizes(const Display_& x, Window w) {
  auto data = cardinals(x, w, "_NET_WM_ICON");
  std::vector<unsigned long> sizes;
  for (std::size_t at = 0; at + 2 <= data.size();) {
    unsigned long width = data[at], height = data[at + 1];
    if (width == height) sizes.push_back(width);
    at += 2 + width * height;
  }
  std::ranges::sort(sizes);
  return sizes;
}

// What the window manager's close button does: ask the client to close its window.
void close_window(const Display_& x, Window w) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = x.atom("WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(x.atom("WM_DELETE_WINDOW"));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x.d, w, False, NoEventMask, &event);
  XFlush(x.d);
}

std::string pixels_of(const Display_& x, Window w) {
  Geometry g = geometry_of(x, w);
  if (g.width == 0) return {};
  XImage* image = XGetImage(x.d, w, 0, 0, static_cast<unsigned>(g.width), static_cast<unsigned>(g.height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  std::string bytes(
      image->data, static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height));
  XDestroyImage(image);
  return bytes;
}

void screenshot(Window w, const std::string& name) {
  fs::path out = kShots / name;
  std::string command = "import -window " + (w == 0 ? std::string("root") : std::to_string(w)) + " '" +
                        out.string() + "' 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_TRUE(fs::exists(out)) << out;
}

// ---- the launcher process ------------------------------------------------------------------------

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// Every process in the launcher's process group: the launcher and the web view's helper processes.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

class Launcher {
 public:
  Launcher(const fs::path& home, std::vector<std::pair<std::string, std::string>> env = {}) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    started_ = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // the launcher and its helpers form one group the test can watch and clean up
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
      // No accessibility bus, and no session bus started on demand (it would outlive the test).
      ::setenv("NO_AT_BRIDGE", "1", 1);
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::dup2(pipe_fds[1], STDERR_FILENO);
      ::execl(kLauncher.c_str(), kLauncher.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(pipe_fds[1]);
    reader_ = std::thread([this, fd = pipe_fds[0]] { read_stderr(fd); });
  }

  ~Launcher() {
    if (!exit_status_) ::kill(-pid_, SIGKILL);
    if (!exit_status_) ::waitpid(pid_, nullptr, 0);
    ::kill(-pid_, SIGKILL);  // helpers left behind by a failed test
    reader_.join();
  }

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

  // The first "VALDREN-TEST" report of the test page with this stage.
  std::optional<Json> report(const std::string& stage) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, kPatience, [&] {
      for (const auto& line : lines_) {
        auto at = line.find("VALDREN-TEST ");
        if (at == std::string::npos) continue;
        Json report = Json::parse(line.substr(at + 13), nullptr, false);
        if (!report.is_discarded() && report.value("stage", "") == stage) return (found = report).has_value();
        if (!report.is_discarded() && report.value("stage", "") == "failed")
          return (found = report).has_value();
      }
      return false;
    });
    return found;
  }

  std::string output() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

  // The exit status, once the process has ended by itself.
  std::optional<int> wait_exit(Clock::duration limit = kPatience) {
    if (exit_status_) return exit_status_;
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_status_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // True once no process of the launcher's group is left.
  bool group_gone(Clock::duration limit = 10s) {
    return wait_for([&] { return group_members(pid_).empty(); }, limit);
  }

 private:
  void read_stderr(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        lines_.push_back(pending.substr(0, nl));
      changed_.notify_all();
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  Clock::time_point started_;
  std::optional<int> exit_status_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    XSetErrorHandler(ignore_x_errors);
    ASSERT_NE(x.d, nullptr) << "no X display: run this test under xvfb-run";
  }

  // The launcher's own window: the one that is not a box over another.
  Window main_window(const Launcher& launcher) {
    return wait_for([&]() -> Window {
      for (Window w : windows_of(x, launcher.pid())) {
        Window owner = 0;
        if (!XGetTransientForHint(x.d, w, &owner)) return w;
      }
      return 0;
    });
  }

  // All windows of the launcher once there are `count` of them.
  std::vector<Window> windows_when(const Launcher& launcher, std::size_t count) {
    return wait_for([&]() -> std::optional<std::vector<Window>> {
             auto all = windows_of(x, launcher.pid());
             return all.size() >= count ? std::optional(all) : std::nullopt;
           })
        .value_or(std::vector<Window>{});
  }

  // Closes the window like its close button and expects the launcher and its helpers to end. Open
  // message boxes are closed first, the newest first: while a modal box is up, the windows under it
  // do not close.
  void close_and_expect_clean_end(Launcher& launcher, Window window) {
    for (auto open = windows_of(x, launcher.pid()); open.size() > 1; open = windows_of(x, launcher.pid())) {
      Window top = open.back() != window ? open.back() : open[open.size() - 2];
      close_window(x, top);
      ASSERT_TRUE(wait_for([&] { return windows_of(x, launcher.pid()).size() < open.size(); }, 10s))
          << "a message box did not close";
    }
    close_window(x, window);
    auto status = launcher.wait_exit();
    ASSERT_TRUE(status) << "the launcher did not end when its window closed";
    EXPECT_EQ(*status, 0) << launcher.output();
    EXPECT_TRUE(launcher.group_gone()) << "helper processes outlived the launcher";
  }

  Display_ x;
  TempDir home;
};

TEST_F(WindowTest, StartsShowsThePageAndEndsWithItsWindow) {
  Launcher launcher(home.path());
  Window window = main_window(launcher);
  ASSERT_NE(window, 0u) << launcher.output();
  auto mapped = Clock::now();
  // First paint: the first frame that differs from the empty window the toolkit shows first.
  std::string empty = pixels_of(x, window);
  auto painted = wait_for([&]() -> std::optional<Clock::time_point> {
    std::string now = pixels_of(x, window);
    if (!now.empty() && now != empty) return Clock::now();
    return std::nullopt;
  });
  ASSERT_TRUE(painted) << "the page never painted";
  // Let the page settle (fonts, first requests) before measuring memory and taking the picture.
  std::this_thread::sleep_for(2s);
  long own = rss_kib(launcher.pid());
  long total = 0;
  auto members = group_members(launcher.pid());
  for (pid_t p : members) total += rss_kib(p);
  auto ms = [&](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - launcher.started()).count();
  };
  std::printf("[ figures  ] window mapped after %lld ms, first paint after %lld ms\n",
              static_cast<long long>(ms(mapped)), static_cast<long long>(ms(*painted)));
  std::printf("[ figures  ] resident memory: launcher %ld KiB, with its %zu web view helper(s) %ld KiB\n",
              own, members.size() - 1, total);
  screenshot(window, "launcher-page.png");

  EXPECT_EQ(title_of(x, window), "Valdren Launcher");
  EXPECT_EQ(icon_sizes(x, window), (std::vector<unsigned long>{16, 24, 32, 48, 64, 128, 256}));
  close_and_expect_clean_end(launcher, window);
}

TEST_F(WindowTest, OpensAtItsSizeCentredOnEveryScale) {
  const Geometry screen = screen_of(x);
  for (int scale : {1, 2}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    TempDir own_home;
    Launcher launcher(own_home.path(), {{"GDK_SCALE", std::to_string(scale)}});
    Window window = main_window(launcher);
    ASSERT_NE(window, 0u) << launcher.output();
    const int w = 1000 * scale, h = 650 * scale;
    ASSERT_GE(screen.width, w);
    ASSERT_GE(screen.height, h);
    // The size settles once the toolkit has mapped the window.
    Geometry expected{(screen.width - w) / 2, (screen.height - h) / 2, w, h};
    wait_for(
        [&]() -> std::optional<Geometry> {
          Geometry g = geometry_of(x, window);
          return g == expected ? std::optional(g) : std::nullopt;
        },
        5s);
    EXPECT_EQ(geometry_of(x, window), expected);
    EXPECT_EQ(min_size_of(x, window), (std::pair{900 * scale, 600 * scale}));
    close_and_expect_clean_end(launcher, window);
  }
}

TEST_F(WindowTest, AStartThatFailsSaysSoOnStandardErrorAndOpensNothing) {
  Launcher launcher(home.path(), {{"DISPLAY", ":9999"}});  // no such display
  auto status = launcher.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(launcher.output().find("error while running Valdren Launcher: the display could not be opened\n"),
            std::string::npos)
      << launcher.output();
  EXPECT_TRUE(launcher.group_gone());
  EXPECT_FALSE(fs::exists(home / "config" / "com.valdren.launcher" / "settings.json"));
}

#ifdef VALDREN_TEST_HOOKS
const std::pair<std::string, std::string> kTestPage = {"VALDREN_TEST_START_PATH", "/__test__/bridge.html"};

// Serves a checksum list of `files` names on loopback for the page's worker-thread round.
class ChecksumServer {
 public:
  explicit ChecksumServer(int files) {
    Json list = Json::object();
    char name[32];
    for (int i = 1; i <= files; ++i) {
      std::snprintf(name, sizeof name, "data/file-%03d.bin", i);
      list[name] = std::string(64, 'a');
    }
    server_.Get("/checksum.json", [body = list.dump()](const httplib::Request&, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content(body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~ChecksumServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/checksum.json"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(WindowTest, ThePageReachesTheNativeSideThroughTheBridge) {
  ChecksumServer checksums(200);
  TempDir install;
  Launcher launcher(home.path(), {{kTestPage.first, kTestPage.second + "?checksums=" + checksums.url() +
                                                        "&installPath=" + install.path().string()}});
  Window window = main_window(launcher);
  ASSERT_NE(window, 0u) << launcher.output();
  auto report = launcher.report("bridge");
  ASSERT_TRUE(report) << launcher.output();
  ASSERT_EQ(report->value("stage", ""), "bridge") << report->dump();
  const Json& r = *report;

  EXPECT_EQ(r["version"], Json({{"ok", "1.0.0"}}));
  EXPECT_EQ(r["seenBefore"], Json({{"ok", false}}));
  // Events: a listener got all twenty emits of one burst, in order, and nothing after unlisten.
  EXPECT_EQ(r["events"]["finished"], "all");
  EXPECT_EQ(r["events"]["count"], 20);
  Json order = Json::array();
  for (int n = 0; n < 20; ++n) order.push_back(n);
  EXPECT_EQ(r["events"]["order"], order);
  EXPECT_EQ(r["events"]["first"],
            Json({{"event", "test:ping"}, {"id", r["events"]["eventId"]}, {"payload", {{"n", 0}}}}));
  // A command on a worker thread: start, every progress event in order and done, all before its answer.
  const Json& worker = r["worker"];
  EXPECT_EQ(worker["answer"], Json({{"all_ok", false}, {"missing", 200}})) << worker;
  EXPECT_EQ(worker["eventsBeforeAnswer"], 202) << worker;
  EXPECT_EQ(worker["first"], "start");
  EXPECT_EQ(worker["last"], "done");
  EXPECT_EQ(worker["progress"], 200);
  EXPECT_EQ(worker["progressInOrder"], true);
  EXPECT_EQ(r["fetched"], Json({{"entries", 200}, {"status", 200}}))
      << "a cross-origin fetch from the app's origin";
  // Refusals and errors arrive as rejections with the bridge's texts.
  EXPECT_EQ(r["refused"], Json({{"err", "Command plugin:window|close not allowed by ACL"}}));
  EXPECT_EQ(r["unknownGroup"], Json({{"err", "plugin fs not found"}}));
  EXPECT_EQ(r["unknownCommand"], Json({{"err", "Command no_such_command not found"}}));
  EXPECT_EQ(
      r["badArgs"],
      Json({{"err",
             "invalid args `name` for command `has_flag`: command has_flag missing required key name"}}));
  EXPECT_EQ(r["badOpen"], Json({{"err", "Not allowed to open url file:///etc/passwd"}}));
  EXPECT_TRUE(r["unserializable"].contains("err")) << r["unserializable"];
  EXPECT_EQ(r["innerSize"], Json({{"ok", {{"width", 1000}, {"height", 650}}}}));
  EXPECT_EQ(r["title"], Json({{"ok", "Valdren Launcher"}}));
  // Messages without this run's key never ran; the page could not leave its origin or replace the bridge.
  EXPECT_EQ(r["forgedRan"], false);
  EXPECT_EQ(r["navigation"], Json({{"stayed", true}}));
  EXPECT_EQ(r["bridgeWritable"], false);

  // The page then opens two message boxes over the window: one from window.alert, one asked for.
  auto dialogs = windows_when(launcher, 3);
  ASSERT_EQ(dialogs.size(), 3u) << launcher.output();
  screenshot(0, "launcher-bridge.png");
  std::vector<std::string> titles;
  for (Window w : dialogs)
    if (w != window) titles.push_back(title_of(x, w));
  std::ranges::sort(titles);
  EXPECT_EQ(titles, (std::vector<std::string>{"Valdren", "Valdren Launcher"}));
  for (Window w : dialogs)
    if (w != window && title_of(x, w) == "Valdren") close_window(x, w);
  auto answered = launcher.report("dialog");
  ASSERT_TRUE(answered) << launcher.output();
  EXPECT_EQ((*answered)["answer"], Json({{"ok", "Ok"}})) << "closing a one-button box answers that button";

  close_and_expect_clean_end(launcher, window);
  auto settings =
      Json::parse(read_file(home / "config" / "com.valdren.launcher" / "settings.json"), nullptr, false);
  EXPECT_EQ(settings["flags"], Json({{"window_test_seen", true}})) << "the forged set_flag must not have run";
}

TEST_F(WindowTest, TwoLaunchersAreIndependentWindowsOnOneSettingsFile) {
  Launcher first(home.path(), {kTestPage});
  auto first_report = first.report("bridge");
  ASSERT_TRUE(first_report) << first.output();
  EXPECT_EQ((*first_report)["seenBefore"], Json({{"ok", false}}));

  Launcher second(home.path(), {kTestPage});
  auto second_report = second.report("bridge");
  ASSERT_TRUE(second_report) << second.output();
  // The second launcher reads the flag the first one wrote: one settings file.
  EXPECT_EQ((*second_report)["seenBefore"], Json({{"ok", true}}));
  EXPECT_EQ((*second_report)["events"]["count"], 20) << "each window gets its own events";

  Window a = main_window(first), b = main_window(second);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  // Each page goes on to open its two message boxes over its own window.
  EXPECT_EQ(windows_when(first, 3).size(), 3u);
  EXPECT_EQ(windows_when(second, 3).size(), 3u);
  screenshot(0, "launcher-two-windows.png");
  close_and_expect_clean_end(first, a);
  // The second goes on when the first ends.
  EXPECT_FALSE(second.wait_exit(300ms));
  EXPECT_FALSE(windows_of(x, second.pid()).empty());
  close_and_expect_clean_end(second, b);
}
#endif

}  // namespace
}  // namespace valdren::test
