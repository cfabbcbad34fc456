#include "command/dispatcher.h"

#include <thread>

#include "command/args.h"

namespace valdren {

namespace {

// A command that throws still answers: the page's promise must always settle.
Answer run_guarded(const CommandSpec& command, const Json& args, CommandContext& ctx) {
  try {
    return command.handler(args, ctx);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unexpected failure in command ") + std::string(command.name));
  }
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void CommandContext::emit(const std::string& name, const Json& payload) const {
  if (!is_valid_event_name(name)) return;
  host_.deliver_event(name, payload);
}

void CommandContext::exit_later(std::chrono::milliseconds delay, int code) const {
  tasks_.started();
  std::thread([&host = host_, &tasks = tasks_, delay, code] {
    std::this_thread::sleep_for(delay);
    host.request_exit(code);
    tasks.finished();
  }).detach();
}

void TaskTracker::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void TaskTracker::finished() {
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

void TaskTracker::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

void Dispatcher::invoke(const std::string& name, const Json& args, Reply reply) {
  if (const CommandSpec* command = find_command(name); command != nullptr && command->handler != nullptr) {
    if (command->runs == Runs::sync) {
      CommandContext ctx(host_, tasks_);
      reply(run_guarded(*command, args, ctx));
      return;
    }
    tasks_.started();
    try {
      std::thread([this, command, args, reply = std::move(reply)]() mutable {
        CommandContext ctx(host_, tasks_);
        reply(run_guarded(*command, args, ctx));
        tasks_.finished();
      }).detach();
    } catch (const std::system_error& e) {
      tasks_.finished();
      reply(std::unexpected(std::string(e.what())));
    }
    return;
  }
  if (name.starts_with("plugin:") && shell_ != nullptr) {
    CommandContext ctx(host_, tasks_);
    try {
      shell_->invoke(name, args, ctx, reply);
    } catch (const std::exception& e) {
      reply(std::unexpected(std::string(e.what())));
    }
    return;
  }
  reply(std::unexpected(unknown_command_error(name)));
}

}  // namespace valdren
