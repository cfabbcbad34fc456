#pragma once
// The client operation running now, for a page that loads while it runs (a reload, a renderer that
// crashed): which command, the event it reports under and its last report, so that the page shows it
// and listens again instead of offering a second run.
#include "command/command.h"

namespace valdren::host {

// Runs `handler` as `command`, kept as the running operation for as long as it works, with every event
// it emits remembered on its way to the page.
Answer run_tracked(std::string_view command, Answer (*handler)(const Json&, CommandContext&), const Json& args,
                   CommandContext& ctx);

// `running_client_operation` {}: null while nothing runs, else {"command", "event", "last"}, the last
// being the run's last event payload (null before its first). Answers at once, on the UI thread.
Answer running_client_operation(const Json& args, CommandContext& ctx);

}  // namespace valdren::host
