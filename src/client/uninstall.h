/*
 * Declares the command that removes an installed client's listed files and markers.
 */
#pragma once
#include "command/command.h"

namespace valdren::client {

Answer uninstall_client(const Json& args, CommandContext& ctx);

}  // namespace valdren::client
