#pragma once
// Limits on JSON that comes from outside (servers, the page): how deep it may nest and how large the
// documents read from servers may be. A document past a limit is refused before anything is built
// from it, so no later copy or serialisation ever walks a hostile depth.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "command/command.h"

namespace valdren {

// Arrays and objects inside each other; the outermost one is level 1.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Documents read whole into memory.
inline constexpr std::uint64_t kMaxManifestSize = 1024 * 1024;
inline constexpr std::uint64_t kMaxFeedSize = 1024 * 1024;
inline constexpr std::uint64_t kMaxChecksumListSize = 64 * 1024 * 1024;

// True when no array or object in `text` lies deeper than `limit` levels. Brackets inside strings do
// not count. A single pass over the bytes that builds nothing, so it is safe on any input; for text
// that is not JSON it judges the part a parser would read before failing.
bool json_depth_within(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Json::parse without exceptions: a discarded value for text that is not JSON or nests deeper than
// `limit`. `callback` is the parser's, for callers that watch the members go by.
Json parse_json_within(std::string_view text, const Json::parser_callback_t& callback = nullptr,
                       std::size_t limit = kMaxJsonDepth);

// For a message refused as too deep that must still be answered: the members of the top-level object
// whose names are in `names` and whose values are not arrays or objects, read in one pass that builds
// nothing of the nesting. A discarded value for text that is not a JSON object.
Json shallow_members(std::string_view text, std::initializer_list<std::string_view> names);

}  // namespace valdren
