/*
 * Needs no runner or extra environment, so preparing cannot fail.
 */
#include "client/game_start.h"

namespace valdren::client {

std::expected<GameStart, std::string> prepare_game_start(const state::Settings&) { return GameStart{}; }

}  // namespace valdren::client
