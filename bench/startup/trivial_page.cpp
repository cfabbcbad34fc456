// The floor for the start-up benchmark: the same toolkit and web engine as the launcher, one window
// of the launcher's size showing a one-line page, and nothing else. With --no-web-view the window
// stays empty, which isolates the toolkit's own start; with --sandbox the web process runs in the
// same bubblewrap sandbox as the launcher's, which tells the sandbox's cost from ours.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

int main(int argc, char** argv) {
  bool web_view = !(argc > 1 && std::strcmp(argv[1], "--no-web-view") == 0);
  bool sandbox = argc > 1 && std::strcmp(argv[1], "--sandbox") == 0;
  gtk_init(&argc, &argv);
  if (sandbox) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Trivial page");
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 650);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (web_view) {
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html lang=\"hu\"><body style=\"background:#19191e;color:#fcfdfe;"
                              "font:20px sans-serif\">Valdren Launcher</body></html>",
                              "about:blank");
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
