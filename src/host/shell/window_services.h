#pragma once
// What the shell needs a window for: message boxes, file and folder pickers, window and web-view
// queries. The GTK side fills this in; without a window (valdren-invoke) those operations answer a
// clear error instead.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/shell_group.h"

namespace valdren::shell {

enum class MessageKind { info, warning, error };

struct MessageButton {
  std::string answer;                // "Ok", "Cancel", "Yes", "No", or the custom label
  std::optional<std::string> label;  // shown instead of the toolkit's own label for `answer`
};

struct MessageBox {
  std::string message;
  std::string title;
  MessageKind kind = MessageKind::info;
  std::vector<MessageButton> buttons;  // never empty; closing the box otherwise answers the last one
};

struct PathDialog {
  bool save = false;       // a save dialog instead of an open dialog
  bool directory = false;  // pick folders instead of files
  bool multiple = false;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
};

// "plugin:dialog|message" arguments: message, title, kind, okButtonLabel, buttons.
std::expected<MessageBox, std::string> parse_message_box(const Json& args);
// "plugin:dialog|open" / "save" arguments: {"options": {directory, multiple, title, defaultPath}}.
std::expected<PathDialog, std::string> parse_path_dialog(std::string_view op, const Json& args);

// The window's own label: the one window the permission set is granted to.
inline constexpr std::string_view kMainWindowLabel = "main";

class WindowServices {
 public:
  virtual ~WindowServices() = default;
  // Shows a modal box over the window; answers the pressed button's `answer` once it is closed.
  virtual void show_message(MessageBox box, Reply reply) = 0;
  // Answers the chosen path (an array of them for `multiple`), or null when the player cancels.
  virtual void choose_path(PathDialog dialog, Reply reply) = 0;
  // A granted "window" or "webview" operation, already checked to address the main window.
  virtual Answer window_operation(std::string_view op, const Json& args) = 0;
  virtual Answer webview_operation(std::string_view op, const Json& args) = 0;
  // Whether the player pressed or let go of a mouse button or key within the last kUserGestureWindow:
  // only then may the page open an address in the browser, so a script alone cannot.
  virtual bool recent_user_gesture() const = 0;
};

inline constexpr std::chrono::milliseconds kUserGestureWindow{1000};

// The dialog, window and webview groups over `window`, which may be null (no window).
std::unique_ptr<ShellGroup> make_dialog_group(WindowServices* window);
std::unique_ptr<ShellGroup> make_window_group(WindowServices* window);
std::unique_ptr<ShellGroup> make_webview_group(WindowServices* window);

}  // namespace valdren::shell
