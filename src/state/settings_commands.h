#pragma once
#include "command/command.h"

namespace valdren::state {

Answer load_install_path(const Json& args, CommandContext& ctx);
Answer save_install_path(const Json& args, CommandContext& ctx);
Answer has_flag(const Json& args, CommandContext& ctx);
Answer set_flag(const Json& args, CommandContext& ctx);
Answer has_unread_news(const Json& args, CommandContext& ctx);
Answer set_last_seen_news_id(const Json& args, CommandContext& ctx);
// {"download_limit_mbps": number or null}.
Answer load_download_limit(const Json& args, CommandContext& ctx);
// {limitMbps: a number of MB/s above 0 and up to kMaxDownloadLimitMbps, or null for none}; taken up by
// the next download.
Answer save_download_limit(const Json& args, CommandContext& ctx);

}  // namespace valdren::state
