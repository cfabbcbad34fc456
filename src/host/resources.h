#pragma once
// Objects the native side holds for the page between calls (a pending update, downloaded bytes),
// named by a numeric "rid" that the page passes back and finally releases with "plugin:resources|close".
#include <cstdint>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace valdren {

class ResourceTable {
 public:
  template <typename T>
  std::uint32_t add(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    std::uint32_t rid = next_++;
    objects_.emplace(rid, Entry{typeid(T), std::move(object)});
    return rid;
  }

  // Null when the rid is unknown or names an object of another kind: a rid comes from the page.
  template <typename T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(rid);
    if (it == objects_.end() || it->second.type != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(it->second.object);
  }

  // False when no such resource exists.
  bool close(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    return objects_.erase(rid) > 0;
  }

 private:
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> object;
  };
  std::unordered_map<std::uint32_t, Entry> objects_;
};

}  // namespace valdren
