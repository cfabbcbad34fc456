#pragma once
// The launcher's run function, one per window host (gtk/, win32/): assembles the shell, opens the
// window and runs the event loop.

namespace valdren::host {

// Does not return: the process ends with the window, with a command's exit code, or with a failure
// status after "error while running Valdren Launcher" on standard error.
[[noreturn]] void run();

}  // namespace valdren::host
