/*
 * Shows a modal dialog through TaskDialogIndirect when comctl32 exports it, and through
 * MessageBoxW when the export is missing or the call fails.
 */
#include "task_dialog.h"

namespace valdren::win32 {

HRESULT show_task_dialog(const TASKDIALOGCONFIG& config, int* pressed, const wchar_t* fallback_text) {
  using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
  // Looked up once, on the first call, and kept for the process; the library is not freed, so the
  // pointer stays valid.
  static const auto show = [] {
    HMODULE comctl = LoadLibraryW(L"comctl32.dll");
    return comctl != nullptr ? reinterpret_cast<TaskDialogIndirectFn>(
                                   reinterpret_cast<void*>(GetProcAddress(comctl, "TaskDialogIndirect")))
                             : nullptr;
  }();
  if (show != nullptr) {
    HRESULT shown = show(&config, pressed, nullptr, nullptr);
    if (SUCCEEDED(shown)) return shown;
  }
  UINT icon = config.pszMainIcon == TD_ERROR_ICON     ? MB_ICONERROR
              : config.pszMainIcon == TD_WARNING_ICON ? MB_ICONWARNING
                                                      : MB_ICONINFORMATION;
  int answer = MessageBoxW(config.hwndParent, fallback_text, config.pszWindowTitle, MB_OK | icon);
  // MessageBoxW returns 0 on failure; `pressed` then gets 0 and the result carries the last error.
  if (pressed != nullptr) *pressed = answer;
  return answer != 0 ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}

}  // namespace valdren::win32
