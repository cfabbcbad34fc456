// The Win32 backend: wide-character calls at the boundary, Windows error numbers in every failure text.
#include <windows.h>
// After windows.h:
#include <bcrypt.h>
#include <winioctl.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstring>
#include <memory>
#include <random>
#include <utility>

#include "platform/command_line.h"
#include "platform/platform.h"
#include "platform/windows/long_path.h"
#include "platform/windows/win_text.h"

namespace valdren::platform {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

namespace {

std::string system_message(unsigned long code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::unique_ptr<wchar_t, decltype(&::LocalFree)> owned(buffer, &::LocalFree);
  if (n == 0 || buffer == nullptr) return "Unknown error";
  std::wstring_view text(buffer, n);
  // The system ends its messages with a line break (and often a full stop before it).
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.remove_suffix(1);
  if (!text.empty() && text.back() == L'.') text.remove_suffix(1);
  return narrow(text);
}

}  // namespace

std::string win_error_text(unsigned long code) {
  return system_message(code) + " (os error " + std::to_string(code) + ")";
}

std::string hresult_text(long hr) {
  // An HRESULT that wraps a Win32 code is reported as that code.
  auto value = static_cast<unsigned long>(hr);
  if ((value & 0xFFFF0000UL) == 0x80070000UL) return win_error_text(value & 0xFFFFUL);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", value);
  return system_message(value) + " (os error " + hex + ")";
}

std::string os_error_text(std::error_code ec) {
  // libstdc++ reports errno-style values in the generic category; only system-category codes are
  // Windows error numbers.
  if (ec.category() == std::system_category()) return win_error_text(static_cast<unsigned long>(ec.value()));
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string os_error_text(int native_code) { return win_error_text(static_cast<unsigned long>(native_code)); }

fs::path path_from_utf8(std::string_view utf8) { return fs::path(widen(utf8)); }

std::string path_to_utf8(const fs::path& path) { return narrow(path.native()); }

std::expected<void, std::string> create_directories(const fs::path& path) {
  if (path.empty()) return {};
  std::wstring target = win32_path(path);
  if (::CreateDirectoryW(target.c_str(), nullptr)) return {};
  DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS) {
    DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return std::unexpected(win_error_text(err));
  }
  if (err != ERROR_PATH_NOT_FOUND) return std::unexpected(win_error_text(err));
  // A parent is missing: make it first. A root or drive that does not exist ends the climb with its error.
  fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return std::unexpected(win_error_text(err));
  if (auto made = valdren::platform::create_directories(parent); !made) return made;
  if (::CreateDirectoryW(target.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) return {};
  return std::unexpected(last_error_text());
}

std::expected<fs::path, std::string> user_config_root() {
  wchar_t* folder = nullptr;
  // Not verified here: settings_path creates what is missing and reports what cannot be created.
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DONT_VERIFY, nullptr, &folder);
  std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owned(folder, &::CoTaskMemFree);
  if (FAILED(hr) || folder == nullptr)
    return std::unexpected("could not resolve the roaming application data folder: " + hresult_text(hr));
  return fs::path(folder);
}

fs::path temp_root() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return fs::path(L"C:\\Windows\\Temp");
  return fs::path(std::wstring(buffer, n));
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes) {
  std::random_device rd;
  fs::path temporary;
  UniqueHandle file;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    temporary = path.parent_path() / (L"." + path.filename().native() + L"." + std::to_wstring(rd()) + L".tmp");
    file = UniqueHandle(::CreateFileW(win32_path(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file && ::GetLastError() != ERROR_FILE_EXISTS) return std::unexpected(last_error_text());
  }
  if (!file) return std::unexpected(last_error_text());
  auto fail = [&](DWORD err) -> std::expected<void, std::string> {
    file.reset();
    ::DeleteFileW(win32_path(temporary).c_str());
    return std::unexpected(win_error_text(err));
  };
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) return fail(::GetLastError());
    bytes.remove_prefix(written);
  }
  if (!::FlushFileBuffers(file.get())) return fail(::GetLastError());
  file.reset();
  if (!::MoveFileExW(win32_path(temporary).c_str(), win32_path(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = ::GetLastError();
    ::DeleteFileW(win32_path(temporary).c_str());
    return std::unexpected(win_error_text(err));
  }
  return {};
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(file.error());
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    auto n = file->read(buffer, sizeof buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  auto file = File::create(path);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write_all(bytes); !written) return written;
  return file->close();
}

namespace {

// Where the caller named a program by its path, that exact file is started (never one found through the
// search order); a bare name is looked up the way CreateProcess does.
std::expected<void, std::string> create_process(const fs::path& program, const std::vector<std::string>& args,
                                                const fs::path& working_dir) {
  std::wstring application;
  std::string shown = path_to_utf8(program);
  if (program.has_parent_path()) {
    std::error_code ec;
    fs::path absolute = fs::absolute(program, ec);
    application = win32_path(ec ? program : absolute);
  }
  std::wstring command_line = widen(windows_command_line(shown, args));
  std::wstring directory = working_dir.empty() ? std::wstring() : win32_path(working_dir);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(application.empty() ? nullptr : application.c_str(), command_line.data(), nullptr,
                        nullptr, FALSE, 0, nullptr, directory.empty() ? nullptr : directory.c_str(), &startup,
                        &process))
    return std::unexpected(last_error_text());
  UniqueHandle owned_process(process.hProcess), owned_thread(process.hThread);
  return {};
}

// The shell's "open" verb, in a COM apartment of its own as the shell asks of its callers.
std::expected<void, std::string> shell_execute(const std::wstring& file, const std::wstring& parameters) {
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  BOOL ok = ::ShellExecuteExW(&info);
  DWORD err = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!ok) return std::unexpected(win_error_text(err));
  return {};
}

}  // namespace

