#include "window_services_gtk.h"

#include "command/args.h"
#include "valdren/build_config.h"
#ifdef VALDREN_TEST_HOOKS
#include "test_driver.h"
#endif

namespace valdren::gtk {

namespace {

constexpr std::string_view kNoWindowYet = "the launcher window is not open";

// The toolkit's own, translated label for a standard button.
std::string standard_label(const std::string& answer) {
  const char* mnemonic = answer == "Ok"       ? "_OK"
                         : answer == "Cancel" ? "_Cancel"
                         : answer == "Yes"    ? "_Yes"
                         : answer == "No"     ? "_No"
                                              : nullptr;
  return mnemonic != nullptr ? g_dgettext("gtk30", mnemonic) : answer;
}

GtkMessageType message_type(shell::MessageKind kind) {
  switch (kind) {
    case shell::MessageKind::warning:
      return GTK_MESSAGE_WARNING;
    case shell::MessageKind::error:
      return GTK_MESSAGE_ERROR;
    case shell::MessageKind::info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

// What an open dialog needs to answer exactly once, however it ends.
struct PendingMessage {
  shell::MessageBox box;
  Reply reply;
  bool answered = false;

  void answer(gint response) {
    if (answered) return;
    answered = true;
    bool pressed = response >= 0 && static_cast<std::size_t>(response) < box.buttons.size();
    reply(Json(pressed ? box.buttons[static_cast<std::size_t>(response)].answer : box.buttons.back().answer));
  }
};

struct PendingPath {
  shell::PathDialog dialog;
  Reply reply;
  bool answered = false;

  void answer(Json value) {
    if (answered) return;
    answered = true;
    reply(std::move(value));
  }
};

Json chosen_paths(GtkFileChooser* chooser, bool multiple) {
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  Json paths = Json::array();
  for (GSList* f = files; f != nullptr; f = f->next) {
    paths.push_back(static_cast<const char*>(f->data));
    g_free(f->data);
  }
  g_slist_free(files);
  if (paths.empty()) return nullptr;
  return multiple ? paths : paths[0];
}

Json size_json(int width, int height, int scale) {
  return {{"width", width * scale}, {"height", height * scale}};
}

Json position_json(int x, int y, int scale) {
  return {{"x", x * scale}, {"y", y * scale}};
}

Json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area, work;
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model != nullptr ? Json(model) : Json(nullptr)},
          {"position", position_json(area.x, area.y, scale)},
          {"size", size_json(area.width, area.height, scale)},
          {"scaleFactor", static_cast<double>(scale)},
          {"workArea",
           {{"position", position_json(work.x, work.y, scale)},
            {"size", size_json(work.width, work.height, scale)}}}};
}

}  // namespace

void GtkWindowServices::show_message(shell::MessageBox box, Reply reply) {
  if (window_ == nullptr) return reply(std::unexpected(std::string(kNoWindowYet)));
  GtkWidget* dialog =
      gtk_message_dialog_new(window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             message_type(box.kind), GTK_BUTTONS_NONE, "%s", box.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
  for (std::size_t i = 0; i < box.buttons.size(); ++i) {
    const auto& button = box.buttons[i];
    gtk_dialog_add_button(GTK_DIALOG(dialog),
                          button.label ? button.label->c_str() : standard_label(button.answer).c_str(),
                          static_cast<gint>(i));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);

  auto* pending = new PendingMessage{std::move(box), std::move(reply)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        static_cast<PendingMessage*>(data)->answer(response);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      pending,
      // Also when the dialog goes with its window: the call still settles.
      +[](gpointer data, GClosure*) {
        auto* p = static_cast<PendingMessage*>(data);
        p->answer(GTK_RESPONSE_DELETE_EVENT);
        delete p;
      },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

void GtkWindowServices::choose_path(shell::PathDialog dialog, Reply reply) {
  if (window_ == nullptr) return reply(std::unexpected(std::string(kNoWindowYet)));
#ifdef VALDREN_TEST_HOOKS
  if (auto folder = test_hooks::chosen_folder(); folder && dialog.directory && !dialog.multiple)
    return reply(*folder);
#endif
  GtkFileChooserAction action = dialog.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                   : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = dialog.title.value_or(std::string(config::product_name));
  GtkWidget* chooser = gtk_file_chooser_dialog_new(
      title.c_str(), window_, action, g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL,
      g_dgettext("gtk30", dialog.save ? "_Save" : "_Open"), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(chooser), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), dialog.multiple);
  if (dialog.save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  if (dialog.default_path) {
    const std::string& path = *dialog.default_path;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), path.c_str());
    } else if (dialog.save) {
      gchar* base = g_path_get_basename(path.c_str());
      gchar* folder = g_path_get_dirname(path.c_str());
      if (g_file_test(folder, G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), base);
      g_free(base);
      g_free(folder);
    } else {
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), path.c_str());
    }
  }

  auto* pending = new PendingPath{std::move(dialog), std::move(reply)};
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* p = static_cast<PendingPath*>(data);
        p->answer(response == GTK_RESPONSE_ACCEPT ? chosen_paths(GTK_FILE_CHOOSER(d), p->dialog.multiple)
                                                  : Json(nullptr));
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      pending,
      +[](gpointer data, GClosure*) {
        auto* p = static_cast<PendingPath*>(data);
        p->answer(nullptr);
        delete p;
      },
      GConnectFlags(0));
  gtk_widget_show(chooser);
}

