#include "host/shell/permissions.h"

#include <algorithm>
#include <array>
#include <utility>

namespace valdren::shell {

namespace {

using Grant = std::pair<std::string_view, std::string_view>;

// The groups this launcher provides. The shell's path, image, menu and tray helpers are not among
// them (the page uses none), so those names answer "plugin GROUP not found".
constexpr std::array kGranted = std::to_array<Grant>({
    // application information
    {"app", "version"},
    {"app", "name"},
    {"app", "identifier"},
    // events
    {"event", "listen"},
    {"event", "unlisten"},
    {"event", "emit"},
    {"event", "emit_to"},
    // release of what the shell holds for the page
    {"resources", "close"},
    // read-only window queries and the internal maximise toggle
    {"window", "inner_size"},
    {"window", "outer_size"},
    {"window", "inner_position"},
    {"window", "outer_position"},
    {"window", "scale_factor"},
    {"window", "title"},
    {"window", "theme"},
    {"window", "current_monitor"},
    {"window", "primary_monitor"},
    {"window", "available_monitors"},
    {"window", "is_fullscreen"},
    {"window", "is_minimized"},
    {"window", "is_maximized"},
    {"window", "is_focused"},
    {"window", "is_decorated"},
    {"window", "is_resizable"},
    {"window", "is_maximizable"},
    {"window", "is_minimizable"},
    {"window", "is_closable"},
    {"window", "is_visible"},
    {"window", "is_enabled"},
    {"window", "is_always_on_top"},
    {"window", "internal_toggle_maximize"},
    // web-view queries and the developer-tools toggle
    {"webview", "webview_position"},
    {"webview", "webview_size"},
    {"webview", "internal_toggle_devtools"},
    // dialogs
    {"dialog", "message"},
    {"dialog", "open"},
    {"dialog", "save"},
    // opening addresses and folders
    {"opener", "open_url"},
    {"opener", "reveal_item_in_dir"},
    // process
    {"process", "exit"},
    {"process", "restart"},
    // self-update
    {"updater", "check"},
    {"updater", "download"},
    {"updater", "install"},
    {"updater", "download_and_install"},
});

}  // namespace

bool permission_granted(std::string_view group, std::string_view operation) {
  return std::ranges::find(kGranted, Grant{group, operation}) != kGranted.end();
}

}  // namespace valdren::shell
