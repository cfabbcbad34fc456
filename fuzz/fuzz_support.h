#pragma once
// Shared by the fuzz targets: a hard check that libFuzzer reports as a crash, and the nesting guard
// for JSON inputs.
#include <cstdio>
#include <cstdlib>
#include <string_view>

// Unlike assert, never compiled out: a broken property must stop the run with the input saved.
#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

namespace valdren::fuzz {

// The deepest nesting the launcher's JSON readers are meant to take from outside. Deeper documents
// recurse through the JSON library's copy and dump code until the stack runs out, which is already
// known; the targets leave such inputs alone so the run looks for something new. Once the readers
// refuse them themselves, this guard only saves time.
inline constexpr int kMaxJsonDepth = 64;

// Counts brackets outside strings, so "[" inside a text does not count.
inline bool nested_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace valdren::fuzz
