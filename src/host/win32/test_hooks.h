#pragma once
// Test builds only: lets an end-to-end test drive the real page from inside the web view, read the
// page's console on standard error and stand in for the player at the native folder picker. A
// release build neither compiles nor links this.
#include <optional>
#include <string>
#include <string_view>

namespace valdren::win32::test_hooks {

// The script named by VALDREN_TEST_DRIVER_SCRIPT, if any, wrapped to run in the top frame of `origin`
// once the document is parsed (WebView2 runs document-created scripts before the page's own). A script
// that cannot be read ends the launcher: a test must not run on without its driver.
std::optional<std::string> driver_script(std::string_view origin);

// A document-created script that copies the page's console and its uncaught errors to the host as
// posted objects {"valdrenTestConsole": "<level>: <text>"}.
std::string console_script(std::string_view origin);

// When `json` (a posted message as JSON) is such a copy, writes it to standard error as one line
// "console <level>: <text>" and returns true.
bool print_console_message(std::string_view json);

// The folder named by VALDREN_TEST_CHOSEN_FOLDER, which the folder picker answers at once.
std::optional<std::string> chosen_folder();

// The path of the first address: VALDREN_TEST_START_PATH when it starts with "/", else "/".
std::string start_path();

}  // namespace valdren::win32::test_hooks
