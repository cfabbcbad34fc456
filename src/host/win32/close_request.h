#pragma once
// The launcher ends at once when another program of the player asks (the installer, before it replaces
// the launcher's files): a window message registered under kCloseMessageName, which any program can
// register by that name and post to every window of the class kWindowClass.
#include <windows.h>

namespace valdren::win32 {

inline constexpr const wchar_t* kCloseMessageName = L"com.valdren.launcher.close";

// The message's number in this session; 0 if it cannot be registered (nothing then matches it).
UINT close_request_message();

// Stops a running download (its part stays for the next start, as the player's own cancel leaves it),
// asks nothing, and closes `window` once the download has let go of its files, or after a moment at
// the latest. Closing the window ends the launcher.
void close_on_request(HWND window);

// Closes `window` once the download that was just told to stop has let go of its files, or after a
// moment at the latest.
void close_after_download(HWND window);

}  // namespace valdren::win32
