// The Windows run function. The WebView2 window host is not built yet, so the launcher says so and
// ends the way any failed start ends, rather than pretend to have a window.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/run.h"
#include "valdren/build_config.h"

namespace valdren::host {

void run() {
  // A GUI program has no console of its own; write into the one it was started from, if any.
  if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
    std::FILE* ignored = nullptr;
    (void)freopen_s(&ignored, "CONOUT$", "w", stderr);
  }
  std::fprintf(stderr, "error while running %s: no window backend\n", std::string(config::product_name).c_str());
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace valdren::host
