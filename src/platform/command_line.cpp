#include "platform/command_line.h"

namespace valdren::platform {

std::string quote_windows_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(argument);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote would escape it.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments) {
  // A program path cannot hold a double quote on Windows, so plain quotes around it always parse back.
  std::string line = "\"" + std::string(program) + "\"";
  for (const auto& argument : arguments) {
    line.push_back(' ');
    line += quote_windows_argument(argument);
  }
  return line;
}

}  // namespace valdren::platform
