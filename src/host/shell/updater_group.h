#pragma once
// The page's commands for the self-update: check, download_and_install, download, install.
#include <memory>

#include "host/resources.h"
#include "host/shell_group.h"
#include "updater/updater.h"

namespace valdren {

// Each operation runs on a thread of its own and answers from there; what the check found and the
// verified download are kept for the page under rids.
std::unique_ptr<ShellGroup> make_updater_group(ResourceTable& resources, UpdaterConfig config);

}  // namespace valdren
