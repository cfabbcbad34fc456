/*
 * Finds a library that can create the web view's environment, and picks the folder for its data.
 * find_webview2_runtime prefers a loader library beside the executable; without one it reads the
 * registered runtimes, machine-wide before per-user, and loads the engine library of the first
 * that qualifies. The factory it returns carries the entry point found, and create calls it.
 * choose_data_folder works apart from this and returns a folder only after a test write has
 * succeeded.
 */
#include "webview2_runtime.h"

#include <shlobj.h>

#include <array>
#include <charconv>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/win_text.h"

namespace valdren::win32 {

namespace {

constexpr std::wstring_view kLoaderLibrary = L"WebView2Loader.dll";
constexpr const char* kProbeName = ".valdren_write_probe";

// Accepts plain digits only, without sign or space. The limit of nine digits keeps the value at
// 999999999 or less, so the sum below cannot overflow an int.
std::optional<int> parse_number(std::wstring_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + (c - L'0');
  }
  return value;
}

// The EBWebView value of the runtime's EdgeUpdate key under `root`, read in the 32-bit view where
// EdgeUpdate keeps it on 64-bit Windows.
std::optional<std::wstring> registered_folder(HKEY root) {
  std::wstring key = L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\" + std::wstring(kRuntimeClientId);
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &opened) != ERROR_SUCCESS)
    return std::nullopt;
  std::optional<std::wstring> folder;
  DWORD bytes = 0;
  // The first call only asks for the size in bytes, the second fills a buffer of that size. An
  // empty value or a failed read leaves `folder` unset, the same as no registration.
  if (RegGetValueW(opened, nullptr, L"EBWebView", RRF_RT_REG_SZ, nullptr, nullptr, &bytes) == ERROR_SUCCESS &&
      bytes >= sizeof(wchar_t)) {
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    if (RegGetValueW(opened, nullptr, L"EBWebView", RRF_RT_REG_SZ, nullptr, value.data(), &bytes) ==
        ERROR_SUCCESS) {
      // The reported size counts the terminating null, so the string is cut at the first null to
      // keep it out of the path.
      value.resize(wcsnlen(value.c_str(), value.size()));
      if (!value.empty()) folder = std::move(value);
    }
  }
  RegCloseKey(opened);
  return folder;
}

std::optional<fs::path> local_app_data() {
  PWSTR path = nullptr;
  std::optional<fs::path> found;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path))) found = fs::path(path);
  // Runs on failure as well; freeing a null pointer does nothing.
  CoTaskMemFree(path);
  return found;
}

// Creates `folder` if needed and proves a file can be written in it.
std::expected<void, std::string> writable(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(platform::os_error_text(ec));
  fs::path probe = folder / kProbeName;
  if (auto written = platform::write_file(probe, ""); !written) return std::unexpected(written.error());
  // A probe that cannot be removed does not fail the check, since the write has already given the
  // answer.
  fs::remove(probe, ec);
  return {};
}

}  // namespace

// Reads the version from the last path component and needs exactly four numbers:
// "C:\Runtime\120.0.2210.91\" gives 120, 0, 2210 and 91, while "120.0.2210" gives nothing.
std::optional<RuntimeVersion> runtime_version_of_folder(std::wstring_view folder) {
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.remove_suffix(1);
  auto slash = folder.find_last_of(L"\\/");
  std::wstring_view name = slash == std::wstring_view::npos ? folder : folder.substr(slash + 1);
  std::array<int, 4> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto dot = name.find(L'.');
    // Rejects a dot that is missing after one of the first three parts, or one that follows the
    // fourth.
    if ((i + 1 < parts.size()) == (dot == std::wstring_view::npos)) return std::nullopt;
    auto number = parse_number(name.substr(0, dot));
    if (!number) return std::nullopt;
    parts[i] = *number;
    name = dot == std::wstring_view::npos ? std::wstring_view() : name.substr(dot + 1);
  }
  return RuntimeVersion{parts[0], parts[1], parts[2], parts[3]};
}

bool runtime_supports_our_api(const RuntimeVersion& version) {
  return version.build >= wv2::kRequiredRuntimeBuild;
}

// The first entry that passes every check wins, so the order of `registered` is the order of
// preference.
std::optional<std::wstring> choose_runtime_folder(std::span<const std::optional<std::wstring>> registered) {
  for (const auto& folder : registered) {
    if (!folder) continue;
    auto version = runtime_version_of_folder(*folder);
    if (!version || !runtime_supports_our_api(*version)) continue;
    // A registration can outlive its folder (an uninstall that left the key behind); it must not hide
    // a working runtime registered after it.
    std::error_code ec;
    if (fs::is_regular_file(engine_library_of(*folder), ec)) return *folder;
  }
  return std::nullopt;
}

