#pragma once
// How the launcher ends when it cannot run: the fatal message on standard error, exit status 1.
#include <string>

namespace valdren::win32 {

// Writes "error while running Valdren Launcher: <error>" to standard error (a GUI program has none
// unless its starter redirected it, so the parent's console is attached when there is one) and ends
// the process with a failure status.
[[noreturn]] void fail(const std::string& error);

}  // namespace valdren::win32
