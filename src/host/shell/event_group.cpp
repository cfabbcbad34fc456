/*
 * Keeps the page's event listeners and answers the commands that add, remove and trigger them.
 * `EventGroup` checks the arguments and passes valid ones to the shared `EventRegistry`, whose
 * methods each hold its lock for their whole run. Emitting does not touch the registry here: it
 * hands the event to the command context.
 */
#include "host/shell/event_group.h"

#include <algorithm>
#include <limits>

#include "command/args.h"

namespace valdren::shell {

std::uint32_t EventRegistry::add(const std::string& event, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  std::uint32_t id = next_id_++;
  // Zero is never given out: after id 4294967295 the counter wraps to 0 and is moved on to 1.
  if (next_id_ == 0) next_id_ = 1;
  entries_.push_back(Entry{event, Listener{id, handler}});
  return id;
}

bool EventRegistry::remove(const std::string& event, std::uint32_t id) {
  std::lock_guard lock(mutex_);
  // Both id and name must match, so an id sent with the wrong event name removes nothing.
  return std::erase_if(entries_, [&](const Entry& e) { return e.listener.id == id && e.event == event; }) > 0;
}

std::vector<Listener> EventRegistry::listeners(const std::string& event) const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can deliver without holding the lock. A listener removed
  // meanwhile may still be in that copy.
  std::vector<Listener> out;
  for (const auto& e : entries_)
    if (e.event == event) out.push_back(e.listener);
  return out;
}

void EventRegistry::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

namespace {

constexpr std::string_view kBadEventName =
    "event names may contain only ASCII letters, digits and the characters \"-\", \"/\", \":\" and \"_\"";

std::expected<std::string, std::string> event_name(const Args& args, std::string_view op) {
  auto name = args.required_string("event");
  if (!name) return name;
  if (!is_valid_event_name(*name)) return std::unexpected(argument_error(op, "event", kBadEventName));
  return name;
}

class EventGroup final : public ShellGroup {
 public:
  explicit EventGroup(EventRegistry& registry) : registry_(registry) {}

  // Every path replies exactly once, and an early return must keep doing so.
  void invoke(std::string_view op, const Json& json, CommandContext& ctx, Reply reply) override {
    Args args(op, json);
    if (op == "listen") {
      auto name = event_name(args, op);
      if (!name) return reply(std::unexpected(name.error()));
      auto handler = args.required_int("handler");
      if (!handler) return reply(std::unexpected(handler.error()));
      // Checked before the cast, which would turn -1 into a huge unsigned callback id.
      if (*handler < 0)
        return reply(std::unexpected(argument_error(op, "handler", "a callback id is never negative")));
      // `target` names where the events come from; with one window every target is this page.
      reply(Json(registry_.add(*name, static_cast<std::uint64_t>(*handler))));
    } else if (op == "unlisten") {
      auto name = event_name(args, op);
      if (!name) return reply(std::unexpected(name.error()));
      // Ids outside the 32-bit range are answered but remove nothing. Without the bound,
      // 4294967297 would narrow to 1 and remove another listener.
      auto id = args.required_int("eventId");
      if (!id) return reply(std::unexpected(id.error()));
      // Removing a listener that is already gone is not an error: the page's unlisten may race a reload.
      if (*id > 0 && *id <= std::numeric_limits<std::uint32_t>::max())
        registry_.remove(*name, static_cast<std::uint32_t>(*id));
      reply(Json(nullptr));
    } else if (op == "emit" || op == "emit_to") {
      // Both commands behave the same, and a target given to `emit_to` is not read. A missing
      // payload is sent as null.
      auto name = event_name(args, op);
      if (!name) return reply(std::unexpected(name.error()));
      ctx.emit(*name, args.optional_any("payload").value_or(Json(nullptr)));
      reply(Json(nullptr));
    } else {
      reply(std::unexpected(unknown_command_error("plugin:event|" + std::string(op))));
    }
  }

 private:
  EventRegistry& registry_;
};

}  // namespace

// The group keeps a reference, so the registry must outlive it.
std::unique_ptr<ShellGroup> make_event_group(EventRegistry& registry) {
  return std::make_unique<EventGroup>(registry);
}

}  // namespace valdren::shell
