#pragma once
// `download_client`: manifest, package download with its digest, unpack, markers, progress events.
#include <string>

#include "client/net_options.h"
#include "host/command.h"

namespace valdren::client {

// Answers argument errors; once the arguments are accepted it always answers a result object.
Answer download_client(const Json& args, CommandContext& ctx);
Answer download_client_with(const Json& args, CommandContext& ctx, const NetOptions& options);

// What an entry name means for the unpack: skipped (NUL, absolute, drive or network prefix, climbing
// above the top), a folder (ends with a separator), or a file; `target` is inside `root`.
struct EntryTarget {
  enum class Kind { skip, folder, file } kind;
  std::filesystem::path target;
  std::filesystem::path relative;  // the same place below `root`, "" for `root` itself
};
EntryTarget entry_target(const std::filesystem::path& root, std::string_view name);

}  // namespace valdren::client
