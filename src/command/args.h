#pragma once
// Argument extraction shared by every command: one key at a time, in the command's table order, with
// the error texts the page relies on.
#include <cstdint>
#include <optional>
#include <string>

#include "command/command.h"

namespace valdren {

// The error texts of the bridge itself.
std::string unknown_command_error(std::string_view name);
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);

class Args {
 public:
  Args(std::string_view command, const Json& object) : command_(command), object_(object) {}
  // Under the name the command table gives the running command.
  Args(const CommandContext& ctx, const Json& object) : Args(ctx.command(), object) {}

  // Required keys: missing or null is an error.
  std::expected<std::string, std::string> required_string(std::string_view key) const;
  std::expected<std::int64_t, std::string> required_int(std::string_view key) const;

  // Optional keys: missing or null means not given.
  std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> optional_bool(std::string_view key) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_int(std::string_view key) const;
  // Any JSON value is accepted; null counts as not given.
  std::optional<Json> optional_any(std::string_view key) const;

 private:
  const Json* find(std::string_view key) const;
  std::string error(std::string_view key, std::string_view reason) const {
    return argument_error(command_, key, reason);
  }

  std::string command_;
  const Json& object_;
};

}  // namespace valdren
