#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include "close_prompt_gtk.h"
#include "host/app_context.h"
#include "host/embedded.h"
#include "host/launcher_log.h"
#include "host/run.h"
#include "host/shell/page_assets.h"
#include "host/shell/page_rules.h"
#include "host/shell/shell.h"
#include "log/log.h"
#include "page_host.h"
#include "platform/platform.h"
#include "single_instance.h"
#include "valdren/build_config.h"
#include "window_services_gtk.h"

namespace valdren::gtk {

namespace {

constexpr int kWidth = 1000, kHeight = 650;
constexpr int kMinWidth = 900, kMinHeight = 600;

[[noreturn]] void fail(const std::string& error) {
  log::write("error while running: " + error);
  host::end_launcher_log(EXIT_FAILURE);
  std::fprintf(stderr, "error while running %s: %s\n", std::string(config::product_name).c_str(),
               error.c_str());
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

// What the application is built from: the page, the window icon.
struct Context {
  shell::PageAssets page;
  GList* icons = nullptr;  // GdkPixbuf*, largest last
};

std::expected<Context, std::string> build_context() {
  auto page = host::open_embedded_page();
  if (!page) return std::unexpected(page.error());
  auto icons = shell::PageAssets::open(host::embedded_icons());
  if (!icons) return std::unexpected("the embedded icons cannot be read: " + icons.error());

  Context context{std::move(*page)};
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    auto png = icons->read("icon-" + std::to_string(size) + ".png");
    if (!png) return std::unexpected(png.error());
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
    bool ok =
        loader != nullptr &&
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error);
    if (!ok) {
      std::string text = error != nullptr ? error->message : "unreadable PNG";
      if (error != nullptr) g_error_free(error);
      if (loader != nullptr) g_object_unref(loader);
      return std::unexpected("the " + std::to_string(size) + " px icon cannot be read: " + text);
    }
    context.icons = g_list_append(context.icons, g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
    g_object_unref(loader);
  }
  return context;
}

Context build_context_on_thread(const std::function<void()>& meanwhile) {
  auto built = host::build_on_context_thread<Context>(build_context, meanwhile);
  if (!built) fail(built.error());
  return std::move(*built);
}

std::string start_path() {
#ifdef VALDREN_TEST_HOOKS
  // Test builds only: a test may open a page of the embedded table other than the document.
  if (const char* path = std::getenv("VALDREN_TEST_START_PATH"); path != nullptr && path[0] == '/')
    return path;
#endif
  return "/";
}

// The window's own background is the page's, so nothing light shows before the web view has painted.
void paint_page_background(GtkWidget* window) {
  char css[64];
  std::snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", shell::kPageBackground.r,
                shell::kPageBackground.g, shell::kPageBackground.b);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// The setup step: the window "main" with its web view showing the page.
std::expected<void, std::string> setup(const Context& context, PageHost& host, GtkWindowServices& services,
                                       SingleInstance& instance) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return std::unexpected(std::string("the window could not be created"));
  gtk_window_set_title(GTK_WINDOW(window), std::string(config::product_name).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_icon_list(GTK_WINDOW(window), context.icons);
  paint_page_background(window);

  WebKitWebView* view = host.create_view(context.page, start_path());
  if (view == nullptr) {
    gtk_widget_destroy(window);
    return std::unexpected(std::string("the web view could not be created"));
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  struct Closing {
    PageHost& host;
    GtkWindowServices& services;
  };
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* closing = static_cast<Closing*>(data);
        closing->services.detach();
        closing->host.detach_view();
        // Closing the window ends the launcher, as closing the last window ends the shell.
        closing->host.request_exit(0);
      }),
      new Closing{host, services}, +[](gpointer data, GClosure*) { delete static_cast<Closing*>(data); },
      GConnectFlags(0));

  ask_before_closing(window);

  services.attach(GTK_WINDOW(window), view);
  // A later start asks this launcher to show itself: restored and in front.
  instance.on_activate([window](const std::string& startup_id) {
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present_with_time(GTK_WINDOW(window), startup_time(startup_id));
    if (!startup_id.empty()) gdk_notify_startup_complete_with_id(startup_id.c_str());
  });
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return {};
}

}  // namespace

}  // namespace valdren::gtk

namespace valdren::host {

void run() {
  using namespace valdren::gtk;
  // 0. Before any thread reads the environment.
  choose_renderer();

  // One launcher at a time: a later start shows the running one and ends, before it writes any log
  // line of its own into the running one's log.
  SingleInstance instance;
  auto claimed = instance.claim();
  if (claimed == SingleInstance::Start::activated) std::_Exit(0);
  host::start_launcher_log();
  if (claimed == SingleInstance::Start::unguarded)
    log::write("starting without the single-instance guard: " + instance.problem());
  // 1. This run's bridge key.
  unsigned char raw[16];
  if (auto drawn = platform::random_bytes(raw, sizeof raw); !drawn) fail(drawn.error());
  std::string key = shell::key_from_bytes(raw);

  // 2. The shell services: dialog, opener, process, updater (and the shell's own groups after them).
  shell::EventRegistry events;
  ResourceTable resources;
  GtkWindowServices window_services;
  auto shell = shell::make_launcher_shell({
      .events = events,
      .resources = resources,
      .window = &window_services,
      .handover = {.release = [&instance] { instance.release(); },
                   .reclaim = [&instance] { instance.reclaim(); }},
  });

  // 3. The command handler.
  PageHost host(events, key);
  Dispatcher dispatcher(host, shell.get());
  host.set_dispatcher(&dispatcher);

  // 4. The application context, while the sandbox probe runs and this thread opens the display (the
  // toolkit's start; the context needs none of it).
  host.start_sandbox_probe();
  Context context = build_context_on_thread([] {
    if (!gtk_init_check(nullptr, nullptr)) fail("the display could not be opened");
  });

  // 5. The application: the setup step, the event loop.
  host::log_web_view("WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
                     std::to_string(webkit_get_minor_version()) + "." +
                     std::to_string(webkit_get_micro_version()));
  if (auto ready = setup(context, host, window_services, instance); !ready) fail(ready.error());
  gtk_main();

  // Workers may still be busy (a download, a pending delayed exit); they end with the process rather
  // than hold it open.
  host::end_launcher_log(host.exit_code());
  std::fflush(nullptr);
  std::_Exit(host.exit_code());
}

}  // namespace valdren::host
