#pragma once
// `verify_install_checksums`: hash the listed files against the checksum list, then start the game
// and end the launcher shortly after.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/net_options.h"
#include "command/command.h"

namespace valdren::client {

inline constexpr std::string_view kGameProgram = "Multi Theft Auto.exe";

struct VerifyOptions {
  NetOptions net;
  std::chrono::milliseconds exit_delay{std::chrono::seconds(3)};
  // Files hashed at once; the events and lists keep the list's order whatever this is. 0: one per core,
  // at most two.
  unsigned workers = 0;
};

// One line of the checksum list: a file's path inside the install folder and its expected digest.
struct ChecksumEntry {
  std::string name, expected;
};

// The checksum list: one object of name -> digest text, nested no deeper than the JSON depth limit;
// the entries in byte order of the names, a later duplicate winning. Nullopt for anything else.
std::optional<std::vector<ChecksumEntry>> decode_checksum_list(std::string_view body);

// Answers argument errors; once the arguments are accepted it always answers a result object.
Answer verify_install_checksums(const Json& args, CommandContext& ctx);
Answer verify_install_checksums_with(const Json& args, CommandContext& ctx, const VerifyOptions& options);

// The game's connect address: "mtasa://" + the game server host + ":22003".
std::string connect_address();

}  // namespace valdren::client
