// A player's walk through every view and dialog of the real launcher window, at its default size and
// at its smallest, in a real X server (run under xvfb-run) against the real devserver: the terms
// dialog over Home, Home, News (also scrolled down with Page Down), Statistics, Settings and the
// uninstall dialog. On each screen the sidebar must stay expanded with all its links showing, nothing
// may overflow sideways, Home's main button must be in sight without scrolling, and a real mouse click
// on a sidebar link must move on to the next view. A script in the page (test builds only) reports
// each screen once it has settled; the clicks, keys and the resize are the X server's. Screenshots of
// every screen go to the build folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>

#include "client/markers.h"
#include "desktop/launcher.h"
#include "desktop/x11.h"
#include "e2e/e2e_fixture.h"
#include "state/settings.h"
#include "support/temp_env.h"
#include "valdren/build_config.h"

namespace valdren::test {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

constexpr auto kScreenPatience = 120s;  // a loaded 2-core machine; every wait ends when its screen shows

const std::set<std::string> kLinks = {"Csatlakozás", "Hírek", "Statisztika", "Jogi dokumentumok",
                                      "Beállítások"};

// One screen of the walk: what the page reports, whether a dialog covers the view (then the sidebar
// shows but takes no click), which menu item is marked, and what the player does next: click a
// control of the screen or a sidebar link by its text, or press Page Down.
struct Step {
  std::string screen;
  bool dialog;
  std::string active;
  std::string click;  // "" for Page Down; on the last screen, nothing
};

const std::vector<Step> kWalk = {
    {"terms", true, "Csatlakozás", "checkbox"},
    {"terms-ticked", true, "Csatlakozás", "Folytatás"},
    {"home", false, "Csatlakozás", "Hírek"},
    {"news", false, "Hírek", ""},
    {"news-scrolled", false, "Hírek", "Statisztika"},
    {"chart", false, "Statisztika", "Beállítások"},
    {"settings", false, "Beállítások", "Kliens eltávolítása"},
    {"uninstall", true, "Beállítások", "Mégse"},
    {"settings", false, "Beállítások", "Csatlakozás"},
    {"home", false, "Csatlakozás", ""},
};

std::optional<Json> next_report(Child& launcher, std::size_t& cursor, const std::string& screen) {
  return launcher.next_line(
      cursor,
      [&](const std::string& line) -> std::optional<Json> {
        auto at = line.find("VALDREN-E2E ");
        auto end = line.rfind('}');
        if (at == std::string::npos || end == std::string::npos || end < at) return std::nullopt;
        // The console line may carry a suffix after the message; the JSON ends at its last brace.
        Json report = Json::parse(line.substr(at + 12, end - at - 11), nullptr, false);
        if (report.is_discarded()) return std::nullopt;
        std::string stage = report.value("stage", "");
        if (stage == screen || stage == "failed") return report;
        return std::nullopt;
      },
      kScreenPatience);
}

// The sidebar expanded with every link showing (and taking clicks unless a dialog covers the view),
// and nothing wider than the window.
void expect_sidebar_and_no_sideways_overflow(const Step& step, const Json& r, int width) {
  EXPECT_EQ(r["viewport"]["width"], width) << r["viewport"];
  if (width >= 992) {
    EXPECT_EQ(r["viewport"]["wide"], true) << "the 992 px breakpoint no longer matches: " << r["viewport"];
  }
  EXPECT_EQ(r["menuShown"], true) << "the sidebar's menu collapsed";
  std::set<std::string> titles;
  for (const auto& link : r["links"]) {
    std::string title = link.value("title", "");
    titles.insert(title);
    EXPECT_EQ(link["shown"], true) << title << " is not visible";
    if (!step.dialog) {
      EXPECT_EQ(link["reachable"], true) << title << " is covered";
    }
  }
  EXPECT_EQ(titles, kLinks);
  EXPECT_EQ(r["active"], step.active);
  for (const char* box : {"document", "body", "column"})
    EXPECT_LE(r["overflow"][box].get<double>(), 0.0)
        << box << " overflows sideways by " << r["overflow"][box];
}

class Walkthrough : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.connected()) << "no X display: run this test under xvfb-run";
    ASSERT_NO_FATAL_FAILURE(start_devserver(server_, root_.path()));

    // A client of the server's current version is installed, so Settings offers the uninstall; the
    // terms are not yet accepted, so the walk starts at the terms dialog.
    std::string version = server_->get_json("/data/latest.json").value("version", "");
    ASSERT_FALSE(version.empty());
    fs::create_directories(install_);
    write_file(install_ / std::string(client::kVersionMarker), version);
    state::Settings settings;
    settings.install_path = install_.string();
    fs::path folder = home_ / "config" / std::string(config::identifier);
    fs::create_directories(folder);
    write_file(folder / "settings.json", state::serialize_settings(settings));

    driver_ = root_ / "walkthrough-driver.js";
    write_driver(driver_, {{"settleMs", 700}});
  }

  // The walk in a window of `width` x `height`: the default size as the window opens, any other
  // size by resizing it first. `tag` names the screenshots.
  void walk(int width, int height, const std::string& tag) {
    Child launcher({kLauncher.string()}, root_.path(),
                   launcher_env(home_, {{"VALDREN_TEST_DRIVER_SCRIPT", driver_.string()}}));
    WindowId window = x.main_window(launcher.pid());
    ASSERT_NE(window, 0u) << launcher.output();
    auto sized = [&](int w, int h) {
      return wait_for(
          [&]() -> std::optional<Geometry> {
            Geometry g = x.geometry_of(window);
            return g.width == w && g.height == h ? std::optional(g) : std::nullopt;
          },
          30s);
    };
    auto origin = sized(1000, 650);
    ASSERT_TRUE(origin) << "the window is " << x.geometry_of(window) << ", not 1000 x 650";
    if (width != 1000 || height != 650) {
      x.resize(window, width, height);
      origin = sized(width, height);
      ASSERT_TRUE(origin) << "the window is " << x.geometry_of(window) << ", not " << width << " x "
                          << height;
    }

    std::size_t cursor = 0;
    auto last = launcher.started();
    for (std::size_t i = 0; i < kWalk.size(); ++i) {
      const Step& step = kWalk[i];
      SCOPED_TRACE("screen " + std::to_string(i + 1) + ": " + step.screen);
      auto report = next_report(launcher, cursor, step.screen);
      const std::string failed = tag + "-failed.png";
      if (!report) screenshot(window, kShots / failed);
      ASSERT_TRUE(report) << "the window never showed \"" << step.screen << "\" (see " << failed << ")\n"
                          << launcher.output();
      ASSERT_NE(report->value("stage", ""), "failed") << report->dump() << "\n" << launcher.output();
      auto now = Clock::now();
      std::printf("[ figures  ] \"%s\" after %.1f s (+%.1f s)\n", step.screen.c_str(),
                  seconds_between(launcher.started(), now), seconds_between(last, now));
      last = now;
      char name[96];
      std::snprintf(name, sizeof name, "%s-%02zu-%s.png", tag.c_str(), i + 1, step.screen.c_str());
      EXPECT_TRUE(screenshot(window, kShots / name)) << name;

      const Json& r = *report;
      expect_sidebar_and_no_sideways_overflow(step, r, width);
      EXPECT_EQ(r["refused"], Json::array()) << "the page's content policy refused part of the page itself";
      const Json& column = r["column"];
      if (step.screen == "news") {
        ASSERT_GT(column["scrollHeight"].get<double>(), column["clientHeight"].get<double>())
            << "the News view must be taller than the window for this walk to mean anything";
      }
      if (step.screen == "news-scrolled") {
        EXPECT_GT(column["scrollTop"].get<double>(), 0.0);
      }
      if (step.screen == "home") {
        EXPECT_EQ(r["main"], Json({{"shown", true}})) << "\"Játék indítása\" is out of sight";
        EXPECT_EQ(column["scrollTop"], 0);
      }

      if (i + 1 == kWalk.size()) break;
      if (step.click.empty()) {
        // Right after the click in the sidebar, the key scrolls the content column.
        x.press_key("Page_Down");
        continue;
      }
      std::optional<Json> where;
      if (r["targets"].contains(step.click)) where = r["targets"][step.click];
      for (const auto& link : r["links"])
        if (link.value("title", "") == step.click) where = link;
      ASSERT_TRUE(where) << "nothing to click for \"" << step.click << "\" in " << r.dump();
      x.click(origin->x + (*where)["x"].get<int>(), origin->y + (*where)["y"].get<int>());
    }

    EXPECT_TRUE(fs::exists(install_ / std::string(client::kVersionMarker)))
        << "\"Mégse\" must leave the client";
    close_and_expect_clean_end(x, launcher, window);
  }

  XDisplay x;
  TempDir root_;
  fs::path home_ = root_ / "home";
  fs::path install_ = root_ / "games" / "Valdren";
  fs::path driver_;
  std::optional<Devserver> server_;
};

TEST_F(Walkthrough, EveryViewAndDialogKeepsTheSidebarAtTheDefaultSize) {
  ASSERT_NO_FATAL_FAILURE(walk(1000, 650, "walkthrough"));
}

// The window's smallest size: below the kit's 992 px breakpoint.
TEST_F(Walkthrough, EveryViewAndDialogKeepsTheSidebarAtTheSmallestSize) {
  ASSERT_NO_FATAL_FAILURE(walk(900, 600, "walkthrough-900x600"));
}

}  // namespace
}  // namespace valdren::test
