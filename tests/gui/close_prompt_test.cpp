// The main window's close while a download runs, in a real GTK window under Xvfb: the box asks, "Mégse"
// keeps the window and the download, "Kilépés" stops the download and closes; with no download the
// window closes without a word.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>

#include "client/cancel.h"
#include "close_prompt_gtk.h"
#include "host/close_prompt.h"

namespace valdren::test {
namespace {

using namespace std::chrono_literals;

// The box over `owner`, once it shows.
GtkWidget* find_box(GtkWindow* owner) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = all; w != nullptr; w = w->next)
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_window_get_transient_for(GTK_WINDOW(w->data)) == owner &&
        gtk_widget_get_mapped(GTK_WIDGET(w->data)))
      found = GTK_WIDGET(w->data);
  g_list_free(all);
  return found;
}

struct Closing {
  GtkWidget* window = nullptr;
  bool destroyed = false;
  // Seen in the box: its main text, and how it was answered.
  std::string asked;
  std::function<void(GtkWidget* box)> answer;
  bool answered = false;
};

// Asks the window to close as the window manager would, answers a box that comes, and runs the loop
// until the close is over: the window gone, or the box answered and the window still there.
void close_and_answer(Closing& run) {
  gtk_window_close(GTK_WINDOW(run.window));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool settled_after_answer = false;
  while (!run.destroyed && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    if (run.answered) {
      // One more moment for a close the answer let through.
      if (settled_after_answer) break;
      settled_after_answer = true;
      for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
      continue;
    }
    g_usleep(2000);
  }
}

class ClosePromptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display: run under xvfb-run"; }

  void open(Closing& run) {
    run.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(run.window), "Valdren");
    gtk::ask_before_closing(run.window);
    g_signal_connect(run.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       static_cast<Closing*>(data)->destroyed = true;
                     }),
                     &run);
    gtk_widget_show_all(run.window);
    // The box is answered from the loop the box itself runs.
    g_timeout_add(
        10, +[](gpointer data) -> gboolean {
          auto* r = static_cast<Closing*>(data);
          if (r->destroyed || r->answered) return G_SOURCE_REMOVE;
          GtkWidget* box = find_box(GTK_WINDOW(r->window));
          if (box == nullptr) return G_SOURCE_CONTINUE;
          gchar* text = nullptr;
          g_object_get(box, "text", &text, nullptr);
          r->asked = text != nullptr ? text : "";
          g_free(text);
          r->answered = true;
          r->answer(box);
          return G_SOURCE_REMOVE;
        },
        &run);
  }
};

TEST_F(ClosePromptTest, WithoutADownloadTheWindowClosesWithoutAWord) {
  Closing run;
  run.answer = [](GtkWidget* box) { gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_ACCEPT); };
  open(run);
  close_and_answer(run);
  EXPECT_TRUE(run.destroyed);
  EXPECT_FALSE(run.answered) << "asked without a download: " << run.asked;
}

TEST_F(ClosePromptTest, DuringADownloadTheBoxAsksAndOnlyKilepesCloses) {
  client::DownloadToken download;
  for (auto [response, closes] : {std::pair{GTK_RESPONSE_CANCEL, false}, std::pair{GTK_RESPONSE_DELETE_EVENT, false},
                                  std::pair{GTK_RESPONSE_ACCEPT, true}}) {
    Closing run;
    run.answer = [response](GtkWidget* box) { gtk_dialog_response(GTK_DIALOG(box), response); };
    open(run);
    close_and_answer(run);
    EXPECT_TRUE(run.answered) << "no box came, response " << response;
    EXPECT_EQ(run.asked, host::kCloseQuestion);
    EXPECT_EQ(run.destroyed, closes) << "response " << response;
    EXPECT_EQ(download.cancelled(), closes) << "response " << response;
    if (!run.destroyed) gtk_widget_destroy(run.window);
  }
}

}  // namespace
}  // namespace valdren::test
