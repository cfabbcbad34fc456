#pragma once
// The transport of valdren-invoke: requests as JSON lines in, answers and events as JSON lines out.
#include <cstdio>
#include <mutex>

#include "command/dispatcher.h"

namespace valdren {

class StdioHost : public Host {
 public:
  explicit StdioHost(std::FILE* out) : out_(out) {}

  // Parses one request line and dispatches it; malformed lines are answered with {"id": null, "err"}.
  void handle_line(Dispatcher& dispatcher, const std::string& line);

  void deliver_event(const std::string& name, const Json& payload) override;
  // Printed as {"channel": <id>, "message": <value>}.
  void deliver_channel_message(std::uint64_t channel, const Json& message) override;
  // Writes {"exit": code} and ends the process at once, as the launcher would.
  [[noreturn]] void request_exit(int code) override;

  // One output line; lines written from several threads never interleave.
  void write_line(const Json& line);

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

}  // namespace valdren
