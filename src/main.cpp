// Process entry: takes no arguments and reads no environment of its own.
#include "host/gtk/app.h"

int main() {
  valdren::gtk::run();
}
