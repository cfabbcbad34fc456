/*
 * Builds the JavaScript text that gives the page its `__VALDREN_IPC__` bridge. A prelude chosen by
 * transport opens one closure and defines `post`, `DOC` and `attach`; the shared script after it
 * uses these three names and closes the closure. Inside, `invoke` parks a promise under a request
 * id and posts the request, and the native side later settles it by that id. Events and channels
 * go through the separate callback table that `transformCallback` fills. Two text slots, the run's
 * key and the page origin, are filled in last.
 */
#include "host/shell/bridge_script.h"

namespace valdren::shell {

namespace {

// window.__VALDREN_IPC__:
//   invoke(cmd, args)           -> Promise: resolves with the answer, rejects with the error text
//   transformCallback(fn, once) -> id the native side calls `fn` back with (events, channels)
//   unregisterCallback(id)
// The native side answers through __native (settle, event, channel) with evaluated script.
// Requests carry this run's key, which lives only in this closure.
constexpr std::string_view kWebKitPrelude = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.valdren;
  if (!port || window.__VALDREN_IPC__) return;
  const post = port.postMessage.bind(port);
  // The native side calls this document itself, so requests need no tag of their own.
  const DOC = undefined;
  const attach = () => {};
)JS";

// The guards return before anything is defined, so a subframe, another origin or a second
// injection leaves its window untouched. A new prelude must likewise leave the closure open and
// define `post`, `DOC` and `attach`, because the shared script is appended straight after it.
constexpr std::string_view kWebView2Prelude = R"JS((() => {
  'use strict';
  const webview = window.chrome && window.chrome.webview;
  if (!webview || window.top !== window || location.origin !== '@ORIGIN@' || window.__VALDREN_IPC__) return;
  const post = webview.postMessage.bind(webview);
  // This document's own tag: request ids restart at 1 in every document, and the native side learns
  // of a new one only when it starts, so what it sends back names the document it is meant for.
  const DOC = Array.from(crypto.getRandomValues(new Uint32Array(4)), (w) => w.toString(16).padStart(8, '0')).join('');
  const attach = (native) => {
    webview.addEventListener('message', (e) => {
      const m = e.data;
      if (!m || typeof m !== 'object' || m.doc !== DOC) return;
      if (m.kind === 'settle') native.settle(m.id, m.ok, m.value);
      else if (m.kind === 'event') native.event(m.event, m.payload, m.listeners);
      else if (m.kind === 'channel') native.channel(m.id, m.message);
    });
  };
)JS";

// Order matters in `invoke`: arguments that cannot be serialized reject before an entry exists,
// and the entry is stored before posting so that the answer finds it. `settle` deletes the entry
// first, so a second answer for the same id does nothing. A `once` callback is likewise removed
// before it runs, even if it throws. `event` catches errors per listener, so one failing handler
// does not stop the rest. For links, a plain click on `target="_blank"` with an https address goes
// to the opener, while one without a target navigates normally unless Ctrl or Shift is held.
constexpr std::string_view kScript = R"JS(  const KEY = '@KEY@';
  const stringify = JSON.stringify;
  const pending = new Map();
  const callbacks = new Map();
  let nextRequest = 1;

  // Random ids, so a callback of a page that has since reloaded can never be mistaken for a new one.
  function newCallbackId() {
    const word = new Uint32Array(1);
    do crypto.getRandomValues(word);
    while (word[0] === 0 || callbacks.has(word[0]));
    return word[0];
  }

  function transformCallback(fn, once = false) {
    const id = newCallbackId();
    callbacks.set(id, { fn, once: !!once });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextRequest++;
      let message;
      try {
        message = stringify({ key: KEY, doc: DOC, id, cmd, args });
      } catch (err) {
        reject(String(err && err.message ? err.message : err));
        return;
      }
      pending.set(id, { resolve, reject });
      post(message);
    });
  }

  function call(id, value) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(value);
  }

  const native = Object.freeze({
    settle(id, ok, value) {
      const request = pending.get(id);
      if (!request) return;
      pending.delete(id);
      if (ok) request.resolve(value);
      else request.reject(value);
    },
    event(event, payload, listeners) {
      for (const [id, handler] of listeners) {
        try {
          call(handler, { event, id, payload });
        } catch (err) {
          console.error(err);
        }
      }
    },
    channel(id, message) {
      call(id, message);
    }
  });

  attach(native);
  const ipc = { invoke, transformCallback, unregisterCallback };
  Object.defineProperty(ipc, '__native', { value: native });
  Object.defineProperty(window, '__VALDREN_IPC__', { value: Object.freeze(ipc) });

  window.alert = (message) => {
    invoke('plugin:dialog|message', { message: String(message) }).catch((err) => console.error(err));
  };

  const OPENABLE = ['http:', 'https:', 'mailto:', 'tel:'];
  const SAME_WINDOW = ['', '_self', '_top', '_parent'];
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0) return;
    const link = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!link) return;
    const target = (link.getAttribute('target') || '').toLowerCase();
    if (SAME_WINDOW.includes(target) && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try {
      url = new URL(link.getAttribute('href'), document.baseURI);
    } catch {
      return;
    }
    if (!OPENABLE.includes(url.protocol)) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch((err) => console.error(err));
  });
})();
)JS";

// Replaces the first occurrence only and leaves the script alone when the slot is absent. The
// value goes in verbatim between single quotes, so it must hold no quote, backslash or line break:
// key `ab12` yields `const KEY = 'ab12'`.
void fill(std::string& script, std::string_view slot, std::string_view value) {
  if (auto at = script.find(slot); at != std::string::npos) script.replace(at, slot.size(), value);
}

}  // namespace

std::string bridge_script(std::string_view key, BridgeTransport transport, std::string_view origin) {
  std::string script(transport == BridgeTransport::webview2 ? kWebView2Prelude : kWebKitPrelude);
  script += kScript;
  fill(script, "@KEY@", key);
  // Only the WebView2 prelude has this slot, so for WebKit the call changes nothing. A WebView2
  // caller has to pass the exact `location.origin` of the page, or the script returns without
  // installing the bridge.
  fill(script, "@ORIGIN@", origin);
  return script;
}

}  // namespace valdren::shell
