#pragma once
// Routes a request to the launcher's own command table or to the shell's operations, and makes sure
// every request is answered exactly once, whatever happens inside the command.
#include <condition_variable>
#include <mutex>
#include <span>
#include <string_view>

#include "command/command.h"

namespace valdren {

enum class Runs { sync, async };

using CommandHandler = Answer (*)(const Json& args, CommandContext& ctx);

struct CommandSpec {
  std::string_view name;
  Runs runs;
  CommandHandler handler;
};

// The launcher's own commands, fixed at build time.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// Counts work still running in the background (asynchronous commands, a pending delayed exit) so a
// harness can wait for it before it ends.
class TaskTracker {
 public:
  void started();
  void finished();
  void wait_idle();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

// Shell operations ("plugin:group|operation"): the permission set and the services behind it.
class ShellHandler {
 public:
  virtual ~ShellHandler() = default;
  virtual void invoke(const std::string& name, const Json& args, CommandContext& ctx, Reply reply) = 0;
};

class Dispatcher {
 public:
  explicit Dispatcher(Host& host, ShellHandler* shell = nullptr) : host_(host), shell_(shell) {}
  ~Dispatcher() { tasks_.wait_idle(); }
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void set_shell(ShellHandler* shell) { shell_ = shell; }

  // Synchronous commands answer before this returns; asynchronous ones answer later from a worker
  // thread, which the transport hands on to wherever the page lives.
  void invoke(const std::string& name, const Json& args, Reply reply);

  // Blocks until no asynchronous command or delayed exit is pending.
  void wait_idle() { tasks_.wait_idle(); }

  CommandContext context() { return CommandContext(host_, tasks_); }

 private:
  Host& host_;
  ShellHandler* shell_;
  TaskTracker tasks_;
};

}  // namespace valdren
