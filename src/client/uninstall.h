#pragma once
#include "host/command.h"

namespace valdren::client {

Answer uninstall_client(const Json& args, CommandContext& ctx);

}  // namespace valdren::client
