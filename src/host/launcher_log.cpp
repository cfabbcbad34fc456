#include "host/launcher_log.h"

#include <chrono>

#include "command/args.h"
#include "log/log.h"
#include "platform/platform.h"
#include "state/settings.h"
#include "valdren/build_config.h"

namespace valdren::host {

namespace {

constexpr std::chrono::milliseconds kExitFlushLimit{1000};

}  // namespace

void start_launcher_log() {
  auto folder = log::default_folder();
  if (!folder) return;
  // A launcher that ended without closing its log after an uninstall with the launcher's data.
  log::remove_folder_if_marked(*folder);
  log::start(*folder);
  log::write(std::string(config::product_name) + " " + std::string(config::version) + " starting");
  log::write("system: " + platform::os_version());
  auto install_path = state::load_settings().install_path;
  log::write("install folder: " + (install_path ? *install_path : std::string("not chosen yet")));
}

void log_web_view(std::string_view runtime) {
  log::write("web view: " + std::string(runtime));
}

void end_launcher_log(int exit_code) {
  log::write("exit with code " + std::to_string(exit_code));
  auto folder = log::folder();
  log::stop(kExitFlushLimit);
  if (folder) log::remove_folder_if_marked(*folder);
}

Answer open_log_folder(const Json&, CommandContext&) {
  auto folder = log::folder();
  if (!folder) {
    auto found = log::default_folder();
    if (!found) return std::unexpected("A naplofajlok mappaja nem talalhato: " + found.error());
    folder = std::move(*found);
  }
  if (auto made = platform::create_directories(*folder); !made)
    return std::unexpected("A naplofajlok mappaja nem hozhato letre: " + made.error());
  if (auto opened = platform::open_in_file_manager(platform::path_to_utf8(*folder)); !opened)
    return std::unexpected(opened.error());
  return Json(nullptr);
}

Answer log_page_failure(const Json& args, CommandContext& ctx) {
  auto text = Args(ctx, args).required_string("text");
  if (!text) return std::unexpected(text.error());
  log::write("page shows: " + *text);
  return Json(nullptr);
}

}  // namespace valdren::host
