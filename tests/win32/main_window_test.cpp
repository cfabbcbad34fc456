// The launcher's window without its web view: class, title, size and centring at the display scale
// this run was started with, the minimum size, and the icon from resource 32512. ctest runs it once
// at 100 % and once at 200 % (VALDREN_TEST_EXPECTED_DPI says which the prefix was set to).
#include "host/win32/main_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/cancel.h"
#include "host/win32/single_instance.h"

namespace valdren::win32 {
namespace {

// The size tests build the expected outer rectangle from these two values, so their exact
// comparisons hold only while the real window's frame is the one these styles give.
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = WS_EX_APPWINDOW;

// Each test gets a new window. The creation result is a local of SetUp, so only the handle and the
// DPI outlive it, and the tests reach the window through plain Win32 calls.
class Window : public ::testing::Test {
 protected:
  // Runs once, ahead of the fixture's first window, because a process has to settle its DPI
  // awareness before it creates windows.
  static void SetUpTestSuite() { become_dpi_aware(); }
  void SetUp() override {
    auto created = MainWindow::create(GetModuleHandleW(nullptr), {});
    ASSERT_TRUE(created) << created.error();
    hwnd_ = (*created)->hwnd();
    dpi_ = (*created)->dpi();
  }
  void TearDown() override {
    // The handle is still null when creation failed: googletest runs TearDown even after a fatal
    // failure in SetUp.
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  }
  HWND hwnd_ = nullptr;
  UINT dpi_ = 0;
};

TEST_F(Window, RunsAtTheScaleThePrefixWasSetTo) {
  const char* expected = std::getenv("VALDREN_TEST_EXPECTED_DPI");
  // A run by hand sets no variable and skips here. Under a 200 % run the variable has to read 192,
  // since 96 is 100 %.
  if (expected == nullptr) GTEST_SKIP() << "no display scale was set for this run";
  EXPECT_EQ(dpi_, static_cast<UINT>(std::stoi(expected)));
}

TEST_F(Window, IsTheMainWindowWithTheProductTitle) {
  wchar_t name[64] = {};
  GetClassNameW(hwnd_, name, 64);
  EXPECT_STREQ(name, kWindowClass);
  wchar_t title[64] = {};
  GetWindowTextW(hwnd_, title, 64);
  EXPECT_STREQ(title, L"Valdren Launcher");
  LONG_PTR style = GetWindowLongPtrW(hwnd_, GWL_STYLE);
  // WS_CAPTION consists of two bits, so the masked value is compared with the whole constant; a
  // test for non-zero would pass with a border alone.
  for (LONG_PTR bit : {WS_CAPTION, WS_SYSMENU, WS_THICKFRAME, WS_MINIMIZEBOX, WS_MAXIMIZEBOX})
    EXPECT_EQ(style & bit, bit) << "resizable, minimisable, maximisable, closable";
  EXPECT_FALSE(IsWindowVisible(hwnd_)) << "shown only once the web view is on its way";
}

TEST_F(Window, OpensAt1000x650LogicalPixelsCentredOnItsMonitor) {
  RECT client{};
  GetClientRect(hwnd_, &client);
  // A client rectangle starts at 0,0, so right and bottom are its width and height. At 192 DPI the
  // expected size is 2000x1300.
  SIZE expected = scale_to_dpi(kLogicalSize, dpi_);
  EXPECT_EQ(client.right, expected.cx);
  EXPECT_EQ(client.bottom, expected.cy);

  RECT outer{};
  GetWindowRect(hwnd_, &outer);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& work = monitor.rcWork;
  LONG width = outer.right - outer.left, height = outer.bottom - outer.top;
  // Centred means equal gaps on both sides. An odd remainder cannot be halved, hence the tolerance
  // of 1: a 1017 pixel window in a 1920 pixel work area leaves 903, split into 451 and 452. A
  // window wider than the work area has to start at its left edge instead.
  if (width <= work.right - work.left) {
    EXPECT_LE(std::abs((outer.left - work.left) - (work.right - outer.right)), 1);
  } else {
    EXPECT_EQ(outer.left, work.left) << "too wide: the title bar stays on screen";
  }
  if (height <= work.bottom - work.top) {
    EXPECT_LE(std::abs((outer.top - work.top) - (work.bottom - outer.bottom)), 1);
  } else {
    EXPECT_EQ(outer.top, work.top);
  }
}

TEST_F(Window, CannotBeMadeSmallerThan900x600LogicalPixels) {
  MINMAXINFO info{};
  // Asks the window procedure directly which limits it sets, as Windows does during a resize. The
  // logical minimum describes the client area while ptMinTrackSize is an outer size, so the frame
  // is added before the two are compared.
  SendMessageW(hwnd_, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  SIZE minimum = scale_to_dpi(kLogicalMinimum, dpi_);
  RECT outer{0, 0, minimum.cx, minimum.cy};
  AdjustWindowRectExForDpi(&outer, kStyle, FALSE, kExStyle, dpi_);
  EXPECT_EQ(info.ptMinTrackSize.x, outer.right - outer.left);
  EXPECT_EQ(info.ptMinTrackSize.y, outer.bottom - outer.top);

  // And Windows enforces it when the window is resized.
  SetWindowPos(hwnd_, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT client{};
  GetClientRect(hwnd_, &client);
  EXPECT_GE(client.right, minimum.cx);
  EXPECT_GE(client.bottom, minimum.cy);
}

TEST_F(Window, CarriesIcon32512AtTheScalesSizes) {
  // Loaded only to find out whether the resource is linked in. Without LR_SHARED the handle
  // belongs to the caller, which is why it is destroyed at once.
  HICON resource = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconResource),
                                                 IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
  if (resource == nullptr) GTEST_SKIP() << "this test program was linked without the icon resource";
  DestroyIcon(resource);
  const std::pair<WPARAM, int> icons[] = {{ICON_BIG, SM_CXICON}, {ICON_SMALL, SM_CXSMICON}};
  for (const auto& [which, metric] : icons) {
    // The window keeps ownership of the icon this returns, so it is not destroyed here.
    auto icon = reinterpret_cast<HICON>(SendMessageW(hwnd_, WM_GETICON, which, 0));
    ASSERT_NE(icon, nullptr) << which;
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bitmap{};
    // A monochrome icon has no colour bitmap, and its mask stacks two images vertically. The width
    // is right in both cases, so the height is left unchecked.
    GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, GetSystemMetricsForDpi(metric, dpi_)) << which;
    // GetIconInfo creates new bitmaps for the caller, who has to delete them.
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  }
  EXPECT_NE(GetClassLongPtrW(hwnd_, GCLP_HICON), 0u) << "the taskbar takes the class icon";
}

// Until the web view paints, the window shows its class background: the page's dark colour, not the
// white of a default window.
TEST_F(Window, PaintsThePagesBackgroundBeforeTheWebView) {
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  // Made from the screen DC, because a new memory DC holds a monochrome bitmap and a bitmap
  // compatible with it would lose the colour.
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 8, 8);
  HGDIOBJ old = SelectObject(memory, bitmap);
  // The window erases into the given DC, so its background can be read without ever showing it.
  SendMessageW(hwnd_, WM_ERASEBKGND, reinterpret_cast<WPARAM>(memory), 0);
  COLORREF painted = GetPixel(memory, 4, 4);
  // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back first.
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  EXPECT_EQ(painted, RGB(0x19, 0x19, 0x1e));
}

// The web view takes the keyboard focus when the window is activated or given the focus; the
// default handling of activation, which focuses the window itself, must not take it back afterwards.
TEST(WindowFocus, StaysWithTheWebViewThroughActivation) {
  // Captured by reference: the child needs its parent's handle and can only be created after the
  // callbacks were handed over. They read the variable when they run.
  HWND web_view = nullptr;
  MainWindow::Events events;
  events.activated = [&] { SetFocus(web_view); };
  events.focused = [&] { SetFocus(web_view); };
  auto created = MainWindow::create(GetModuleHandleW(nullptr), std::move(events));
  ASSERT_TRUE(created) << created.error();
  HWND hwnd = (*created)->hwnd();
  // A child window stands in for the web view's own.
  web_view = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, hwnd, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(web_view, nullptr);

  (*created)->show();
  EXPECT_EQ(GetFocus(), web_view) << "after the window first opens";
  // SendMessageW returns only after the window procedure has finished, default handling included,
  // so the focus read next is the final one.
  SendMessageW(hwnd, WM_ACTIVATE, WA_ACTIVE, 0);
  EXPECT_EQ(GetFocus(), web_view) << "after an activation";
  SetFocus(hwnd);
  EXPECT_EQ(GetFocus(), web_view) << "after the window itself was given the focus";
  DestroyWindow(hwnd);
}

// The web view is told when its window moves, or its drop-down lists open where the window was.
TEST(WindowMoves, TellTheHost) {
  int moves = 0;
  MainWindow::Events events;
  events.moved = [&] { ++moves; };
  auto created = MainWindow::create(GetModuleHandleW(nullptr), std::move(events));
  ASSERT_TRUE(created) << created.error();
  HWND hwnd = (*created)->hwnd();
  // Creating the window may already have reported moves; only those from here on count.
  moves = 0;
  RECT before{};
  GetWindowRect(hwnd, &before);
  // The offsets make sure the position really changes. One call may be reported more than once, so
  // the check asks for at least one move.
  SetWindowPos(hwnd, nullptr, before.left + 40, before.top + 30, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_GE(moves, 1);
  DestroyWindow(hwnd);
}

// Minimised, the host hides the web view; the restore is a resize, which shows it again.
TEST(WindowMinimise, TellsTheHostAndTheRestoreIsAResize) {
  std::vector<std::string> seen;
  MainWindow::Events events;
  events.minimized = [&] { seen.push_back("minimized"); };
  events.resized = [&](RECT client) { seen.push_back(client.right > 0 ? "resized" : "resized to nothing"); };
  auto created = MainWindow::create(GetModuleHandleW(nullptr), std::move(events));
  ASSERT_TRUE(created) << created.error();
  HWND hwnd = (*created)->hwnd();
  (*created)->show();
  seen.clear();
  ShowWindow(hwnd, SW_MINIMIZE);
  ShowWindow(hwnd, SW_RESTORE);
  EXPECT_EQ(seen, (std::vector<std::string>{"minimized", "resized"}));
  DestroyWindow(hwnd);
}

// The player's close while a download runs asks first: "Nem" keeps the window and the download, "Igen"
// stops the download and closes once it has let go; without a download the window closes at once.
// The box is answered from another thread, as a player's click would.
TEST(WindowClose, DuringADownloadAsksFirst) {
  auto open = [] {
    auto created = MainWindow::create(GetModuleHandleW(nullptr), {});
    return created ? (*created)->hwnd() : nullptr;
  };
  // Answers the box over `owner` with `button` once it shows; the box's text, or "" if none came.
  auto answer_box = [](HWND owner, int button) {
    return std::async(std::launch::async, [owner, button] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline) {
        HWND box = nullptr;
        while ((box = FindWindowExW(nullptr, box, L"#32770", L"Valdren")) != nullptr) {
          if (GetWindow(box, GW_OWNER) != owner || !IsWindowVisible(box)) continue;
          wchar_t text[512] = {};
          GetDlgItemTextW(box, 0xFFFF, text, 512);
          PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
          return std::wstring(text);
        }
        Sleep(10);
      }
      return std::wstring();
    });
  };
  auto pump_until_gone = [](HWND hwnd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    MSG msg;
    while (IsWindow(hwnd) && std::chrono::steady_clock::now() < deadline) {
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      Sleep(10);
    }
    return !IsWindow(hwnd);
  };

