#pragma once
// Windows command lines as the C runtime's argument parser (CommandLineToArgvW) reads them back. Pure
// text, so both platforms test it.
#include <string>
#include <string_view>
#include <vector>

namespace valdren::platform {

// One argument: unchanged when it needs no quotes, else in double quotes with embedded quotes escaped
// and the backslashes before a quote (or before the closing quote) doubled.
std::string quote_windows_argument(std::string_view argument);

// The program path always in double quotes, then each argument quoted as above, joined by single spaces.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace valdren::platform
