// The Win32 backend: wide-character calls at the boundary, Windows error numbers in every failure text.
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <bcrypt.h>
#include <winioctl.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <memory>
#include <random>
#include <span>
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

namespace {

// Antivirus scanners and the search indexer open a file that was just written, or is about to be
// replaced, for a moment and without delete sharing; a rename or delete then fails with a sharing
// violation or access denied, where the same call a moment later works. Those two failures are tried
// again, after waits of 10, 20, 40 ... up to 250 ms, until about two seconds have passed: long past a
// scan of one file, short enough that a file truly held (by the running game, say) fails soon. Access
// denied on a folder or a read-only file lasts, so it counts at once, like every other failure.
constexpr ULONGLONG kRetryForMs = 2000;

bool lasting_denial(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0;
}

// Runs `attempt` (a Win32 call answering BOOL) until it succeeds, fails otherwise, or the time is up;
// GetLastError is the last attempt's. `targets` are the names whose state decides a denial.
template <typename Attempt>
BOOL retrying(Attempt attempt, std::initializer_list<const std::wstring*> targets) {
  const ULONGLONG until = ::GetTickCount64() + kRetryForMs;
  DWORD wait = 10;
  for (;;) {
    if (attempt()) return TRUE;
    DWORD err = ::GetLastError();
    bool passing = err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED;
    if (passing && err == ERROR_ACCESS_DENIED)
      for (const std::wstring* target : targets)
        if (lasting_denial(*target)) passing = false;
    ULONGLONG now = ::GetTickCount64();
    if (!passing || now >= until) {
      ::SetLastError(err);
      return FALSE;
    }
    ::Sleep(static_cast<DWORD>(std::min<ULONGLONG>(wait, until - now)));
    wait = std::min<DWORD>(wait * 2, 250);
  }
}

BOOL move_replacing(const std::wstring& from, const std::wstring& to) {
  return retrying(
      [&] { return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH); },
      {&from, &to});
}

BOOL delete_file(const std::wstring& path) {
  return retrying([&] { return ::DeleteFileW(path.c_str()); }, {&path});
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

namespace {

std::expected<fs::path, std::string> local_app_data() {
  wchar_t* folder = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, nullptr, &folder);
  std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owned(folder, &::CoTaskMemFree);
  if (FAILED(hr) || folder == nullptr)
    return std::unexpected("could not resolve the local application data folder: " + hresult_text(hr));
  return fs::path(folder);
}

}  // namespace

// Logs and the like live beside the other data on Windows: there is no separate state folder.
std::expected<fs::path, std::string> user_state_root() { return local_app_data(); }

std::expected<fs::path, std::string> user_data_root() { return local_app_data(); }

std::optional<WindowsVersion> windows_version() {
  // GetVersionExW answers what the manifest declares; ntdll's RtlGetVersion answers the real system.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto get_version =
      reinterpret_cast<RtlGetVersion>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get_version == nullptr || get_version(&info) != 0) return std::nullopt;
  return WindowsVersion{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
}

