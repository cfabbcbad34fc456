#pragma once
// The script injected at document start into the launcher's own page: the bridge object the page's
// native.js talks to, window.alert as a native message box, and links meant for a new window opened
// in the system browser.
#include <string>
#include <string_view>

namespace valdren::shell {

// The name of the WebKit script message handler the bridge posts to.
inline constexpr const char* kMessageHandler = "valdren";

// How requests leave the page and answers come back.
enum class BridgeTransport {
  // WebKitGTK: posts to the script message handler; the native side calls
  // window.__VALDREN_IPC__.__native.* through evaluated script.
  webkit,
  // WebView2: posts strings with window.chrome.webview.postMessage; the native side posts back JSON
  // messages {"kind": "settle" | "event" | "channel", "doc", ...}, taken only when "doc" is the tag
  // this document's requests carry. Installs itself only in the top frame of the page's own `origin`,
  // since WebView2 runs document-created scripts in every frame.
  webview2,
};

std::string bridge_script(std::string_view key, BridgeTransport transport = BridgeTransport::webkit,
                          std::string_view origin = {});

}  // namespace valdren::shell