fs::path engine_library_of(const fs::path& runtime_folder) {
  return runtime_folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
}

fs::path data_folder_in(const fs::path& local_app_data) {
  return local_app_data / L"com.valdren.launcher" / L"EBWebView";
}

// With neither entry point set, the handler is not called and E_UNEXPECTED is the only report.
HRESULT EnvironmentFactory::create(
    const fs::path& data_folder,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const {
  if (loader_ != nullptr) return loader_(nullptr, data_folder.c_str(), nullptr, handler);
  if (engine_ != nullptr) return engine_(true, 0, data_folder.c_str(), nullptr, handler);
  return E_UNEXPECTED;
}

std::expected<EnvironmentFactory, std::string> find_webview2_runtime(const fs::path& executable) {
  EnvironmentFactory factory;
  fs::path loader = executable.parent_path() / kLoaderLibrary;
  std::error_code ec;
  // Once a loader file is present it is binding: if it cannot be loaded or lacks the export, the
  // search ends with an error and the registered runtimes are not tried.
  if (fs::is_regular_file(loader, ec)) {
    factory.library_ = loader;
    // The flag makes Windows look for the library's own dependencies in its folder instead of the
    // launcher's; it needs a full path.
    factory.module_ = LoadLibraryExW(loader.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (factory.module_ == nullptr)
      return std::unexpected(platform::narrow(loader.native()) + ": " +
                             platform::win_error_text(GetLastError()));
    factory.loader_ = reinterpret_cast<wv2::CreateEnvironmentWithOptions>(
        reinterpret_cast<void*>(GetProcAddress(factory.module_, wv2::kCreateEnvironmentWithOptions)));
    if (factory.loader_ == nullptr)
      return std::unexpected(platform::narrow(loader.native()) + ": " +
                             platform::win_error_text(GetLastError()));
    return factory;
  }

  const std::optional<std::wstring> registered[] = {registered_folder(HKEY_LOCAL_MACHINE),
                                                    registered_folder(HKEY_CURRENT_USER)};
  auto folder = choose_runtime_folder(registered);
  if (!folder) {
    // Nothing qualified, so the entries are read again for a version that is too old, which earns
    // a more exact message. An unreadable version, or a new enough one whose library is missing,
    // ends in the general message.
    for (const auto& r : registered) {
      auto version = r ? runtime_version_of_folder(*r) : std::nullopt;
      if (version && !runtime_supports_our_api(*version))
        return std::unexpected("the WebView2 runtime " + std::to_string(version->major) + "." +
                               std::to_string(version->minor) + "." + std::to_string(version->build) + "." +
                               std::to_string(version->patch) + " is too old: build " +
                               std::to_string(wv2::kRequiredRuntimeBuild) + " or later is needed");
    }
    return std::unexpected(std::string("the WebView2 runtime could not be found"));
  }
  fs::path engine = engine_library_of(*folder);
  factory.library_ = engine;
  factory.module_ = LoadLibraryExW(engine.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (factory.module_ == nullptr)
    return std::unexpected("the WebView2 runtime cannot be loaded from " + platform::narrow(engine.native()) +
                           ": " + platform::win_error_text(GetLastError()));
  factory.engine_ = reinterpret_cast<wv2::CreateEnvironmentInternal>(
      reinterpret_cast<void*>(GetProcAddress(factory.module_, wv2::kCreateEnvironmentInternal)));
  if (factory.engine_ == nullptr)
    return std::unexpected("the WebView2 runtime in " + platform::narrow(engine.native()) + " has no " +
                           wv2::kCreateEnvironmentInternal + ": " + platform::win_error_text(GetLastError()));
  return factory;
}

std::expected<fs::path, std::string> choose_data_folder() {
  auto local = local_app_data();
  if (!local) return std::unexpected(std::string("the local application data folder is unknown"));
  fs::path folder = data_folder_in(*local);
  // The folder is created here if needed, so a failure surfaces with its path before an
  // environment is asked to use it.
  if (auto usable = writable(folder); !usable)
    return std::unexpected(platform::narrow(folder.native()) + ": " + usable.error());
  return folder;
}

}  // namespace valdren::win32
