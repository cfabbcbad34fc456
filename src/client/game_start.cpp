/*
 * Spawns the game detached, either directly or through the runner, with the same working folder
 * and environment.
 */
#include "client/game_start.h"

namespace valdren::client {

std::expected<void, std::string> start_game(const GameStart& how, const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            const std::filesystem::path& working_dir) {
  if (!how.runner) return platform::spawn_detached(program, args, working_dir, how.environment);
  // The program must come first: the runner takes what follows as the game's own arguments.
  std::vector<std::string> runner_args{platform::path_to_utf8(program)};
  runner_args.insert(runner_args.end(), args.begin(), args.end());
  return platform::spawn_detached(*how.runner, runner_args, working_dir, how.environment);
}

}  // namespace valdren::client
