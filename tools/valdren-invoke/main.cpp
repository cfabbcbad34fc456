// valdren-invoke: drives the launcher's command table over stdio, one JSON request per line.
//   in:  {"id": <any>, "cmd": "<name>", "args": {...}}
//   out: {"id": <id>, "ok": <value>} | {"id": <id>, "err": "<text>"} | {"event": "<name>", "payload": <value>}
//        | {"exit": <code>} when a command ends the application.
// Integration tests and benchmarks use it to reach exactly what the page reaches.
#include <iostream>
#include <string>

#include "host/dispatcher.h"
#include "host/stdio_host.h"

int main() {
  std::ios::sync_with_stdio(false);
  valdren::StdioHost host(stdout);
  valdren::Dispatcher dispatcher(host);
  std::string line;
  while (std::getline(std::cin, line)) host.handle_line(dispatcher, line);
  dispatcher.wait_idle();
  return 0;
}