  HWND quiet = open();
  ASSERT_NE(quiet, nullptr);
  SendMessageW(quiet, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(quiet)) << "without a download the close asks nothing";

  client::DownloadToken download;
  HWND hwnd = open();
  ASSERT_NE(hwnd, nullptr);
  ShowWindow(hwnd, SW_SHOW);
  auto kept = answer_box(hwnd, IDNO);
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
  std::wstring asked = kept.get();
  EXPECT_NE(asked.find(L"Egy letöltés még fut."), std::wstring::npos) << "no box, or another one";
  EXPECT_NE(asked.find(L"folytatható"), std::wstring::npos);
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_FALSE(download.cancelled());

  auto closed = answer_box(hwnd, IDYES);
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_FALSE(closed.get().empty());
  EXPECT_TRUE(download.cancelled()) << "the download was not stopped";
  // The run still holds its token here: the window goes after the moment it is given at the latest.
  EXPECT_TRUE(pump_until_gone(hwnd));
}

// The guard in one process: a second claim finds the first one's window and asks it, and a guard let go
// of is free for the next claim.
TEST(SingleInstance, ASecondClaimAsksTheFirstWindowOrStartsWhenThereIsNone) {
  using Start = InstanceGuard::Start;
  using namespace std::chrono_literals;
  InstanceGuard first;
  ASSERT_EQ(first.claim(0ms), Start::first);

  // The guard is held, but no window answers: after its patience the claim starts anyway, saying why.
  InstanceGuard second;
  EXPECT_EQ(second.claim(300ms), Start::unguarded);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(second.problem(), "another launcher holds the single-instance guard but showed no window");

  LRESULT answer = static_cast<LRESULT>(ActivateAnswer::activated);
  int asked = 0;
  MainWindow::Events events;
  events.activate_requested = [&](HWND) {
    ++asked;
    return answer;
  };
  auto created = MainWindow::create(GetModuleHandleW(nullptr), std::move(events));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(second.claim(300ms), Start::activated);
  EXPECT_EQ(asked, 1);

  // A launcher that is handing over is not taken for a running one.
  answer = static_cast<LRESULT>(ActivateAnswer::handing_over);
  EXPECT_EQ(second.claim(300ms), Start::unguarded);
  EXPECT_GT(asked, 1);

  first.release();
  EXPECT_FALSE(first.held());
  EXPECT_EQ(second.claim(300ms), Start::first);
  EXPECT_FALSE(first.reclaim()) << "taken by the next launcher meanwhile";
  second.release();
  EXPECT_TRUE(first.reclaim());
  DestroyWindow((*created)->hwnd());
}

