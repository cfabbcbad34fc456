/*
 * Tells the player that the WebView2 runtime is missing, in a task dialog whose link opens the
 * download page through on_notification. The same text is also built without markup and handed to
 * show_task_dialog as the fallback.
 */
#include "missing_runtime.h"

#include <string>

#include "platform/platform.h"
#include "platform/windows/win_text.h"
#include "task_dialog.h"
#include "valdren/build_config.h"

namespace valdren::win32 {

namespace {

HRESULT CALLBACK on_notification(HWND, UINT notification, WPARAM, LPARAM lparam, LONG_PTR) {
  // For this notification lparam points to the href of the clicked link as wide text, hence the
  // narrowing.
  if (notification == TDN_HYPERLINK_CLICKED && lparam != 0)
    (void)platform::open_with_default_handler(platform::narrow(reinterpret_cast<const wchar_t*>(lparam)));
  // S_OK lets a clicked button close the dialog; S_FALSE would keep it open.
  return S_OK;
}

}  // namespace

void show_missing_runtime_dialog() {
  std::wstring title = platform::widen(config::product_name);
  std::wstring link = kRuntimeDownloadPage;
  const std::wstring needs =
      L"A Valdren Launcher ablakához a Microsoft Edge WebView2 futtatókörnyezet szükséges. Telepítsd ";
  const std::wstring then = L", majd indítsd el újra a Valdren Launchert.";
  const std::wstring other_account =
      L"\n\nHa a futtatókörnyezet már telepítve van, lehet, hogy csak egy másik felhasználói fiókhoz "
      L"telepítették.";
  std::wstring content =
      needs + L"<a href=\"" + link + L"\">a Microsoft letöltőoldaláról</a>" + then + other_account;
  // Plain text cannot carry a link, so the address stands on a line of its own.
  std::wstring fallback = needs + L"a Microsoft letöltőoldaláról" + then + L"\n" + link + other_account;
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  // Without TDF_ENABLE_HYPERLINKS the anchor tag would show as literal text.
  config.dwFlags = TDF_ENABLE_HYPERLINKS | TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
  config.dwCommonButtons = TDCBF_OK_BUTTON;
  config.pszWindowTitle = title.c_str();
  config.pszMainIcon = TD_ERROR_ICON;
  config.pszMainInstruction = L"Nem található a WebView2 futtatókörnyezet.";
  config.pszContent = content.c_str();
  config.pfCallback = on_notification;
  show_task_dialog(config, nullptr, fallback.c_str());
}

}  // namespace valdren::win32
