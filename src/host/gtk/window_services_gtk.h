#pragma once
// Message boxes, file and folder pickers and the read-only window queries, over the launcher's GTK
// window. Everything here runs on the UI thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>

#include "host/shell/window_services.h"

namespace valdren::gtk {

class GtkWindowServices final : public shell::WindowServices {
 public:
  // The setup step hands over the window once it exists.
  void attach(GtkWindow* window, WebKitWebView* view);
  void detach() { window_ = nullptr, view_ = nullptr; }

  void show_message(shell::MessageBox box, Reply reply) override;
  void choose_path(shell::PathDialog dialog, Reply reply) override;
  Answer window_operation(std::string_view op, const Json& args) override;
  Answer webview_operation(std::string_view op, const Json& args) override;
  bool recent_user_gesture() const override;

 private:
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<gint64> last_input_ = 0;  // g_get_monotonic_time() of the player's last press or release
};

}  // namespace valdren::gtk
