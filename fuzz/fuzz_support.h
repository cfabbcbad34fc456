#pragma once
// Shared by the fuzz targets: a hard check that libFuzzer reports as a crash.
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

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace valdren::fuzz
