#pragma once
// Test builds only: lets an end-to-end test drive the real page from inside the web view and stand
// in for the player at the native folder picker. A release build neither compiles nor links this.
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace valdren::gtk::test_hooks {

// Adds the script named by VALDREN_TEST_DRIVER_SCRIPT, if any, to every page the view loads, after
// the page's own scripts. A script that cannot be read ends the launcher: a test must not run on
// without its driver.
void add_driver_script(WebKitUserContentManager* content);

// The folder named by VALDREN_TEST_CHOSEN_FOLDER, which the folder picker answers at once instead of
// waiting for a player.
std::optional<std::string> chosen_folder();

}  // namespace valdren::gtk::test_hooks
