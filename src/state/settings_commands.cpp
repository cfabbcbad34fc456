#include "state/settings_commands.h"

#include <algorithm>

#include "host/args.h"
#include "state/settings.h"

namespace valdren::state {

namespace {

Answer save_and_answer(const Settings& s) {
  if (auto saved = save_settings(s); !saved) return std::unexpected(saved.error());
  return Json(nullptr);
}

}  // namespace

Answer load_install_path(const Json&, CommandContext&) {
  Settings s = load_settings();
  return Json{{"install_path", s.install_path ? Json(*s.install_path) : Json(nullptr)}};
}

Answer save_install_path(const Json& args, CommandContext&) {
  auto path = Args("save_install_path", args).required_string("installPath");
  if (!path) return std::unexpected(path.error());
  Settings s = load_settings();
  s.install_path = *path;
  return save_and_answer(s);
}

Answer has_flag(const Json& args, CommandContext&) {
  auto name = Args("has_flag", args).required_string("name");
  if (!name) return std::unexpected(name.error());
  Settings s = load_settings();
  auto it = s.flags.find(*name);
  return Json(it != s.flags.end() && it->second);
}

Answer set_flag(const Json& args, CommandContext&) {
  Args a("set_flag", args);
  auto name = a.required_string("name");
  if (!name) return std::unexpected(name.error());
  auto value = a.optional_bool("value");
  if (!value) return std::unexpected(value.error());
  Settings s = load_settings();
  s.flags[*name] = value->value_or(true);
  return save_and_answer(s);
}

Answer has_unread_news(const Json& args, CommandContext&) {
  auto latest = Args("has_unread_news", args).optional_int("latestNewsId");
  if (!latest) return std::unexpected(latest.error());
  return Json(latest->value_or(0) > load_settings().last_seen_news_id);
}

Answer set_last_seen_news_id(const Json& args, CommandContext&) {
  auto id = Args("set_last_seen_news_id", args).required_int("newsId");
  if (!id) return std::unexpected(id.error());
  Settings s = load_settings();
  s.last_seen_news_id = std::max(s.last_seen_news_id, *id);
  return save_and_answer(s);
}

}  // namespace valdren::state
