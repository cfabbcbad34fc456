#pragma once

// Content of the community API server: status data, news with pictures, the running event,
// player counts and their history, and the outside pages the launcher opens in a browser.
// Everything is made at start; player counts follow a daily curve of the clock.

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace devserver {

using Clock = std::chrono::system_clock;

struct Asset {
  std::string body;
  std::string content_type;
};

enum class ChartRange { day, week, month };

class Community {
 public:
  explicit Community(Clock::time_point start);

  // Absolute addresses in the content start with `base` (scheme, host and port).
  nlohmann::json news_page(int page, const std::string& base) const;
  std::int64_t latest_news_id() const;
  int news_per_page() const { return 5; }
  nlohmann::json event(const std::string& base) const;

  int player_count(Clock::time_point now) const;
  int player_peak(Clock::time_point now) const;        // since local midnight
  double player_average(Clock::time_point now) const;  // over the last 24 hours
  // {"server": [...], "connect": [...]}, samples of both at the same "date" strings.
  nlohmann::json chart(ChartRange range, Clock::time_point now) const;

  // Pictures ("/img/..."), "/aszf.pdf" and the simple outside pages.
  const Asset* asset(const std::string& path) const;

 private:
  struct NewsItem {
    std::int64_t id;
    std::string title;
    std::string date;
    std::string badge_color;
    std::string badge_title;
    std::string text;  // HTML; "@BASE@" stands for the server's address
  };
  std::vector<NewsItem> news_;
  nlohmann::json event_;  // "imgUrl" still relative
  std::map<std::string, Asset> assets_;
};

}  // namespace devserver
