#pragma once
#include "host/command.h"

namespace valdren::state {

Answer load_install_path(const Json& args, CommandContext& ctx);
Answer save_install_path(const Json& args, CommandContext& ctx);
Answer has_flag(const Json& args, CommandContext& ctx);
Answer set_flag(const Json& args, CommandContext& ctx);
Answer has_unread_news(const Json& args, CommandContext& ctx);
Answer set_last_seen_news_id(const Json& args, CommandContext& ctx);

}  // namespace valdren::state
