#pragma once
// What a cut or stopped download left in the install folder for the next run to go on from, so that the
// page offers to continue it rather than to start one.
#include "command/command.h"

namespace valdren::host {

// `kept_download` {clientDir}: null when nothing is kept there, else {"downloaded", "total", "version"}:
// the bytes kept of the package of that size and version. Whether the run can really go on from them
// is the run's own judgement against the manifest of that moment.
Answer kept_download(const Json& args, CommandContext& ctx);

}  // namespace valdren::host
