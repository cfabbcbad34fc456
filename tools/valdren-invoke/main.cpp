// valdren-invoke: drives the launcher's command table over stdio, one JSON request per line.
//   in:  {"id": <any>, "cmd": "<name>", "args": {...}}
//   out: {"id": <id>, "ok": <value>} | {"id": <id>, "err": "<text>"} | {"event": "<name>", "payload":
//   <value>}
//        | {"channel": <id>, "message": <value>} | {"exit": <code>} when a command ends the application.
// Integration tests and benchmarks use it to reach exactly what the page reaches: the launcher's own
// commands and the shell operations under the same permission set. Operations that need a window
// (dialogs, window queries) answer an error here.
// Options, for tests only (the launcher takes none): --update-endpoint URL, --update-pubkey KEY.
#include <iostream>
#include <string>
#include <string_view>

#include "command/dispatcher.h"
#include "host/resources.h"
#include "host/shell/shell.h"
#include "host/stdio_host.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  valdren::UpdaterConfig updater = valdren::default_updater_config();
  for (int i = 1; i < argc; i += 2) {
    std::string_view option = argv[i];
    if (i + 1 < argc && option == "--update-endpoint") {
      updater.endpoint = argv[i + 1];
    } else if (i + 1 < argc && option == "--update-pubkey") {
      updater.pubkey = argv[i + 1];
    } else {
      std::cerr << "valdren-invoke: unknown option or missing value: " << option << "\n";
      return 2;
    }
  }
  valdren::StdioHost host(stdout);
  valdren::shell::EventRegistry events;
  valdren::ResourceTable resources;
  auto shell = valdren::shell::make_launcher_shell(
      {.events = events, .resources = resources, .updater = std::move(updater)});
  valdren::Dispatcher dispatcher(host, shell.get());
  std::string line;
  while (std::getline(std::cin, line)) host.handle_line(dispatcher, line);
  dispatcher.wait_idle();
  return 0;
}
