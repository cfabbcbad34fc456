#include <algorithm>
#include <array>

#include "client/cancel.h"
#include "client/install.h"
#include "client/install_dir.h"
#include "client/uninstall.h"
#include "client/update_check.h"
#include "client/verify.h"
#include "client/wine_settings.h"
#include "command/dispatcher.h"
#include "host/kept_download.h"
#include "host/launcher_log.h"
#include "host/running_operation.h"
#include "state/settings_commands.h"

namespace valdren {

namespace {

// A client operation a reloaded page must find again, under the name its entry gives it.
template <CommandHandler Handler>
Answer tracked(const Json& args, CommandContext& ctx) {
  return host::run_tracked(ctx.command(), Handler, args, ctx);
}

// The commands the page may call. An entry without a handler answers "not found" until its
// command is built.
constexpr std::array kCommands = {
    CommandSpec{"load_install_path", Runs::sync, state::load_install_path},
    CommandSpec{"save_install_path", Runs::sync, state::save_install_path},
    CommandSpec{"has_flag", Runs::sync, state::has_flag},
    CommandSpec{"set_flag", Runs::sync, state::set_flag},
    CommandSpec{"has_unread_news", Runs::sync, state::has_unread_news},
    CommandSpec{"set_last_seen_news_id", Runs::sync, state::set_last_seen_news_id},
    CommandSpec{"load_download_limit", Runs::sync, state::load_download_limit},
    CommandSpec{"save_download_limit", Runs::sync, state::save_download_limit},
    CommandSpec{"is_client_installed", Runs::sync, client::is_client_installed},
    CommandSpec{"can_write_dir", Runs::sync, client::can_write_dir},
    CommandSpec{"open_install_dir", Runs::sync, client::open_install_dir},
    CommandSpec{"default_install_path", Runs::sync, client::default_install_path},
    CommandSpec{"load_wine_settings", Runs::sync, client::load_wine_settings},
    CommandSpec{"save_wine_path", Runs::sync, client::save_wine_path},
    CommandSpec{"save_wine_prefix", Runs::sync, client::save_wine_prefix},
    // Asynchronous: with the launcher's data it may remove a Wine prefix of hundreds of MB.
    CommandSpec{"uninstall_client", Runs::async, client::uninstall_client},
    CommandSpec{"check_client_update", Runs::async, client::check_client_update},
    CommandSpec{"download_client", Runs::async, tracked<client::download_client>},
    CommandSpec{"verify_install_checksums", Runs::async, tracked<client::verify_install_checksums>},
    // Answers at once, on the UI thread, while the download it stops runs on.
    CommandSpec{"cancel_download", Runs::sync, client::cancel_download},
    CommandSpec{"running_client_operation", Runs::sync, host::running_client_operation},
    CommandSpec{"kept_download", Runs::sync, host::kept_download},
    CommandSpec{"open_log_folder", Runs::sync, host::open_log_folder},
    CommandSpec{"log_page_failure", Runs::sync, host::log_page_failure},
};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  auto it = std::ranges::find(kCommands, name, &CommandSpec::name);
  return it == kCommands.end() ? nullptr : &*it;
}

}  // namespace valdren
