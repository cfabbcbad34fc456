#include "fatal.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/windows/win_text.h"
#include "valdren/build_config.h"

namespace valdren::win32 {

namespace {

// Standard error as the starter gave it, else the parent's console, found once and kept open.
HANDLE error_output() {
  static const HANDLE handle = [] {
    HANDLE out = GetStdHandle(STD_ERROR_HANDLE);
    if ((out == nullptr || out == INVALID_HANDLE_VALUE) && AttachConsole(ATTACH_PARENT_PROCESS))
      out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
    return out;
  }();
  return handle;
}

}  // namespace

void write_stderr(std::string_view text) {
  std::fflush(nullptr);
  HANDLE out = error_output();
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0, written = 0;
  if (GetConsoleMode(out, &mode)) {
    // A console shows UTF-16 right whatever its code page.
    std::wstring wide = platform::widen(text);
    WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
  } else {
    // Unbuffered already; a flush would wait for a pipe's reader.
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
}

void fail(const std::string& error) {
  write_stderr("error while running " + std::string(config::product_name) + ": " + error + "\n");
  std::_Exit(EXIT_FAILURE);
}

}  // namespace valdren::win32
