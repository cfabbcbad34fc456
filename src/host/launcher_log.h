#pragma once
// The launcher's log as the hosts use it: started before the window with the facts a helper asks for
// first, ended with the process, and the page's two commands about it.
#include <string>
#include <string_view>

#include "command/command.h"

namespace valdren::host {

// Starts the log in its folder (a folder that cannot be had leaves the launcher without a log) and
// records the launcher's version, the system's and the install folder of the settings.
void start_launcher_log();

// Records the web view the window host found ("WebKitGTK 2.44.1", "WebView2 120.0.2210.91").
void log_web_view(std::string_view runtime);

// Records how the process ends and gives the writer a moment to finish; a slow disk does not hold the
// exit up for longer.
void end_launcher_log(int exit_code);

// open_log_folder: shows the log folder in the file manager, creating it first when missing.
Answer open_log_folder(const Json& args, CommandContext& ctx);

// log_page_failure: {text} is a failure sentence the page shows the player, kept in the log.
Answer log_page_failure(const Json& args, CommandContext& ctx);

}  // namespace valdren::host