std::expected<void, std::string> spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                                                const fs::path& working_dir) {
  return create_process(program, args, working_dir);
}

void allow_execution(const fs::path&, unsigned) {}

std::expected<fs::path, std::string> default_install_folder() { return fs::path(L"C:\\Valdren"); }

std::expected<void, std::string> open_in_file_manager(const std::string& folder) {
  // The file manager from the Windows folder itself: a bare "explorer" would also be looked for in the
  // launcher's own and current folders first.
  wchar_t windows[MAX_PATH + 1];
  UINT n = ::GetWindowsDirectoryW(windows, MAX_PATH + 1);
  fs::path explorer = (n == 0 || n > MAX_PATH) ? fs::path(L"explorer.exe")
                                               : fs::path(std::wstring(windows, n)) / L"explorer.exe";
  return create_process(explorer, {folder}, {});
}

std::expected<void, std::string> open_with_default_handler(const std::string& url) {
  return shell_execute(widen(url), {});
}

std::expected<void, std::string> random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    NTSTATUS status = ::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(status));
      return std::unexpected(std::string("the system's random generator failed (status ") + hex + ")");
    }
    p += chunk;
    size -= chunk;
  }
  return {};
}

std::expected<fs::path, std::string> current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(last_error_text());
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work) {
  auto entry = [](void* arg) -> DWORD {
    (*static_cast<std::function<void()>*>(arg))();
    return 0;
  };
  UniqueHandle thread(::CreateThread(nullptr, stack_bytes, entry, &work, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                     nullptr));
  if (!thread) return std::unexpected(last_error_text());
  if (::WaitForSingleObject(thread.get(), INFINITE) != WAIT_OBJECT_0) return std::unexpected(last_error_text());
  return {};
}

std::expected<bool, std::string> create_private_folder(const fs::path& path) {
  // Inside the user's temporary folder the inherited access list already keeps other users out.
  if (::CreateDirectoryW(win32_path(path).c_str(), nullptr)) return true;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return false;
  return std::unexpected(last_error_text());
}

std::expected<void, std::string> shell_open(const fs::path& file, const std::vector<std::string>& parameters) {
  std::string joined;
  for (const auto& p : parameters) {
    if (!joined.empty()) joined.push_back(' ');
    joined += p;
  }
  return shell_execute(file.native(), widen(joined));
}

std::expected<File, std::string> File::open_read(const fs::path& path) {
  HANDLE h = ::CreateFileW(win32_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  return File(reinterpret_cast<std::intptr_t>(h));
}

std::expected<File, std::string> File::create(const fs::path& path) {
  HANDLE h = ::CreateFileW(win32_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  return File(reinterpret_cast<std::intptr_t>(h));
}

std::expected<File, std::string> File::open_append(const fs::path& path) {
  HANDLE h = ::CreateFileW(win32_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  File file(reinterpret_cast<std::intptr_t>(h));
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_END)) return std::unexpected(last_error_text());
  return file;
}

std::expected<File, std::string> File::create_sparse(const fs::path& path, std::uint64_t size) {
  HANDLE h = ::CreateFileW(win32_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  File file(reinterpret_cast<std::intptr_t>(h));
  // Without the sparse mark NTFS writes zeros up to every far write; FAT cannot mark it and then
  // only costs that time, so a refusal is no failure.
  DWORD returned = 0;
  (void)::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFilePointerEx(h, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(h))
    return std::unexpected(last_error_text());
  return file;
}

std::expected<void, std::string> File::write_at(std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), chunk, &n, &at))
      return std::unexpected(last_error_text());
    bytes.remove_prefix(n);
    offset += n;
  }
  return {};
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::expected<std::size_t, std::string> File::read(char* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - filled, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer + filled, chunk, &n, nullptr))
      return std::unexpected(last_error_text());
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

std::expected<void, std::string> File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), chunk, &n, nullptr))
      return std::unexpected(last_error_text());
    bytes.remove_prefix(n);
  }
  return {};
}

std::expected<void, std::string> File::close() {
  auto h = std::exchange(handle_, -1);
  if (h != -1 && !::CloseHandle(reinterpret_cast<HANDLE>(h))) return std::unexpected(last_error_text());
  return {};
}

}  // namespace valdren::platform
