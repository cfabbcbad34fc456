/*
 * Ends the process when the launcher cannot run. Both exits meet in fail, which logs the error,
 * closes the launcher log, writes the message through write_stderr and leaves with EXIT_FAILURE;
 * fail_with_dialog shows the same error on screen before it goes there. The output handle is
 * looked up on the first write and then shared by later ones.
 */
#include "fatal.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "host/launcher_log.h"
#include "log/log.h"
#include "platform/windows/win_text.h"
#include "task_dialog.h"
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
    // Still null or invalid when there is no console to attach to or it cannot be opened. That
    // result is kept too, so write_stderr has to test for it.
    return out;
  }();
  return handle;
}

}  // namespace

void write_stderr(std::string_view text) {
  // Flushes the C streams first, so text already buffered there comes out ahead of this message,
  // which bypasses them.
  std::fflush(nullptr);
  HANDLE out = error_output();
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0, written = 0;
  // GetConsoleMode succeeds only on a console handle, which tells a console from a file or pipe;
  // those get the bytes unchanged.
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
  log::write("error while running: " + error);
  host::end_launcher_log(EXIT_FAILURE);
  write_stderr("error while running " + std::string(config::product_name) + ": " + error + "\n");
  // Runs no destructors or atexit handlers, so whatever must still happen belongs above this line.
  std::_Exit(EXIT_FAILURE);
}

void fail_with_dialog(const std::string& error, HWND owner) {
  std::wstring title = platform::widen(config::product_name);
  const std::wstring instruction = L"A Valdren Launcher nem tudott elindulni.";
  std::wstring content =
      L"Próbáld meg újra elindítani. Ha a hiba ismét előjön, küldd el az alábbi üzenetet a közösség "
      L"segítőinek.\n\n" +
      platform::widen(error);
  std::wstring fallback = instruction + L"\n\n" + content;
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  // The owner may already be destroyed; the dialog then opens without one.
  config.hwndParent = owner != nullptr && IsWindow(owner) ? owner : nullptr;
  config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
  config.dwCommonButtons = TDCBF_OK_BUTTON;
  config.pszWindowTitle = title.c_str();
  config.pszMainIcon = TD_ERROR_ICON;
  config.pszMainInstruction = instruction.c_str();
  config.pszContent = content.c_str();
  show_task_dialog(config, nullptr, fallback.c_str());
  fail(error);
}

}  // namespace valdren::win32
