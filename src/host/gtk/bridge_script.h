#pragma once
// The script injected at document start into the launcher's own page: the bridge object the page's
// native.js talks to, window.alert as a native message box, and links meant for a new window opened
// in the system browser.
#include <string>
#include <string_view>

namespace valdren::gtk {

// The name of the WebKit script message handler the bridge posts to.
inline constexpr const char* kMessageHandler = "valdren";

std::string bridge_script(std::string_view key);

}  // namespace valdren::gtk
