#include "host/running_operation.h"

#include <list>
#include <mutex>
#include <string>

namespace valdren::host {

namespace {

// The event name a client operation reports under when the page names none.
constexpr std::string_view kDefaultEvent = "client:progress";

struct Operation {
  std::string command;
  std::string event;
  Json last;  // null before the first event
};

// Worker threads start, report and end runs while the UI thread asks.
std::mutex& operations_mutex() {
  static std::mutex m;
  return m;
}
std::list<Operation>& operations() {
  static std::list<Operation> ops;
  return ops;
}

}  // namespace

Answer run_tracked(std::string_view command, Answer (*handler)(const Json&, CommandContext&), const Json& args,
                   CommandContext& ctx) {
  std::string event(kDefaultEvent);
  if (args.is_object())
    if (auto named = args.find("eventName"); named != args.end() && named->is_string())
      event = named->get<std::string>();
  std::list<Operation>::iterator op;
  {
    std::lock_guard lock(operations_mutex());
    op = operations().insert(operations().end(), Operation{std::string(command), event, nullptr});
  }
  struct Forget {
    std::list<Operation>::iterator op;
    ~Forget() {
      std::lock_guard lock(operations_mutex());
      operations().erase(op);
    }
  } forget{op};
  const CommandContext::Observer remember = [op](const std::string& name, const Json& payload) {
    std::lock_guard lock(operations_mutex());
    op->event = name;
    op->last = payload;
  };
  CommandContext tracked = ctx.observed(remember);
  return handler(args, tracked);
}

Answer running_client_operation(const Json&, CommandContext&) {
  std::lock_guard lock(operations_mutex());
  if (operations().empty()) return Json(nullptr);
  // Runs refuse a second one beside them, so there is one; were there more, the newest is the page's.
  const Operation& op = operations().back();
  return Json{{"command", op.command}, {"event", op.event}, {"last", op.last}};
}

}  // namespace valdren::host
