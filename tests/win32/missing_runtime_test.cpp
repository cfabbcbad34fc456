// The real launcher on a machine without the WebView2 runtime (Wine has none): it shows the
// missing-runtime task dialog and no usable window, and once the player closes the dialog it ends
// with status 1 and the fatal message on standard error. A screenshot of the dialog goes to the
// working folder (the build folder under ctest).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 120s;

std::wstring launcher_path() {
  // Built for this machine's file system; Wine shows it as drive Z:.
  std::wstring path = fs::path(VALDREN_LAUNCHER_PATH).wstring();
  if (!path.empty() && path[0] == L'/') path = L"Z:" + path;
  for (auto& c : path)
    if (c == L'/') c = L'\\';
  return path;
}

struct Found {
  DWORD pid;
  std::vector<HWND> dialogs;
  std::vector<HWND> main_windows;
};

std::wstring class_of(HWND hwnd) {
  wchar_t name[64] = {};
  GetClassNameW(hwnd, name, 64);
  return name;
}

std::wstring text_of(HWND hwnd) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

Found windows_of(DWORD pid) {
  Found found{pid, {}, {}};
  EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        auto* f = reinterpret_cast<Found*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        if (owner != f->pid || !IsWindowVisible(hwnd)) return TRUE;
        if (class_of(hwnd) == L"#32770" && text_of(hwnd) == L"Valdren Launcher") f->dialogs.push_back(hwnd);
        if (class_of(hwnd) == L"ValdrenLauncherWindow") f->main_windows.push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

std::wstring all_text_in(HWND dialog) {
  std::wstring all = text_of(dialog);
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM data) -> BOOL {
        *reinterpret_cast<std::wstring*>(data) += L"\n" + text_of(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&all));
  return all;
}

// The whole screen as a 24-bit BMP.
bool screenshot(const fs::path& file) {
  int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
  SelectObject(memory, old);
  BITMAPINFOHEADER info{};
  info.biSize = sizeof info;
  info.biWidth = width;
  info.biHeight = height;
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biCompression = BI_RGB;
  DWORD row = static_cast<DWORD>((width * 3 + 3) & ~3);
  std::vector<char> pixels(static_cast<std::size_t>(row) * static_cast<std::size_t>(height));
  bool ok = GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), pixels.data(),
                      reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS) != 0;
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  if (!ok) return false;
  BITMAPFILEHEADER header{};
  header.bfType = 0x4d42;
  header.bfOffBits = sizeof header + sizeof info;
  header.bfSize = header.bfOffBits + static_cast<DWORD>(pixels.size());
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&header), sizeof header);
  out.write(reinterpret_cast<const char*>(&info), sizeof info);
  out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  return static_cast<bool>(out);
}

TEST(MissingRuntime, DialogThenStatusOneAndTheFatalMessage) {
  fs::path err_file = fs::temp_directory_path() /
                      ("valdren-missing-runtime-" + std::to_string(GetCurrentProcessId()) + ".txt");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE err = CreateFileW(err_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(err, INVALID_HANDLE_VALUE);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = err;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  std::wstring exe = launcher_path();
  std::wstring command = L"\"" + exe + L"\"";
  ASSERT_TRUE(CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &process))
      << "cannot start the launcher: " << GetLastError();
  CloseHandle(err);
  CloseHandle(process.hThread);

  Found found{process.dwProcessId, {}, {}};
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    found = windows_of(process.dwProcessId);
    if (!found.dialogs.empty()) break;
    if (WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(found.dialogs.size(), 1u) << "the missing-runtime dialog never appeared";
  EXPECT_TRUE(found.main_windows.empty()) << "no usable launcher window opens without the runtime";

  std::wstring text = all_text_in(found.dialogs[0]);
  const wchar_t* parts[] = {L"Nem található a WebView2 futtatókörnyezet.", L"a Microsoft letöltőoldaláról",
                            L"csak egy másik felhasználói fiókhoz"};
  for (std::size_t i = 0; i < std::size(parts); ++i)
    EXPECT_NE(text.find(parts[i]), std::wstring::npos) << "part " << i << " of the Hungarian text";
  EXPECT_TRUE(screenshot("missing-runtime-dialog.bmp"));

  // The player closes the dialog; the launcher must not be waiting for anything else.
  PostMessageW(found.dialogs[0], WM_COMMAND, IDOK, 0);
  ASSERT_EQ(
      WaitForSingleObject(process.hProcess, static_cast<DWORD>(std::chrono::milliseconds(kDeadline).count())),
      WAIT_OBJECT_0);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  EXPECT_EQ(status, 1u);

  std::ifstream in(err_file, std::ios::binary);
  std::stringstream written;
  written << in.rdbuf();
  in.close();
  fs::remove(err_file);
  EXPECT_EQ(written.str(), "error while running Valdren Launcher: the WebView2 runtime could not be found\n");
}

}  // namespace
