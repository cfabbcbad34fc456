#pragma once
// Waiting for a condition in the window and end-to-end tests: poll until it holds, with a generous
// deadline, rather than sampling once.
#include <chrono>
#include <thread>

namespace valdren::test {

using Clock = std::chrono::steady_clock;

// Polls `ready` until it gives a value (or true) or `limit` passes; then gives its last answer.
template <typename F>
auto wait_for(F ready, Clock::duration limit) -> decltype(ready()) {
  auto end = Clock::now() + limit;
  for (;;) {
    if (auto value = ready()) return value;
    if (Clock::now() > end) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace valdren::test
