/*
 * Builds two scripts for injection into the page and reads test settings from environment
 * variables. Console text makes a round trip: the script from console_script posts each copied
 * line under one known key, and print_console_message recognises that key in the incoming JSON and
 * writes the text to standard error. Both scripts do nothing outside the top frame of the given
 * origin.
 */
#include "test_hooks.h"

#include <cstdlib>

#include "fatal.h"
#include "command/command.h"
#include "platform/platform.h"

namespace valdren::win32::test_hooks {

namespace {

// The driver's text lands inside `run`, between this piece and kDriverEnd, so its declarations
// stay local to that function.
constexpr std::string_view kDriverPrelude = R"JS((() => {
  if (window.top !== window || location.origin !== '@ORIGIN@') return;
  const run = () => {
)JS";

// When parsing is already over, DOMContentLoaded will not fire again, so `run` is called directly.
constexpr std::string_view kDriverEnd = R"JS(
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run, { once: true });
  else run();
})();
)JS";

// Exceptions in `send` are swallowed so that a failed copy cannot stop the page's own console
// call, which still runs afterwards. Values that JSON cannot express, such as undefined or a
// cyclic object, fall back to String.
constexpr std::string_view kConsoleScript = R"JS((() => {
  'use strict';
  const webview = window.chrome && window.chrome.webview;
  if (!webview || window.top !== window || location.origin !== '@ORIGIN@') return;
  const post = webview.postMessage.bind(webview);
  const show = (value) => {
    if (typeof value === 'string') return value;
    if (value instanceof Error) return value.stack || String(value);
    try {
      const json = JSON.stringify(value);
      return json === undefined ? String(value) : json;
    } catch {
      return String(value);
    }
  };
  const send = (level, values) => {
    try {
      post({ valdrenTestConsole: level + ': ' + values.map(show).join(' ') });
    } catch {}
  };
  for (const level of ['log', 'info', 'warn', 'error']) {
    const original = console[level].bind(console);
    console[level] = (...values) => {
      send(level, values);
      original(...values);
    };
  }
  window.addEventListener('error', (e) => send('error', [e.error || e.message]));
  window.addEventListener('unhandledrejection', (e) => send('error', ['unhandled rejection:', e.reason]));
})();
)JS";

// Replaces the first slot only; each script here has exactly one. The origin is inserted unescaped
// between single quotes, so it must contain neither a quote nor a backslash.
std::string with_origin(std::string_view script, std::string_view origin) {
  std::string out(script);
  constexpr std::string_view slot = "@ORIGIN@";
  if (auto at = out.find(slot); at != std::string::npos) out.replace(at, slot.size(), origin);
  return out;
}

// A variable set to an empty string counts as unset.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> driver_script(std::string_view origin) {
  auto path = variable("VALDREN_TEST_DRIVER_SCRIPT");
  if (!path) return std::nullopt;
  auto script = platform::read_file(*path);
  if (!script) {
    write_stderr("the test driver script " + *path + " cannot be read: " + script.error() + "\n");
    std::_Exit(EXIT_FAILURE);
  }
  // The line break keeps a closing line comment of the script from swallowing the wrapper.
  return with_origin(kDriverPrelude, origin) + *script + std::string(kDriverEnd);
}

std::string console_script(std::string_view origin) {
  return with_origin(kConsoleScript, origin);
}

bool print_console_message(std::string_view json) {
  if (!json.starts_with('{')) return false;
  // With exceptions switched off, bad JSON yields a discarded value, which is not an object and so
  // gives false below.
  Json message = Json::parse(json, nullptr, false);
  if (!message.is_object()) return false;
  auto copy = message.find("valdrenTestConsole");
  if (copy == message.end() || !copy->is_string()) return false;
  std::string line = "console ";
  // Keeps one message on one output line: a line feed becomes a backslash and an "n", and a
  // carriage return is dropped, so a stack trace cannot look like several messages.
  for (char c : copy->get_ref<const std::string&>()) {
    if (c == '\n')
      line += "\\n";
    else if (c != '\r')
      line += c;
  }
  write_stderr(line + "\n");
  return true;
}

std::optional<std::string> chosen_folder() {
  return variable("VALDREN_TEST_CHOSEN_FOLDER");
}

std::string start_path() {
  auto path = variable("VALDREN_TEST_START_PATH");
  return path && path->starts_with('/') ? *path : std::string("/");
}

}  // namespace valdren::win32::test_hooks
