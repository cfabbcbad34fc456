#pragma once
// Finding the WebView2 runtime without Microsoft's loader library: the evergreen runtime registers
// its versioned folder with EdgeUpdate, and its engine library creates the environment itself. A
// WebView2Loader.dll beside the launcher (a developer's SDK copy) is used instead when present.
#include <windows.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "webview2_abi.h"

namespace valdren::win32 {

namespace fs = std::filesystem;

// The stable channel's EdgeUpdate client id.
inline constexpr std::wstring_view kRuntimeClientId = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

struct RuntimeVersion {
  int major = 0, minor = 0, build = 0, patch = 0;
  friend bool operator==(const RuntimeVersion&, const RuntimeVersion&) = default;
};

// The version a runtime folder carries as its last path component ("...\Application\120.0.2210.91").
std::optional<RuntimeVersion> runtime_version_of_folder(std::wstring_view folder);

// True when the runtime is new enough for the interfaces we declare.
bool runtime_supports_our_api(const RuntimeVersion& version);

// The first registered folder (in the order given: machine-wide, then per user) whose runtime is new
// enough and whose engine library is there; a missing registration is an empty optional.
std::optional<std::wstring> choose_runtime_folder(std::span<const std::optional<std::wstring>> registered);

// The engine library inside a runtime folder.
fs::path engine_library_of(const fs::path& runtime_folder);

// Where the web view keeps its profile: in the player's own local application data, never beside the
// executable, where every Windows account would share it or the runtime's processes might not write.
fs::path data_folder_in(const fs::path& local_app_data);

// How the environment gets created, once a runtime is found.
class EnvironmentFactory {
 public:
  // Starts creating the environment; `handler` is called when it is ready or has failed.
  HRESULT create(const fs::path& data_folder,
                 wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const;
  // What was found, for error texts: the loader library or the engine library's path.
  const fs::path& library() const { return library_; }

 private:
  friend std::expected<EnvironmentFactory, std::string> find_webview2_runtime(const fs::path& executable);
  fs::path library_;
  HMODULE module_ = nullptr;  // kept loaded for the life of the process
  wv2::CreateEnvironmentWithOptions loader_ = nullptr;
  wv2::CreateEnvironmentInternal engine_ = nullptr;
};

// The factory for the runtime this machine has, or why there is none (missing, too old, broken).
std::expected<EnvironmentFactory, std::string> find_webview2_runtime(const fs::path& executable);

// The data folder to pass, created and proven writable.
std::expected<fs::path, std::string> choose_data_folder();

}  // namespace valdren::win32
