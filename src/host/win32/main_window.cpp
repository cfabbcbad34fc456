#include "main_window.h"

#include "close_request.h"
#include "host/close_prompt.h"
#include "platform/windows/win_text.h"
#include "single_instance.h"
#include "valdren/build_config.h"

namespace valdren::win32 {

namespace {

// WS_CLIPCHILDREN keeps this window's background painting off its child windows. WS_VISIBLE is
// absent, so the window stays hidden until show.
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = WS_EX_APPWINDOW;

UINT dpi_of(HWND hwnd) {
  UINT dpi = hwnd != nullptr ? dpi_for_window(hwnd) : 0;
  return dpi != 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
}

RECT outer_for_client(SIZE client, UINT dpi, DWORD style, DWORD ex_style) {
  RECT r{0, 0, client.cx, client.cy};
  adjust_window_rect_for_dpi(&r, style, FALSE, ex_style, dpi);
  return r;
}

HICON load_icon(HINSTANCE instance, int metric, UINT dpi) {
  int size = system_metric_for_dpi(metric, dpi);
  return static_cast<HICON>(
      LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

}  // namespace

// MulDiv rounds to the nearest pixel: 1000 x 650 at 120 DPI gives 1250 x 813, from 812.5.
SIZE scale_to_dpi(SIZE logical, UINT dpi) {
  return {MulDiv(logical.cx, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
          MulDiv(logical.cy, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
}

RECT centred_window_rect(SIZE client, UINT dpi, const RECT& work_area, DWORD style, DWORD ex_style) {
  RECT outer = outer_for_client(client, dpi, style, ex_style);
  LONG width = outer.right - outer.left, height = outer.bottom - outer.top;
  // Adding the work area's own origin matters on a second monitor, whose coordinates may be
  // negative. A 1016-wide window in a work area from 0 to 1920 starts at 452.
  LONG x = work_area.left + (work_area.right - work_area.left - width) / 2;
  LONG y = work_area.top + (work_area.bottom - work_area.top - height) / 2;
  // A window larger than the work area keeps its title bar reachable.
  if (x < work_area.left) x = work_area.left;
  if (y < work_area.top) y = work_area.top;
  return {x, y, x + width, y + height};
}

std::expected<MainWindow*, std::string> MainWindow::create(HINSTANCE instance, Events events) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = CreateSolidBrush(kPageBackground);        // lives as long as the class
  wc.lpszClassName = kWindowClass;
  wc.hIcon = load_icon(instance, SM_CXICON, dpi_for_system());
  wc.hIconSm = load_icon(instance, SM_CXSMICON, dpi_for_system());
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return std::unexpected("the window class cannot be registered: " +
                           platform::win_error_text(GetLastError()));

  auto* window = new MainWindow(std::move(events));
  std::wstring title = platform::widen(config::product_name);
  HWND hwnd = CreateWindowExW(kExStyle, kWindowClass, title.c_str(), kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, window);
  if (hwnd == nullptr) {
    DWORD error = GetLastError();
    delete window;
    return std::unexpected("the window cannot be created: " + platform::win_error_text(error));
  }

  // Size and centre for the monitor the window landed on, at that monitor's scale.
  UINT dpi = dpi_of(hwnd);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor);
  RECT r = centred_window_rect(scale_to_dpi(kLogicalSize, dpi), dpi, monitor.rcWork, kStyle, kExStyle);
  SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
               SWP_NOZORDER | SWP_NOACTIVATE);
  SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(load_icon(instance, SM_CXICON, dpi)));
  SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(load_icon(instance, SM_CXSMICON, dpi)));
  return window;
}

void MainWindow::show() {
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  UpdateWindow(hwnd_);
  SetForegroundWindow(hwnd_);
}

UINT MainWindow::dpi() const {
  return dpi_of(hwnd_);
}

LRESULT CALLBACK MainWindow::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Stores hwnd_ before handle first runs, since handle relies on it while CreateWindowExW has yet
  // to return.
  if (message == WM_NCCREATE) {
    auto* window = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    window->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
  }
  auto* window = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Some messages, such as the first WM_GETMINMAXINFO, arrive before WM_NCCREATE, when no object
  // is attached yet.
  if (window == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  LRESULT result = window->handle(message, wparam, lparam);
  // The last message a window gets. The object is deleted only after handle has returned, and the
  // pointer is cleared first so that nothing can reach it through the window.
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    delete window;
  }
  return result;
}

LRESULT MainWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      UINT dpi = dpi_of(hwnd_);
      RECT outer = outer_for_client(scale_to_dpi(kLogicalMinimum, dpi), dpi, kStyle, kExStyle);
      info->ptMinTrackSize = {outer.right - outer.left, outer.bottom - outer.top};
      return 0;
    }
    case WM_DPICHANGED: {
      // Windows suggests where the window goes at the new scale; take it.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (wparam == SIZE_MINIMIZED) {
        if (events_.minimized) events_.minimized();
      } else if (events_.resized) {
        RECT client;
        GetClientRect(hwnd_, &client);
        events_.resized(client);
      }
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      if (events_.moved) events_.moved();
      break;
    case WM_ACTIVATE: {
      // The default handling sets the focus to this window; the web view takes it after that.
      LRESULT result = DefWindowProcW(hwnd_, message, wparam, lparam);
      if (LOWORD(wparam) != WA_INACTIVE && events_.activated) events_.activated();
      return result;
    }
    case WM_SETFOCUS:
      if (events_.focused) events_.focused();
      return 0;
    case WM_TIMER:
      if (events_.timer) events_.timer(wparam);
      return 0;
    case kRunJobsMessage:
      if (events_.run_jobs) events_.run_jobs();
      return 0;
    case WM_CLOSE:
      // The player's close (the title bar, Alt+F4); another program's close request never comes here.
      if (host::close_needs_asking()) {
        std::wstring text = platform::widen(host::kCloseQuestion) + L"\n\n" + platform::widen(host::kCloseQuestionDetail);
        std::wstring title = platform::widen(host::kCloseQuestionTitle);
        if (MessageBoxW(hwnd_, text.c_str(), title.c_str(), MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
          return 0;
        // The download may have ended while the question was open; the part is kept either way.
        host::stop_download_for_close();
        close_after_download(hwnd_);
        return 0;
      }
      break;
    case WM_DESTROY:
      if (events_.destroyed) events_.destroyed();
      return 0;
    default:
      if (message == close_request_message() && message != 0) {
        close_on_request(hwnd_);
        return 0;
      }
      if (message == activate_message() && events_.activate_requested)
        return events_.activate_requested(hwnd_);
      break;
  }
  return DefWindowProcW(hwnd_, message, wparam, lparam);
}

}  // namespace valdren::win32