std::string os_version() {
  std::string text = "Windows";
  if (auto version = windows_version())
    text += " " + std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
            std::to_string(version->build);
  // Wine says so through an export of its own, which Windows' ntdll does not have.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  using WineGetVersion = const char*(__cdecl*)();
  auto wine_version = ntdll == nullptr ? nullptr
                                       : reinterpret_cast<WineGetVersion>(reinterpret_cast<void*>(
                                             ::GetProcAddress(ntdll, "wine_get_version")));
  if (wine_version != nullptr)
    if (const char* wine = wine_version(); wine != nullptr) text += std::string(" (Wine ") + wine + ")";
  return text;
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
  if (!move_replacing(win32_path(temporary), win32_path(path))) {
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

std::expected<std::optional<std::string>, std::string> read_file_if_present(const fs::path& path) {
  if (::GetFileAttributesW(win32_path(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return std::unexpected(win_error_text(err));
  }
  auto bytes = read_file(path);
  if (!bytes) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return std::unexpected(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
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
// The block CreateProcessW takes: this process's variables with `environment` put over them (names compare
// without letter case, as Windows' own do), each "name=value" ended by a NUL, the block by another.
std::wstring environment_block(const std::vector<EnvironmentVariable>& environment) {
  std::wstring block;
  std::unique_ptr<wchar_t, decltype(&::FreeEnvironmentStringsW)> own(::GetEnvironmentStringsW(),
                                                                       &::FreeEnvironmentStringsW);
  auto replaced = [&](std::wstring_view entry) {
    // Entries such as "=C:=C:\" keep their leading "=" as part of the name.
    std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
    for (const auto& v : environment) {
      std::wstring wide = widen(v.name);
      if (::CompareStringOrdinal(wide.data(), static_cast<int>(wide.size()), name.data(),
                                 static_cast<int>(name.size()), TRUE) == CSTR_EQUAL)
        return true;
    }
    return false;
  };
  for (const wchar_t* p = own.get(); p != nullptr && *p != L'\0'; p += std::wcslen(p) + 1) {
    std::wstring_view entry(p);
    if (!replaced(entry)) block.append(entry).push_back(L'\0');
  }
  for (const auto& v : environment) block.append(widen(v.name + "=" + v.value)).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

std::expected<void, std::string> create_process(const fs::path& program, const std::vector<std::string>& args,
                                                const fs::path& working_dir,
                                                const std::vector<EnvironmentVariable>& environment = {}) {
  std::wstring application;
  std::string shown = path_to_utf8(program);
  if (program.has_parent_path()) {
    std::error_code ec;
    fs::path absolute = fs::absolute(program, ec);
    application = win32_path(ec ? program : absolute);
  }
  std::wstring command_line = widen(windows_command_line(shown, args));
  std::wstring directory = working_dir.empty() ? std::wstring() : win32_path(working_dir);

  std::wstring block = environment.empty() ? std::wstring() : environment_block(environment);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(application.empty() ? nullptr : application.c_str(), command_line.data(), nullptr,
                        nullptr, FALSE, block.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT,
                        block.empty() ? nullptr : block.data(), directory.empty() ? nullptr : directory.c_str(),
                        &startup, &process))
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

std::expected<void, std::string> spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                                                const fs::path& working_dir,
                                                const std::vector<EnvironmentVariable>& environment) {
  return create_process(program, args, working_dir, environment);
}

bool is_executable_file(const fs::path& path) {
  DWORD attributes = ::GetFileAttributesW(win32_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<fs::path> find_program_on_path(std::string_view name) {
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) return std::nullopt;
  fs::path file = path_from_utf8(name);
  if (!file.has_extension()) file += L".exe";
  DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring search(n, L'\0');
  search.resize(::GetEnvironmentVariableW(L"PATH", search.data(), n));
  std::wstring_view rest(search);
  while (true) {
    const auto semicolon = rest.find(L';');
    fs::path folder(std::wstring(rest.substr(0, semicolon)));
    if (folder.is_absolute() && is_executable_file(folder / file)) return folder / file;
    if (semicolon == std::wstring_view::npos) return std::nullopt;
    rest.remove_prefix(semicolon + 1);
  }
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

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work,
                                                          const std::function<void()>& meanwhile) {
  auto entry = [](void* arg) -> DWORD {
    (*static_cast<std::function<void()>*>(arg))();
    return 0;
  };
  UniqueHandle thread(::CreateThread(nullptr, stack_bytes, entry, &work, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                     nullptr));
  if (!thread) return std::unexpected(last_error_text());
  if (meanwhile) meanwhile();
  if (::WaitForSingleObject(thread.get(), INFINITE) != WAIT_OBJECT_0) return std::unexpected(last_error_text());
  return {};
}

namespace {

struct Sid {
  alignas(DWORD) BYTE bytes[SECURITY_MAX_SID_SIZE] = {};
  PSID get() const { return const_cast<BYTE*>(bytes); }
};

std::expected<Sid, std::string> well_known_sid(WELL_KNOWN_SID_TYPE type) {
  Sid sid;
  DWORD size = sizeof sid.bytes;
  if (!::CreateWellKnownSid(type, nullptr, sid.get(), &size)) return std::unexpected(last_error_text());
  return sid;
}

// The token's user: the player's own account, also when the launcher runs elevated.
std::expected<Sid, std::string> current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return std::unexpected(last_error_text());
  UniqueHandle owned(token);
  alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size))
    return std::unexpected(last_error_text());
  Sid sid;
  if (!::CopySid(sizeof sid.bytes, sid.get(), reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid))
    return std::unexpected(last_error_text());
  return sid;
}

// The accounts an install folder may belong to: the user, SYSTEM and the administrators, who can
// change anything on the machine anyway.
std::expected<std::array<Sid, 3>, std::string> own_accounts() {
  auto user = current_user_sid();
  if (!user) return std::unexpected(user.error());
  auto system = well_known_sid(WinLocalSystemSid);
  if (!system) return std::unexpected(system.error());
  auto administrators = well_known_sid(WinBuiltinAdministratorsSid);
  if (!administrators) return std::unexpected(administrators.error());
  return std::array<Sid, 3>{*user, *system, *administrators};
}

// Full control for each account, passed on to everything made inside, and nothing taken from the folder
// above. Given to CreateDirectoryW, so the folder is never open to others even for a moment.
struct OwnAccessList {
  std::vector<DWORD> acl;  // DWORD elements, as an ACL must be DWORD-aligned
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
};

std::expected<std::unique_ptr<OwnAccessList>, std::string> own_access_list(std::span<const Sid> accounts) {
  DWORD size = sizeof(ACL);
  for (const Sid& sid : accounts) size += offsetof(ACCESS_ALLOWED_ACE, SidStart) + ::GetLengthSid(sid.get());
  auto out = std::make_unique<OwnAccessList>();
  out->acl.resize((size + sizeof(DWORD) - 1) / sizeof(DWORD));
  auto* acl = reinterpret_cast<ACL*>(out->acl.data());
  if (!::InitializeAcl(acl, static_cast<DWORD>(out->acl.size() * sizeof(DWORD)), ACL_REVISION))
    return std::unexpected(last_error_text());
  for (const Sid& sid : accounts)
    if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                 FILE_ALL_ACCESS, sid.get()))
      return std::unexpected(last_error_text());
  if (!::InitializeSecurityDescriptor(&out->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&out->descriptor, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&out->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return std::unexpected(last_error_text());
  out->attributes = {sizeof out->attributes, &out->descriptor, FALSE};
  return out;
}

// A folder found already there is only looked at: it is the player's choice, and changing its access
// list would not undo what another account may have put inside.
std::expected<InstallFolder, std::string> existing_install_folder(const fs::path& path,
                                                                  std::span<const Sid> own) {
  UniqueHandle h(::CreateFileW(win32_path(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return std::unexpected(last_error_text());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::unexpected(last_error_text());
  // Only links and junctions lead elsewhere; other reparse points (OneDrive's folders on demand, say)
  // are the folder itself.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
        IsReparseTagNameSurrogate(tag.ReparseTag))
      return InstallFolder::link;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return std::unexpected(win_error_text(ERROR_ALREADY_EXISTS));
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD err = ::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                nullptr, &descriptor);
  if (err != ERROR_SUCCESS) return std::unexpected(win_error_text(err));
  std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, &::LocalFree);
  for (const Sid& sid : own)
    if (owner != nullptr && ::EqualSid(owner, sid.get())) return InstallFolder::ready;
  return InstallFolder::foreign_owner;
}

}  // namespace

std::expected<bool, std::string> create_private_folder(const fs::path& path) {
  auto user = current_user_sid();
  if (!user) return std::unexpected(user.error());
  auto security = own_access_list(std::span<const Sid>(&*user, 1));
  if (!security) return std::unexpected(security.error());
  if (::CreateDirectoryW(win32_path(path).c_str(), &(*security)->attributes)) return true;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return false;
  return std::unexpected(last_error_text());
}

bool remove_private_folder(const fs::path& path) {
  auto user = current_user_sid();
  if (!user) return false;
  {
    // The name itself, never what a link or junction there leads to.
    UniqueHandle h(::CreateFileW(win32_path(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) !=
            FILE_ATTRIBUTE_DIRECTORY)
      return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                          nullptr, &descriptor) != ERROR_SUCCESS)
      return false;
    std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, &::LocalFree);
    if (owner == nullptr || !::EqualSid(owner, user->get())) return false;
  }
  WIN32_FIND_DATAW entry;
  HANDLE search = ::FindFirstFileW(win32_path(path / L"*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool emptied = true;
  do {
    std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        !::DeleteFileW(win32_path(path / entry.cFileName).c_str()))
      emptied = false;
  } while (::FindNextFileW(search, &entry));
  ::FindClose(search);
  return emptied && ::RemoveDirectoryW(win32_path(path).c_str());
}

std::expected<void, std::string> set_user_registry_text(std::string_view key, std::string_view name,
                                                        const std::optional<std::string>& value) {
  HKEY opened = nullptr;
  // Removing a value never brings back a key the uninstaller took away.
  LSTATUS status = value ? ::RegCreateKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                             nullptr, &opened, nullptr)
                         : ::RegOpenKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, KEY_SET_VALUE, &opened);
  if (!value && status == ERROR_FILE_NOT_FOUND) return {};
  if (status != ERROR_SUCCESS) return std::unexpected(win_error_text(static_cast<unsigned long>(status)));
  std::wstring value_name = widen(name);
  if (value) {
    std::wstring text = widen(*value);
    status = ::RegSetValueExW(opened, value_name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  } else {
    status = ::RegDeleteValueW(opened, value_name.c_str());
    if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
  }
  ::RegCloseKey(opened);
  if (status != ERROR_SUCCESS) return std::unexpected(win_error_text(static_cast<unsigned long>(status)));
  return {};
}

std::expected<std::uint64_t, std::string> free_space(const fs::path& path) {
  ULARGE_INTEGER available{};
  // What the caller may use, after quotas: not the volume's whole free space.
  if (!::GetDiskFreeSpaceExW(win32_path(path).c_str(), &available, nullptr, nullptr))
    return std::unexpected(last_error_text());
  return static_cast<std::uint64_t>(available.QuadPart);
}

std::expected<InstallFolder, std::string> prepare_install_folder(const fs::path& path) {
  // With a trailing separator ("C:\Games\Valdren\") the folder is still "Valdren", not its parent.
  fs::path folder = path;
  while (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  if (folder.empty()) return std::unexpected(win_error_text(ERROR_INVALID_NAME));
  auto own = own_accounts();
  if (!own) return std::unexpected(own.error());
  auto security = own_access_list(*own);
  if (!security) return std::unexpected(security.error());
  std::wstring target = win32_path(folder);
  auto make = [&]() -> DWORD {
    return ::CreateDirectoryW(target.c_str(), &(*security)->attributes) ? ERROR_SUCCESS : ::GetLastError();
  };
  DWORD err = make();
  fs::path parent = folder.parent_path();
  if (err == ERROR_PATH_NOT_FOUND && !parent.empty() && parent != folder) {
    // The folders above keep what they inherit; only the install folder gets a list of its own.
    if (auto made = valdren::platform::create_directories(parent); !made)
      return std::unexpected(made.error());
    err = make();
  }
  if (err == ERROR_SUCCESS) return InstallFolder::ready;
  if (err != ERROR_ALREADY_EXISTS) return std::unexpected(win_error_text(err));
  return existing_install_folder(folder, *own);
}

namespace {

// NT SERVICE\TrustedInstaller (S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464), which owns
// the system's own folders; CreateWellKnownSid has no name for it.
Sid trusted_installer_sid() {
  Sid sid;
  static constexpr DWORD parts[] = {80, 956008885u, 3418522649u, 1831038044u, 1853292631u, 2271478464u};
  sid.bytes[0] = 1;
  sid.bytes[1] = 6;
  sid.bytes[7] = 5;  // SECURITY_NT_AUTHORITY, big-endian in six bytes
  std::memcpy(sid.bytes + 8, parts, sizeof parts);
  return sid;
}

// The folder a handle is open on, as a plain path ("C:\Games", "\\server\share\Games").
std::expected<fs::path, std::string> final_path(HANDLE h) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
    if (n == 0) return std::unexpected(last_error_text());
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(n);
  }
  if (buffer.starts_with(L"\\\\?\\UNC\\")) return fs::path(L"\\\\" + buffer.substr(8));
  if (buffer.starts_with(L"\\\\?\\")) return fs::path(buffer.substr(4));
  return fs::path(buffer);
}

// Why another account could rename or replace what `folder` holds; nullopt when none can.
std::expected<std::optional<SharedFolder::Why>, std::string> folder_doubt(const fs::path& folder,
                                                                          std::span<const Sid> trusted) {
  UniqueHandle h(::CreateFileW(win32_path(folder).c_str(), READ_CONTROL,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::unexpected(last_error_text() + ": " + path_to_utf8(folder));
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD err = ::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &descriptor);
  if (err != ERROR_SUCCESS) return std::unexpected(win_error_text(err) + ": " + path_to_utf8(folder));
  std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, &::LocalFree);
  auto is_trusted = [&](PSID sid) {
    return std::ranges::any_of(trusted, [&](const Sid& t) { return ::EqualSid(sid, t.get()); });
  };
  if (owner == nullptr || !is_trusted(owner)) return SharedFolder::Why::foreign_owner;
  if (dacl == nullptr) return SharedFolder::Why::others_replace;  // no list: everyone may do anything
  // Rights that take away or swap an entry: deleting one, deleting the folder itself (or renaming it),
  // and rewriting who may. Creating an entry is none of them.
  constexpr DWORD replacing = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return std::unexpected(last_error_text() + ": " + path_to_utf8(folder));
    auto* header = static_cast<ACE_HEADER*>(ace);
    // Only for what is made inside: it never grants anything on this folder.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    if (is_trusted(sid)) continue;
    DWORD mask = allowed->Mask;
    ::MapGenericMask(&mask, &mapping);
    if ((mask & replacing) != 0) return SharedFolder::Why::others_replace;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<SharedFolder>, std::string> shared_folder_doubt(const fs::path& path) {
  fs::path resolved;
  {
    // Where opening the path leads, junctions and links on the way resolved: the folders that count.
    UniqueHandle h(::CreateFileW(win32_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return std::unexpected(last_error_text() + ": " + path_to_utf8(path));
    auto final = final_path(h.get());
    if (!final) return std::unexpected(final.error());
    resolved = std::move(*final);
  }
  auto own = own_accounts();
  if (!own) return std::unexpected(own.error());
  std::vector<Sid> trusted(own->begin(), own->end());
  trusted.push_back(trusted_installer_sid());
  fs::path here;
  for (const auto& part : resolved) {
    here /= part;
    // "C:" alone is the drive's working folder, not its root.
    if (!here.has_root_directory()) continue;
    auto doubt = folder_doubt(here, trusted);
    if (!doubt) return std::unexpected(doubt.error());
    if (*doubt) return SharedFolder{here, **doubt};
  }
  return std::nullopt;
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

namespace {

// CREATE_ALWAYS would write through a link planted at the name, and would empty a file the name shares
// with others (hard links) under all of its names. A link is refused; a shared file loses only this
// name, so that a new file takes it.
std::expected<void, std::string> clear_name_for_new_file(const fs::path& path) {
  std::wstring name = win32_path(path);
  UniqueHandle h(::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(win_error_text(err));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::unexpected(last_error_text());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return std::unexpected(win_error_text(ERROR_CANT_RESOLVE_FILENAME));
  // A folder is left for the creation to refuse.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || info.nNumberOfLinks <= 1) return {};
  h.reset();
  if (!delete_file(name)) return std::unexpected(last_error_text());
  return {};
}

}  // namespace

std::expected<File, std::string> File::create(const fs::path& path) {
  if (auto cleared = clear_name_for_new_file(path); !cleared) return std::unexpected(cleared.error());
  HANDLE h = ::CreateFileW(win32_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  return File(reinterpret_cast<std::intptr_t>(h));
}

std::expected<File, std::string> File::open_append(const fs::path& path) {
  // The link itself is opened, never what it leads to; a file with other names would grow under those too.
  HANDLE h = ::CreateFileW(win32_path(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  File file(reinterpret_cast<std::intptr_t>(h));
  if (::GetFileType(h) != FILE_TYPE_DISK) return std::unexpected(win_error_text(ERROR_CANT_RESOLVE_FILENAME));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_error_text());
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      info.nNumberOfLinks > 1)
    return std::unexpected(win_error_text(ERROR_CANT_RESOLVE_FILENAME));
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_END)) return std::unexpected(last_error_text());
  return file;
}

std::expected<File, std::string> File::create_sparse(const fs::path& path, std::uint64_t size) {
  if (auto cleared = clear_name_for_new_file(path); !cleared) return std::unexpected(cleared.error());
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

namespace {

bool single_component(const fs::path& name) {
  const std::wstring& s = name.native();
  return !s.empty() && s != L"." && s != L".." && s.find_first_of(L"/\\") == std::wstring::npos;
}

std::wstring temporary_name() {
  unsigned char random[8] = {};
  (void)random_bytes(random, sizeof random);
  std::wstring out(kTemporaryPrefix.begin(), kTemporaryPrefix.end());
  static const wchar_t* hex = L"0123456789abcdef";
  for (unsigned char b : random) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// The locked handle, or an empty one when another holder has the lock and `wait` is false.
std::expected<UniqueHandle, std::string> lock_file(const fs::path& path, bool wait) {
  UniqueHandle file(::CreateFileW(win32_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return std::unexpected(last_error_text());
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(file.get(), &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return std::unexpected(win_error_text(ERROR_CANT_RESOLVE_FILENAME));
  // LockFileEx locks belong to the handle, so two holders in one process exclude each other too.
  OVERLAPPED where{};
  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (!::LockFileEx(file.get(), flags, 0, 1, 0, &where)) {
    DWORD err = ::GetLastError();
    if (!wait && err == ERROR_LOCK_VIOLATION) return UniqueHandle();
    return std::unexpected(win_error_text(err));
  }
  return file;
}

}  // namespace

std::expected<FileLock, std::string> FileLock::acquire(const fs::path& path) {
  auto handle = lock_file(path, true);
  if (!handle) return std::unexpected(handle.error());
  return FileLock(reinterpret_cast<std::intptr_t>(handle->release()));
}

std::expected<std::optional<FileLock>, std::string> FileLock::try_acquire(const fs::path& path) {
  auto handle = lock_file(path, false);
  if (!handle) return std::unexpected(handle.error());
  if (!*handle) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(reinterpret_cast<std::intptr_t>(handle->release())));
}

// The folder's pins keep its path its own while the name is opened below it.
std::expected<std::optional<FileLock>, std::string> FileLock::try_acquire_in(const Folder& folder,
                                                                            const fs::path& name) {
  if (!single_component(name)) return std::unexpected(win_error_text(ERROR_INVALID_NAME));
  return try_acquire(folder.path() / name);
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the handle releases its lock.
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Every folder from the one first opened down to this one stays open without delete sharing, so none of
// them can be renamed or swapped for a link while names below are used through its path.
struct Folder::Pins {
  std::shared_ptr<Pins> parent;
  UniqueHandle handle;
};

struct NewFile::State {
  std::shared_ptr<void> pins;  // the Folder's pins, kept until the file is in place
  UniqueHandle file;
  fs::path temporary, target;
  bool placed = false;
};

NewFile::NewFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
NewFile::NewFile(NewFile&& other) noexcept = default;
NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    discard();
    state_ = std::move(other.state_);
  }
  return *this;
}
NewFile::~NewFile() { discard(); }

void NewFile::discard() {
  if (!state_) return;
  state_->file.reset();
  if (!state_->placed) ::DeleteFileW(win32_path(state_->temporary).c_str());
  state_.reset();
}

std::expected<void, std::string> NewFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(state_->file.get(), bytes.data(), chunk, &n, nullptr)) return std::unexpected(last_error_text());
    bytes.remove_prefix(n);
  }
  return {};
}

void NewFile::allow_execution(unsigned) {}

// The cache manager writes behind on its own; FlushFileBuffers in commit is what waits for it.
void NewFile::start_flush() {}

std::expected<void, std::string> NewFile::commit() {
  State& st = *state_;
  if (!::FlushFileBuffers(st.file.get())) return std::unexpected(last_error_text());
  st.file.reset();
  // MoveFileEx replaces a link at the target itself rather than writing through it.
  if (!move_replacing(win32_path(st.temporary), win32_path(st.target))) return std::unexpected(last_error_text());
  st.placed = true;
  discard();
  return {};
}

Folder::Folder(fs::path path, std::intptr_t handle, std::shared_ptr<Pins> pins)
    : path_(std::move(path)), handle_(handle), pins_(std::move(pins)) {}
Folder::Folder(Folder&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)), pins_(std::move(other.pins_)) {}
Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
    pins_ = std::move(other.pins_);
  }
  return *this;
}
Folder::~Folder() = default;  // the pins own the handles

namespace {

// `not_folder` is the error for something other than a folder at `path`.
std::expected<UniqueHandle, std::string> open_folder_handle(const fs::path& path, bool follow,
                                                            DWORD not_folder = ERROR_DIRECTORY) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  UniqueHandle h(::CreateFileW(win32_path(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h) return std::unexpected(last_error_text());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::unexpected(last_error_text());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return std::unexpected(win_error_text(ERROR_CANT_RESOLVE_FILENAME));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return std::unexpected(win_error_text(not_folder));
  return h;
}

}  // namespace

std::expected<Folder, std::string> Folder::open(const fs::path& path) {
  fs::path where = path.empty() ? fs::path(L".") : path;
  auto h = open_folder_handle(where, true);
  if (!h) return std::unexpected(h.error());
  // The folders above are held too, without delete sharing, so that none of them can be renamed or
  // replaced while names below are used by their path (whether NTFS refuses to rename a folder with open
  // handles below it is not promised). Best effort: a folder another program holds open for deleting
  // stays unheld; verification checks who may rename entries there.
  std::shared_ptr<Pins> above;
  if (auto final = final_path(h->get())) {
    std::vector<fs::path> chain;
    fs::path up;
    for (const auto& part : *final) {
      up /= part;
      if (up.has_root_directory()) chain.push_back(up);
    }
    if (!chain.empty()) chain.pop_back();  // the folder itself, held below
    for (const auto& folder : chain) {
      UniqueHandle pin(::CreateFileW(win32_path(folder).c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (!pin) continue;
      auto held = std::make_shared<Pins>();
      held->parent = std::move(above);
      held->handle = std::move(pin);
      above = std::move(held);
    }
  }
  auto pins = std::make_shared<Pins>();
  pins->parent = std::move(above);
  pins->handle = std::move(*h);
  return Folder(where, -1, std::move(pins));
}

std::expected<Folder, std::string> Folder::child(const fs::path& name, bool create) const {
  if (!single_component(name)) return std::unexpected(win_error_text(ERROR_INVALID_NAME));
  fs::path full = path_ / name;
  if (create && !::CreateDirectoryW(win32_path(full).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return std::unexpected(last_error_text());
  // A file where the folder should be answers as CreateDirectoryW does for it.
  auto h = open_folder_handle(full, false, create ? ERROR_ALREADY_EXISTS : ERROR_DIRECTORY);
  if (!h) return std::unexpected(h.error());
  auto pins = std::make_shared<Pins>();
  pins->parent = pins_;
  pins->handle = std::move(*h);
  return Folder(std::move(full), -1, std::move(pins));
}

std::expected<Folder, std::string> Folder::duplicate() const { return Folder(path_, -1, pins_); }

std::expected<Folder, std::string> Folder::descend(const fs::path& relative, bool create) const {
  auto here = duplicate();
  for (const auto& part : relative) {
    if (!here) break;
    if (part.empty() || part == ".") continue;
    here = here->child(part, create);
  }
  return here;
}

std::expected<NewFile, std::string> Folder::create_file(const fs::path& name) const {
  if (!single_component(name)) return std::unexpected(win_error_text(ERROR_INVALID_NAME));
  auto state = std::make_unique<NewFile::State>();
  state->pins = pins_;
  state->target = path_ / name;
  for (int attempt = 0; attempt < 16 && !state->file; ++attempt) {
    state->temporary = path_ / temporary_name();
    state->file = UniqueHandle(::CreateFileW(win32_path(state->temporary).c_str(), GENERIC_WRITE, 0, nullptr,
                                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!state->file && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!state->file) {
    state->placed = true;  // nothing of ours to delete
    return std::unexpected(last_error_text());
  }
  return NewFile(std::move(state));
}

std::expected<void, std::string> Folder::remove_file(const fs::path& name) const {
  if (!single_component(name)) return std::unexpected(win_error_text(ERROR_INVALID_NAME));
  // DeleteFileW removes a link itself and refuses a folder.
  if (!delete_file(win32_path(path_ / name))) return std::unexpected(last_error_text());
  return {};
}

std::expected<Folder::Listing, std::string> Folder::list() const {
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(win32_path(path_ / L"*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  Listing out;
  DWORD err = ERROR_SUCCESS;
  while (err == ERROR_SUCCESS) {
    std::wstring_view name = found.cFileName;
    const DWORD attributes = found.dwFileAttributes;
    if (name != L"." && name != L".." && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
      ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? out.folders : out.files).emplace_back(name);
    if (!::FindNextFileW(search, &found)) err = ::GetLastError();
  }
  ::FindClose(search);
  if (err != ERROR_NO_MORE_FILES) return std::unexpected(win_error_text(err));
  return out;
}

namespace {

// Removes one name found in a folder listing; a reparse point (a link or junction) goes as itself and is
// never entered. `first_error` keeps the first failure.
void remove_entry(const fs::path& path, DWORD attributes, std::string& first_error);

void empty_folder(const fs::path& folder, std::string& first_error) {
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(win32_path(folder / L"*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    if (first_error.empty()) first_error = last_error_text() + ": " + path_to_utf8(folder);
    return;
  }
  std::vector<std::pair<std::wstring, DWORD>> names;
  do {
    std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.emplace_back(name, found.dwFileAttributes);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  for (const auto& [name, attributes] : names) remove_entry(folder / name, attributes, first_error);
}

void remove_entry(const fs::path& path, DWORD attributes, std::string& first_error) {
  const std::wstring wide = win32_path(path);
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
    ::SetFileAttributesW(wide.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) empty_folder(path, first_error);
  // RemoveDirectoryW on a junction or folder link removes the link, never what it names.
  const BOOL removed = folder ? ::RemoveDirectoryW(wide.c_str()) : ::DeleteFileW(wide.c_str());
  if (!removed && ::GetLastError() != ERROR_FILE_NOT_FOUND && first_error.empty())
    first_error = last_error_text() + ": " + path_to_utf8(path);
}

}  // namespace

std::expected<void, std::string> remove_tree(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(win32_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(win_error_text(err));
  }
  std::string first_error;
  remove_entry(path, attributes, first_error);
  if (!first_error.empty()) return std::unexpected(first_error);
  return {};
}

// Names in a Folder are resolved as the path below it: the pins hold each folder from the one opened
// down to this one without delete sharing, so none of them can be renamed or replaced meanwhile (the
// folders above the one opened are kept by shared_folder_doubt's check, not by a pin), and a link or
// junction at the name itself is refused or removed as itself.
std::expected<Folder::EntryStatus, std::string> Folder::status(const fs::path& name) const {
  if (!single_component(name)) return std::unexpected(win_error_text(ERROR_INVALID_NAME));
  EntryStatus out;
  const fs::path full = path_ / name;
  UniqueHandle h(::CreateFileW(win32_path(full).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return out;
    return std::unexpected(win_error_text(err));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::unexpected(last_error_text());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    out.kind = EntryStatus::Kind::link;
  else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    out.kind = EntryStatus::Kind::folder;
  else
    out.kind = ::GetFileType(h.get()) == FILE_TYPE_DISK ? EntryStatus::Kind::file : EntryStatus::Kind::other;
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.links = info.nNumberOfLinks;
  // In the ticks the library's own last_write_time gives, as the journals written before kept them.
  std::error_code ec;
  if (out.kind == EntryStatus::Kind::file) out.modified = fs::last_write_time(full, ec);
  return out;
}

std::expected<void, std::string> Folder::remove_folder(const fs::path& name) const {
  if (!single_component(name)) return std::unexpected(win_error_text(ERROR_INVALID_NAME));
  // RemoveDirectoryW takes a junction or folder link away itself, never what it names.
  if (!::RemoveDirectoryW(win32_path(path_ / name).c_str())) return std::unexpected(last_error_text());
  return {};
}

std::expected<void, std::string> Folder::remove_tree(const fs::path& name) const {
  if (!single_component(name)) return std::unexpected(win_error_text(ERROR_INVALID_NAME));
  return platform::remove_tree(path_ / name);
}

// Names created and renamed here are in the file system's journal; MOVEFILE_WRITE_THROUGH has already
// waited for each rename.
std::expected<void, std::string> Folder::sync() const { return {}; }

std::expected<FileIdentity, std::string> Folder::identity() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(pins_->handle.get(), &info)) return std::unexpected(last_error_text());
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// A folder's handle flushes only when opened for writing, which a folder allows with backup semantics.
std::expected<void, std::string> Folder::flush() const {
  UniqueHandle h(::CreateFileW(win32_path(path_).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return std::unexpected(last_error_text());
  if (!::FlushFileBuffers(h.get())) return std::unexpected(last_error_text());
  return {};
}

std::expected<File, File::OpenFailure> File::open_regular(const fs::path& path) {
  UniqueHandle h(::CreateFileW(win32_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT,
                               nullptr));
  if (!h) return std::unexpected(OpenFailure{last_error_text(), false});
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::unexpected(OpenFailure{last_error_text(), false});
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || ::GetFileType(h.get()) != FILE_TYPE_DISK)
    return std::unexpected(OpenFailure{win_error_text(ERROR_CANT_RESOLVE_FILENAME), true});
  return File(reinterpret_cast<std::intptr_t>(h.release()));
}


std::expected<File, File::OpenFailure> File::open_regular_in(const Folder& folder, const fs::path& name) {
  if (!single_component(name)) return std::unexpected(OpenFailure{win_error_text(ERROR_INVALID_NAME), false});
  return open_regular(folder.path() / name);
}

std::expected<File, std::string> File::open_read_in(const Folder& folder, const fs::path& name) {
  auto file = open_regular_in(folder, name);
  if (!file) return std::unexpected(file.error().text);
  return std::move(*file);
}

std::expected<File, std::string> File::open_held_in(const Folder& folder, const fs::path& name) {
  if (!single_component(name)) return std::unexpected(win_error_text(ERROR_INVALID_NAME));
  // Read sharing alone: the program's own start (which opens it to execute) still may, a writer or a
  // rename may not.
  UniqueHandle h(::CreateFileW(win32_path(folder.path() / name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return std::unexpected(last_error_text());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::unexpected(last_error_text());
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return std::unexpected(win_error_text(ERROR_CANT_RESOLVE_FILENAME));
  return File(reinterpret_cast<std::intptr_t>(h.release()));
}

std::expected<File, std::string> File::create_in(const Folder& folder, const fs::path& name) {
  if (!single_component(name)) return std::unexpected(win_error_text(ERROR_INVALID_NAME));
  return create(folder.path() / name);
}

std::expected<File, std::string> File::open_append_in(const Folder& folder, const fs::path& name) {
  if (!single_component(name)) return std::unexpected(win_error_text(ERROR_INVALID_NAME));
  return open_append(folder.path() / name);
}

std::expected<File, std::string> File::create_sparse_in(const Folder& folder, const fs::path& name,
                                                        std::uint64_t size) {
  if (!single_component(name)) return std::unexpected(win_error_text(ERROR_INVALID_NAME));
  return create_sparse(folder.path() / name, size);
}

// The file's identity and size; `modified` and `executable` are not told here.
std::expected<File::Status, std::string> File::status() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), &info)) return std::unexpected(last_error_text());
  Status out;
  out.identity = {info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return out;
}

std::expected<std::uint64_t, std::string> File::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) return std::unexpected(last_error_text());
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::expected<std::size_t, std::string> File::read_at(std::uint64_t offset, char* buffer, std::size_t size) const {
  std::size_t filled = 0;
  while (filled < size) {
    const std::uint64_t at = offset + filled;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - filled, 1u << 30)), n = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer + filled, chunk, &n, &where)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return std::unexpected(last_error_text());
    }
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

}  // namespace valdren::platform
