#include "state/settings_commands.h"

#include <algorithm>

#include "command/args.h"
#include "state/settings.h"

namespace valdren::state {

namespace {

Answer change_and_answer(const std::function<void(Settings&)>& change) {
  if (auto saved = update_settings(change); !saved) return std::unexpected(saved.error());
  return Json(nullptr);
}

}  // namespace

Answer load_install_path(const Json&, CommandContext&) {
  Settings s = load_settings();
  return Json{{"install_path", s.install_path ? Json(*s.install_path) : Json(nullptr)}};
}

Answer save_install_path(const Json& args, CommandContext& ctx) {
  auto path = Args(ctx, args).required_string("installPath");
  if (!path) return std::unexpected(path.error());
  return change_and_answer([&](Settings& s) { s.install_path = *path; });
}

Answer has_flag(const Json& args, CommandContext& ctx) {
  auto name = Args(ctx, args).required_string("name");
  if (!name) return std::unexpected(name.error());
  Settings s = load_settings();
  auto it = s.flags.find(*name);
  return Json(it != s.flags.end() && it->second);
}

Answer set_flag(const Json& args, CommandContext& ctx) {
  Args a(ctx, args);
  auto name = a.required_string("name");
  if (!name) return std::unexpected(name.error());
  auto value = a.optional_bool("value");
  if (!value) return std::unexpected(value.error());
  return change_and_answer([&](Settings& s) { s.flags[*name] = value->value_or(true); });
}

Answer has_unread_news(const Json& args, CommandContext& ctx) {
  auto latest = Args(ctx, args).optional_int("latestNewsId");
  if (!latest) return std::unexpected(latest.error());
  return Json(latest->value_or(0) > load_settings().last_seen_news_id);
}

Answer set_last_seen_news_id(const Json& args, CommandContext& ctx) {
  auto id = Args(ctx, args).required_int("newsId");
  if (!id) return std::unexpected(id.error());
  return change_and_answer([&](Settings& s) { s.last_seen_news_id = std::max(s.last_seen_news_id, *id); });
}

Answer load_download_limit(const Json&, CommandContext&) {
  auto limit = load_settings().download_limit_mbps;
  return Json{{"download_limit_mbps", limit ? Json(*limit) : Json(nullptr)}};
}

Answer save_download_limit(const Json& args, CommandContext& ctx) {
  auto value = Args(ctx, args).optional_any("limitMbps");
  std::optional<double> limit;
  if (value) {
    if (!value->is_number() || value->get<double>() <= 0 || value->get<double>() > kMaxDownloadLimitMbps)
      return std::unexpected("Ervenytelen sebessegkorlat: " + value->dump() + " (0 es " +
                             std::to_string(static_cast<int>(kMaxDownloadLimitMbps)) + " MB/s kozott lehet)");
    limit = value->get<double>();
  }
  return change_and_answer([&](Settings& s) { s.download_limit_mbps = limit; });
}

}  // namespace valdren::state
