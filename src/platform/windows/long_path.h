#pragma once
#include <filesystem>
#include <string>

#include "platform/windows_paths.h"

namespace valdren::platform {

// The wide path handed to a Win32 call, in its long form where it needs one.
inline std::wstring win32_path(const std::filesystem::path& path) {
  return extended_length_path(path.native());
}

}  // namespace valdren::platform
