#pragma once
// `download_client`: manifest, package download with its digest, unpack, markers, progress events.
#include <functional>
#include <string>
#include <vector>

#include "client/net_options.h"
#include "command/command.h"
#include "platform/platform.h"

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

class ZipEntry;

// Why an entry did not reach its place: the package (damaged data, or content other than the digest
// promised), or the install folder refusing the write.
struct EntryWriteFailure {
  std::string text;
  bool package_at_fault = false;
  bool stopped = false;  // `go_on` said no: nothing failed, the work is no longer wanted
};

// Unpacks `entry` as the file `name` (one component) of `folder`: written under a temporary name and put
// in place whole, so a link planted at that name is replaced, never written through. With `expected`,
// only content of that digest is put in place.
std::expected<void, EntryWriteFailure> write_entry(ZipEntry& entry, const platform::Folder& folder,
                                                   const std::filesystem::path& name, unsigned unix_permissions,
                                                   std::vector<char>& buffer,
                                                   const std::string* expected = nullptr);

// write_entry up to the commit: the file written whole under its temporary name, for the caller to put
// in place. `go_on`, when given, is asked before each read; a no ends the write as `stopped`.
std::expected<platform::NewFile, EntryWriteFailure> stage_entry(ZipEntry& entry, const platform::Folder& folder,
                                                                const std::filesystem::path& name,
                                                                unsigned unix_permissions, std::vector<char>& buffer,
                                                                const std::string* expected = nullptr,
                                                                const std::function<bool()>& go_on = {});

}  // namespace valdren::client
