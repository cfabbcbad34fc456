#pragma once
// What both window hosts do before the window opens: build the application context on a thread with a
// generous stack, whatever stack the main thread was given (Windows gives it 1 MiB).
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "host/embedded.h"
#include "host/shell/page_assets.h"
#include "platform/platform.h"

namespace valdren::host {

inline constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The page linked into the executable, which must hold its document.
inline std::expected<shell::PageAssets, std::string> open_embedded_page() {
  auto page = shell::PageAssets::open(embedded_page());
  if (!page) return std::unexpected(page.error());
  if (!page->contains("index.html"))
    return std::unexpected(std::string("the embedded page has no index.html"));
  return page;
}

// Runs `build` (returning std::expected<Context, std::string>) on that thread and waits for it, doing
// `meanwhile` on this thread first. A throw inside `build` becomes its error.
template <typename Context>
std::expected<Context, std::string> build_on_context_thread(
    const std::function<std::expected<Context, std::string>()>& build,
    const std::function<void()>& meanwhile = {}) {
  std::optional<std::expected<Context, std::string>> built;
  auto ran = platform::run_on_thread_with_stack(
      kContextStack,
      [&] {
        try {
          built = build();
        } catch (const std::exception& e) {
          built = std::unexpected(std::string(e.what()));
        }
      },
      meanwhile);
  if (!ran) return std::unexpected("the context thread could not start: " + ran.error());
  if (!built) return std::unexpected(std::string("the context was not built"));
  return std::move(*built);
}

}  // namespace valdren::host
