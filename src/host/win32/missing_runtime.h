#pragma once
// What a player without the WebView2 runtime sees before the launcher gives up: a task dialog that
// says so in Hungarian, links to Microsoft's download page, and mentions a per-user install of
// another account.
#include <windows.h>

namespace valdren::win32 {

// Microsoft's download page for the evergreen runtime.
inline constexpr const wchar_t* kRuntimeDownloadPage =
    L"https://developer.microsoft.com/microsoft-edge/webview2/";

// Shows the dialog and returns when the player closes it.
void show_missing_runtime_dialog();

}  // namespace valdren::win32
