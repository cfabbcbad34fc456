#include "close_prompt_gtk.h"

#include <string>

#include "host/close_prompt.h"

namespace valdren::gtk {

namespace {

gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
  if (!host::close_needs_asking()) return FALSE;
  GtkWidget* ask = gtk_message_dialog_new(GTK_WINDOW(window),
                                          GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                          std::string(host::kCloseQuestion).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(ask), "%s",
                                           std::string(host::kCloseQuestionDetail).c_str());
  gtk_window_set_title(GTK_WINDOW(ask), std::string(host::kCloseQuestionTitle).c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(ask), "Mégse", GTK_RESPONSE_CANCEL, "Kilépés", GTK_RESPONSE_ACCEPT, nullptr);
  // Staying is the answer a hasty Enter gives.
  gtk_dialog_set_default_response(GTK_DIALOG(ask), GTK_RESPONSE_CANCEL);
  gint answer = gtk_dialog_run(GTK_DIALOG(ask));
  gtk_widget_destroy(ask);
  if (answer != GTK_RESPONSE_ACCEPT) return TRUE;
  host::stop_download_for_close();
  return FALSE;
}

}  // namespace

void ask_before_closing(GtkWidget* window) { g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr); }

}  // namespace valdren::gtk