Answer GtkWindowServices::window_operation(std::string_view op, const Json&) {
  if (window_ == nullptr) return std::unexpected(std::string(kNoWindowYet));
  GtkWidget* widget = GTK_WIDGET(window_);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  int scale = gtk_widget_get_scale_factor(widget);
  GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);

  if (op == "inner_size") {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    return size_json(w, h, scale);
  }
  if (op == "outer_size" || op == "outer_position") {
    GdkRectangle frame{0, 0, 0, 0};
    if (gdk != nullptr) gdk_window_get_frame_extents(gdk, &frame);
    return op == "outer_size" ? size_json(frame.width, frame.height, scale)
                              : position_json(frame.x, frame.y, scale);
  }
  if (op == "inner_position") {
    int x = 0, y = 0;
    if (gdk != nullptr) gdk_window_get_origin(gdk, &x, &y);
    return position_json(x, y, scale);
  }
  if (op == "scale_factor") return static_cast<double>(scale);
  if (op == "title") return Json(gtk_window_get_title(window_) ? gtk_window_get_title(window_) : "");
  if (op == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return Json(dark ? "dark" : "light");
  }
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (op == "current_monitor")
    return monitor_json(gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : nullptr);
  if (op == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (op == "available_monitors") {
    Json all = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return all;
  }
  if (op == "is_fullscreen") return Json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (op == "is_minimized") return Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (op == "is_maximized") return Json((state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  if (op == "is_always_on_top") return Json((state & GDK_WINDOW_STATE_ABOVE) != 0);
  if (op == "is_focused") return Json(gtk_window_is_active(window_) != FALSE);
  if (op == "is_decorated") return Json(gtk_window_get_decorated(window_) != FALSE);
  if (op == "is_resizable" || op == "is_maximizable") return Json(gtk_window_get_resizable(window_) != FALSE);
  if (op == "is_minimizable") return Json(true);
  if (op == "is_closable") return Json(gtk_window_get_deletable(window_) != FALSE);
  if (op == "is_visible") return Json(gtk_widget_is_visible(widget) != FALSE);
  if (op == "is_enabled") return Json(gtk_widget_is_sensitive(widget) != FALSE);
  if (op == "internal_toggle_maximize") {
    if (gtk_window_get_resizable(window_)) {
      if (state & GDK_WINDOW_STATE_MAXIMIZED)
        gtk_window_unmaximize(window_);
      else
        gtk_window_maximize(window_);
    }
    return Json(nullptr);
  }
  return std::unexpected(unknown_command_error("plugin:window|" + std::string(op)));
}

void GtkWindowServices::attach(GtkWindow* window, WebKitWebView* view) {
  window_ = window;
  view_ = view;
  // Clicks reach the view and keys the window first; either may keep the event from the other.
  auto record = +[](GtkWidget*, GdkEvent* event, gpointer self) -> gboolean {
    switch (gdk_event_get_event_type(event)) {
      case GDK_BUTTON_PRESS:
      case GDK_BUTTON_RELEASE:
      case GDK_KEY_PRESS:
      case GDK_KEY_RELEASE:
      case GDK_TOUCH_BEGIN:
      case GDK_TOUCH_END:
        static_cast<GtkWindowServices*>(self)->last_input_ = g_get_monotonic_time();
        break;
      default:
        break;
    }
    return FALSE;
  };
  g_signal_connect(window, "event", G_CALLBACK(record), this);
  g_signal_connect(view, "event", G_CALLBACK(record), this);
}

bool GtkWindowServices::recent_user_gesture() const {
  const gint64 last = last_input_;
  return last != 0 && g_get_monotonic_time() - last <=
                          std::chrono::duration_cast<std::chrono::microseconds>(shell::kUserGestureWindow).count();
}

Answer GtkWindowServices::webview_operation(std::string_view op, const Json&) {
  if (view_ == nullptr || window_ == nullptr) return std::unexpected(std::string(kNoWindowYet));
  GtkWidget* widget = GTK_WIDGET(view_);
  int scale = gtk_widget_get_scale_factor(widget);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  if (op == "webview_size") return size_json(a.width, a.height, scale);
  if (op == "webview_position") {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(widget, GTK_WIDGET(window_), 0, 0, &x, &y);
    return position_json(x, y, scale);
  }
  if (op == "internal_toggle_devtools")
    return std::unexpected(std::string("the developer tools are not part of this build"));
  return std::unexpected(unknown_command_error("plugin:webview|" + std::string(op)));
}

}  // namespace valdren::gtk
