// The game's stand-in for the Windows suites, copied in as "Multi Theft Auto.exe": records how many
// arguments it got, each argument and its working folder, one per line, into "<its folder>.started"
// beside its folder (written whole, then renamed, so a reader never sees half a record). One file with
// nothing of the launcher's, so the Linux build can make it too, for the game's start through Wine.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <string>
#include <string_view>

namespace {

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::wstring self(MAX_PATH * 4, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::wstring folder = self.substr(0, self.find_last_of(L"\\/"));
  std::wstring record = folder + L".started";

  std::string text = std::to_string(argc - 1) + "\n";
  for (int i = 1; i < argc; ++i) text += narrow(argv[i]) + "\n";
  std::wstring cwd(MAX_PATH * 4, L'\0');
  cwd.resize(::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
  text += narrow(cwd) + "\n";

  std::wstring partial = record + L".tmp";
  HANDLE file = ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
  return ::MoveFileExW(partial.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
