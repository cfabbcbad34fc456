#include "close_request.h"

#include "client/cancel.h"
#include "log/log.h"

namespace valdren::win32 {

namespace {

// Apart from the web view host's timers on the same window.
constexpr UINT_PTR kCloseTimer = 0x434C;
constexpr UINT kPollMs = 50;
// A download notices its cancel between two parts; the installer waits a few seconds for the window
// to go, so the launcher gives up waiting well before that.
constexpr DWORD kDownloadGraceMs = 2000;

DWORD g_asked_at = 0;

void CALLBACK close_when_idle(HWND window, UINT, UINT_PTR, DWORD) {
  if (client::downloads_running() && GetTickCount() - g_asked_at < kDownloadGraceMs) return;
  KillTimer(window, kCloseTimer);
  if (client::downloads_running()) log::write("close request: the download did not stop in time");
  DestroyWindow(window);
}

}  // namespace

UINT close_request_message() {
  static const UINT message = RegisterWindowMessageW(kCloseMessageName);
  return message;
}

void close_on_request(HWND window) {
  // The installer asks again while the window is still there; the first request is the one that counts.
  if (g_asked_at != 0) return;
  g_asked_at = GetTickCount() | 1;
  bool downloading = client::cancel_running_downloads();
  log::write(downloading ? "close request from another program: the download is stopped, then the window closes"
                         : "close request from another program: the window closes");
  if (!downloading) {
    DestroyWindow(window);
    return;
  }
  close_after_download(window);
}

void close_after_download(HWND window) {
  if (g_asked_at == 0) g_asked_at = GetTickCount() | 1;
  if (!client::downloads_running() || SetTimer(window, kCloseTimer, kPollMs, close_when_idle) == 0)
    DestroyWindow(window);
}

}  // namespace valdren::win32