// Checks the geometry functions on their own, without a window or monitor, so scales other than
// the current one are covered too.
TEST(WindowGeometry, CentringTable) {
  const RECT work{0, 0, 1920, 1040};
  struct Case {
    SIZE client;
    UINT dpi;
  };
  for (const Case& c : {Case{{1000, 650}, 96}, Case{{1500, 975}, 144}, Case{{2000, 1300}, 192}}) {
    RECT r = centred_window_rect(c.client, c.dpi, work, kStyle, kExStyle);
    RECT client{0, 0, c.client.cx, c.client.cy};
    AdjustWindowRectExForDpi(&client, kStyle, FALSE, kExStyle, c.dpi);
    EXPECT_EQ(r.right - r.left, client.right - client.left) << c.dpi;
    EXPECT_EQ(r.bottom - r.top, client.bottom - client.top) << c.dpi;
    EXPECT_GE(r.left, work.left) << c.dpi;
    EXPECT_GE(r.top, work.top) << c.dpi;
    // The 192 DPI case is 2000 pixels wide before its frame and does not fit into 1920, so it
    // skips the centring check and only has to keep its size and stay right of and below the work
    // area's origin.
    if (r.right - r.left <= work.right) {
      EXPECT_LE(std::abs(r.left - (work.right - r.right)), 1) << c.dpi;
    }
  }
  // 144 DPI is a factor of 1.5: 1000x650 becomes 1500x975, and the minimum 900x600 becomes
  // 1350x900.
  EXPECT_EQ(scale_to_dpi(kLogicalSize, 144).cx, 1500);
  EXPECT_EQ(scale_to_dpi(kLogicalSize, 144).cy, 975);
  EXPECT_EQ(scale_to_dpi(kLogicalMinimum, 144).cx, 1350);
  EXPECT_EQ(scale_to_dpi(kLogicalMinimum, 144).cy, 900);
}

}  // namespace
}  // namespace valdren::win32
