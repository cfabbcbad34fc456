#pragma once
// How the game's program is started on this system: directly on Windows; elsewhere through Wine, as the
// client is a Windows program. CMake builds one of game_start_direct.cpp and game_start_wine.cpp.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "state/settings.h"

namespace valdren::client {

struct GameStart {
  // The program that runs the game's program (Wine), given the game's program as its first argument;
  // none: the game's program is started itself.
  std::optional<std::filesystem::path> runner;
  std::vector<platform::EnvironmentVariable> environment;
};

// Decided from the settings before the files are checked, so a player who cannot start the game learns
// it without waiting through a verification first.
std::expected<GameStart, std::string> prepare_game_start(const state::Settings& settings);

// Starts `program` with `args` in `working_dir` as `how` says; the system's text when it did not start.
std::expected<void, std::string> start_game(const GameStart& how, const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            const std::filesystem::path& working_dir);

}  // namespace valdren::client
