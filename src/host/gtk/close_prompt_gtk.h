#pragma once
// The player's close of the main window (the title bar, the window manager) while a download runs:
// a box asks first, and only "Kilépés" closes, with the download stopped and its part kept.
#include <gtk/gtk.h>

namespace valdren::gtk {

void ask_before_closing(GtkWidget* window);

}  // namespace valdren::gtk
