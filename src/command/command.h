#pragma once
// What a command sees of the application, and what it answers.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace valdren {

using Json = nlohmann::json;
// One JSON value on success, one error text on failure: the page gets exactly one of them.
using Answer = std::expected<Json, std::string>;
using Reply = std::function<void(Answer)>;

// The transport behind the dispatcher: the web view in the launcher, stdio in valdren-invoke.
class Host {
 public:
  virtual ~Host() = default;
  // Delivers an event to every listener of `name`. May be called from any thread; the events of one
  // thread must reach the page in the order they were emitted.
  virtual void deliver_event(const std::string& name, const Json& payload) = 0;
  // Ends the application with `code`. May be called from any thread.
  virtual void request_exit(int code) = 0;
  // Delivers one message to a channel the page passed as an argument ("__CHANNEL__:<id>"), in order.
  virtual void deliver_channel_message(std::uint64_t channel, const Json& message) = 0;
};

class TaskTracker;

// Handed to every command for the length of its run.
class CommandContext {
 public:
  // `command`: the table's name of the command this context runs, which its argument errors name.
  CommandContext(Host& host, TaskTracker& tasks, std::string_view command = {})
      : host_(host), tasks_(tasks), command_(command) {}

  std::string_view command() const { return command_; }

  // Emits `payload` under `name`. A name outside the allowed characters is dropped silently: the command
  // carries on either way.
  void emit(const std::string& name, const Json& payload) const;

  // Asks the application to exit with `code` after `delay`, from a background thread.
  void exit_later(std::chrono::milliseconds delay, int code) const;

  // The same context, with `observer` told of every event it emits before the page is. The observer
  // must outlive the copy.
  using Observer = std::function<void(const std::string& name, const Json& payload)>;
  CommandContext observed(const Observer& observer) const {
    CommandContext copy(host_, tasks_, command_);
    copy.observer_ = &observer;
    return copy;
  }

  Host& host() const { return host_; }
  // For work that a shell group runs on a thread of its own: harnesses wait for it before they end.
  TaskTracker& tasks() const { return tasks_; }

 private:
  Host& host_;
  TaskTracker& tasks_;
  std::string_view command_;
  const Observer* observer_ = nullptr;
};

// Event names may hold only ASCII letters, digits and "-", "/", ":", "_".
bool is_valid_event_name(std::string_view name);

}  // namespace valdren
