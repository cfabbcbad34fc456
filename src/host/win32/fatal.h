#pragma once
// How the launcher ends when it cannot run: the fatal message on standard error, exit status 1.
#include <windows.h>

#include <string>
#include <string_view>

namespace valdren::win32 {

// Writes `text` to standard error at once. A GUI program has none unless its starter redirected it,
// so the parent's console is attached when there is one.
void write_stderr(std::string_view text);

// Writes "error while running Valdren Launcher: <error>" to standard error and ends the process with
// a failure status.
[[noreturn]] void fail(const std::string& error);

// Shows the failure in a dialog first, since a launcher started from Explorer or by the installer has
// no console to read; then ends as fail does. `owner` is the launcher's window while it exists.
[[noreturn]] void fail_with_dialog(const std::string& error, HWND owner);

}  // namespace valdren::win32
