#include "command/dispatcher.h"

#include <chrono>
#include <thread>

#include "command/args.h"
#include "log/log.h"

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

// "command download_client: failed (8312 ms): <text>". Only the name and the outcome: arguments and
// answers may hold paths and addresses the player did not mean to send. An answer that carries an
// error member (a download or a verification that ended badly) is the page's failure text too.
std::string outcome_line(std::string_view name, const Answer& answer, std::chrono::milliseconds took) {
  std::string line = "command " + std::string(name) + ": ";
  const Json* error = nullptr;
  if (answer && answer->is_object())
    if (auto found = answer->find("error"); found != answer->end() && found->is_string()) error = &*found;
  line += !answer ? "error" : error != nullptr ? "failed" : "ok";
  line += " (" + std::to_string(took.count()) + " ms)";
  if (!answer) line += ": " + answer.error();
  if (error != nullptr) line += ": " + error->get<std::string>();
  return line;
}

// The one way out of the dispatcher: every answer is logged on its way to the page, whatever thread
// gives it.
Reply logged(const std::string& name, Reply reply) {
  return [name, began = std::chrono::steady_clock::now(), reply = std::move(reply)](Answer answer) {
    try {
      log::write(outcome_line(name, answer, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - began)));
    } catch (...) {
      // The answer matters, its log line does not.
    }
    reply(std::move(answer));
  };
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
  if (observer_ != nullptr) (*observer_)(name, payload);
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
  reply = logged(name, std::move(reply));
  if (const CommandSpec* command = find_command(name); command != nullptr && command->handler != nullptr) {
    if (command->runs == Runs::sync) {
      CommandContext ctx(host_, tasks_, command->name);
      reply(run_guarded(*command, args, ctx));
      return;
    }
    tasks_.started();
    try {
      std::thread([this, command, args, reply = std::move(reply)]() mutable {
        CommandContext ctx(host_, tasks_, command->name);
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
