#include "fatal.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/windows/win_text.h"
#include "valdren/build_config.h"

namespace valdren::win32 {

void fail(const std::string& error) {
  std::string text = "error while running " + std::string(config::product_name) + ": " + error + "\n";
  std::fflush(nullptr);
  HANDLE out = GetStdHandle(STD_ERROR_HANDLE);
  bool own = false;
  if ((out == nullptr || out == INVALID_HANDLE_VALUE) && AttachConsole(ATTACH_PARENT_PROCESS)) {
    out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    own = out != INVALID_HANDLE_VALUE;
  }
  if (out != nullptr && out != INVALID_HANDLE_VALUE) {
    DWORD mode = 0, written = 0;
    if (GetConsoleMode(out, &mode)) {
      // A console shows UTF-16 right whatever its code page.
      std::wstring wide = platform::widen(text);
      WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    } else {
      WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
      FlushFileBuffers(out);
    }
    if (own) CloseHandle(out);
  }
  std::_Exit(EXIT_FAILURE);
}

}  // namespace valdren::win32
