#pragma once
// The page's event listeners: "plugin:event|listen" registers one, "unlisten" removes it, and the host
// delivers each emitted event to every listener of its name.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/shell_group.h"

namespace valdren::shell {

struct Listener {
  std::uint32_t id;       // answered to the page by listen, given back by unlisten
  std::uint64_t handler;  // the page's callback id
};

// Shared between the event group (UI thread) and the host's delivery (which may look it up from
// wherever it delivers), so it locks.
class EventRegistry {
 public:
  std::uint32_t add(const std::string& event, std::uint64_t handler);
  // False when no listener `id` exists for `event`.
  bool remove(const std::string& event, std::uint32_t id);
  std::vector<Listener> listeners(const std::string& event) const;
  // A page that reloads loses its callbacks, so its registrations go too.
  void clear();

 private:
  struct Entry {
    std::string event;
    Listener listener;
  };
  mutable std::mutex mutex_;
  std::uint32_t next_id_ = 1;
  std::vector<Entry> entries_;  // in registration order, which is the delivery order
};

std::unique_ptr<ShellGroup> make_event_group(EventRegistry& registry);

}  // namespace valdren::shell
