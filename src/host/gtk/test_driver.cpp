#include "test_driver.h"

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace valdren::gtk::test_hooks {

void add_driver_script(WebKitUserContentManager* content) {
  const char* path = std::getenv("VALDREN_TEST_DRIVER_SCRIPT");
  if (path == nullptr || path[0] == '\0') return;
  auto script = platform::read_file(path);
  if (!script) {
    std::fprintf(stderr, "the test driver script %s cannot be read: %s\n", path, script.error().c_str());
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
  }
  WebKitUserScript* user_script =
      webkit_user_script_new(script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
}

std::optional<std::string> chosen_folder() {
  const char* folder = std::getenv("VALDREN_TEST_CHOSEN_FOLDER");
  if (folder == nullptr || folder[0] == '\0') return std::nullopt;
  return std::string(folder);
}

}  // namespace valdren::gtk::test_hooks
