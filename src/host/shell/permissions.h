#pragma once
// The fixed permission set of the launcher's window "main": which shell operations the page may call.
#include <string_view>

namespace valdren::shell {

// True when the window's permission set grants `group`|`operation`. Window-changing operations (close,
// minimise, move, resize, set title, ...) are never granted: the page cannot change its window.
bool permission_granted(std::string_view group, std::string_view operation);

}  // namespace valdren::shell
