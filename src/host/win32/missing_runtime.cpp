#include "missing_runtime.h"

#include <string>

#include "platform/platform.h"
#include "platform/windows/win_text.h"
#include "task_dialog.h"
#include "valdren/build_config.h"

namespace valdren::win32 {

namespace {

HRESULT CALLBACK on_notification(HWND, UINT notification, WPARAM, LPARAM lparam, LONG_PTR) {
  if (notification == TDN_HYPERLINK_CLICKED && lparam != 0)
    (void)platform::open_with_default_handler(platform::narrow(reinterpret_cast<const wchar_t*>(lparam)));
  return S_OK;
}

}  // namespace

void show_missing_runtime_dialog() {
  std::wstring title = platform::widen(config::product_name);
  std::wstring link = kRuntimeDownloadPage;
  std::wstring content = title +
                         L" needs the Microsoft Edge WebView2 runtime to show its window. Install it from "
                         L"<a href=\"" +
                         link + L"\">Microsoft's download page</a>, then start " + title +
                         L" again.\n\nIf the runtime is installed already, it may have been installed for "
                         L"another user account only.";
  std::wstring fallback = title +
                          L" needs the Microsoft Edge WebView2 runtime to show its window. Install it from "
                          L"Microsoft's download page:\n" +
                          link +
                          L"\n\nIf the runtime is installed already, it may have been installed for "
                          L"another user account only.";
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  config.dwFlags = TDF_ENABLE_HYPERLINKS | TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
  config.dwCommonButtons = TDCBF_OK_BUTTON;
  config.pszWindowTitle = title.c_str();
  config.pszMainIcon = TD_ERROR_ICON;
  config.pszMainInstruction = L"The WebView2 runtime could not be found.";
  config.pszContent = content.c_str();
  config.pfCallback = on_notification;
  show_task_dialog(config, nullptr, fallback.c_str());
}

}  // namespace valdren::win32
