// Process entry: takes no arguments and reads no environment of its own.
#include "host/run.h"

int main() {
  valdren::host::run();
}
