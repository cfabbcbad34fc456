#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "switches.h"

namespace devserver {

struct Options {
  std::string host = "127.0.0.1";
  int port = 47800;                        // 0: any free port
  std::filesystem::path data_dir;          // empty: a new temporary folder
  std::filesystem::path game_record;       // empty: game-start.jsonl in the data folder
  std::filesystem::path game_program;      // empty: the shell-script stand-in
  std::filesystem::path update_installer;  // empty: a generated stand-in installer
  std::filesystem::path update_key;        // empty: update.key in the data folder
  std::string base_url;                    // empty: taken from each request's Host header
  bool print_pubkey = false;
  bool quiet = false;
  bool help = false;
  Switches switches;
};

// `args` excludes the program name.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args);

std::string usage_text();

}  // namespace devserver
