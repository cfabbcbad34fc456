#pragma once
// A group of shell operations, reached as "plugin:<group>|<operation>" once the permission set allows it.
#include <string_view>

#include "command/command.h"

namespace valdren {

class ShellGroup {
 public:
  virtual ~ShellGroup() = default;
  // Answers exactly once through `reply`, now or later from another thread.
  virtual void invoke(std::string_view operation, const Json& args, CommandContext& ctx, Reply reply) = 0;
};

}  // namespace valdren
