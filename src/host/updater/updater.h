#pragma once
// The launcher's self-update: the signed feed check, the download with progress through the page's
// channel, the minisign check, and the start of the installer that replaces the launcher.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/resources.h"
#include "host/shell_group.h"
#include "host/updater/installer.h"

namespace valdren {

inline constexpr std::uint64_t kMaxInstallerSize = 256 * 1024 * 1024;

struct UpdaterConfig {
  std::string endpoint;  // URL template with {{target}}, {{arch}}, {{current_version}}, {{bundle_type}}
  std::string pubkey;    // base64 of a minisign public-key file; empty: every check fails
  std::string current_version;  // the launcher's own version
  updater::InstallMode install_mode = updater::InstallMode::passive;
  std::vector<std::string> installer_args;  // none in the product
  std::vector<std::string> launcher_args;   // handed to the relaunched launcher; the launcher takes none
  std::filesystem::path temp_root;          // where the installer folder goes; empty: the user's temp folder
  std::string ca_file;  // trust anchors (PEM) in place of the system's; empty in the product
  std::string installer_kind = "nsis";  // what installed the launcher: "nsis", "msi" or "unknown"
  // The whole installer is held in memory for its signature check, so a larger one is refused.
  std::uint64_t max_installer_size = kMaxInstallerSize;
};

// The build's settings: update_endpoint, update_pubkey and version; the installer kind as the installer
// recorded it beside the executable (see installer_kind_beside).
UpdaterConfig default_updater_config();

// The kind recorded in "installer-kind.txt" in `folder` ("nsis" or "msi"), or nothing when the file is
// absent or says anything else.
std::optional<std::string> installer_kind_beside(const std::filesystem::path& folder);

// The "updater" group: check, download_and_install, download, install. Each runs on a thread of its
// own and answers from there.
std::unique_ptr<ShellGroup> make_updater_group(ResourceTable& resources, UpdaterConfig config);

}  // namespace valdren
