#pragma once
// The WebView2 stand-in runtime: the runtime's side of the interfaces the launcher calls, over a real
// Chromium that a relay on loopback drives. Test code, never shipped. Behaviour follows Microsoft's
// documentation; where the launcher misuses the contract the stand-in says so loudly (a "fault": logged
// to stderr, counted, and reported to the relay, whose tests fail on any) instead of carrying on.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>

#include "host/win32/webview2_abi.h"

namespace standin {

using Json = nlohmann::json;
namespace wv2 = valdren::wv2;

// Misuse of the contract by the host, or a method the stand-in does not model.
void fault(const std::string& text);
long fault_count();
// What the stand-in does, for a developer reading the log; never fails anything.
void note(const std::string& text);

// --- the UI thread ---------------------------------------------------------------------------------
// Every object belongs to the thread that created the environment; callbacks run there, from its
// message loop, one at a time.
class UiThread {
 public:
  static bool start();  // on the creating thread; false when its message window cannot be made
  static DWORD id();
  // Runs `job` from the message loop, never inside the call that posts it (any thread).
  static void post(std::function<void()> job);
  // Runs `handler` as a callback into the host: serially, and flagged when a nested message loop
  // inside it would run another callback (Microsoft: re-entrancy is not supported).
  static void callback(const char* what, const std::function<void()>& handler);
};

// --- the relay -------------------------------------------------------------------------------------
class Relay {
 public:
  // Connects to VALDREN_STANDIN_RELAY (host:port); lines from the relay are handed to `on_event` on the
  // UI thread. An empty string means the relay went away.
  static std::string connect(std::function<void(const Json&)> on_event);
  static void send(const Json& message);
  static bool connected();
};

// --- COM objects -----------------------------------------------------------------------------------
std::string narrow(const wchar_t* text);
std::wstring widen(const std::string& text);
// A string for the caller to free with CoTaskMemFree, as every WebView2 string getter returns one.
HRESULT give_string(const std::string& text, LPWSTR* out);

// Reference counting with the checks: a Release past zero, or any call on an object whose last
// reference is gone, is a fault. Objects are never freed, so such a call cannot crash the test.
class Tracked {
 public:
  explicit Tracked(const char* name) : name_(name), owner_(GetCurrentThreadId()) {}
  virtual ~Tracked() = default;
  const char* name() const { return name_; }

 protected:
  ULONG add_ref();
  ULONG release();
  // Checks thread and liveness at the start of a method; false means "refuse the call".
  bool enter(const char* method) const;

 private:
  const char* name_;
  DWORD owner_;
  std::atomic<long> count_{1};
};

bool same_iid(REFIID a, const GUID& b);

#define STANDIN_UNKNOWN(Primary, ...)                                         \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { \
    if (out == nullptr) return E_POINTER;                                     \
    *out = nullptr;                                                           \
    if (!enter("QueryInterface")) return RPC_E_WRONG_THREAD;                  \
    for (const GUID& g : {__VA_ARGS__})                                       \
      if (same_iid(iid, g)) {                                                 \
        *out = static_cast<Primary*>(this);                                   \
        add_ref();                                                            \
        return S_OK;                                                          \
      }                                                                       \
    if (same_iid(iid, IID_IUnknown)) {                                        \
      *out = static_cast<IUnknown*>(static_cast<Primary*>(this));             \
      add_ref();                                                              \
      return S_OK;                                                            \
    }                                                                         \
    return E_NOINTERFACE;                                                     \
  }                                                                           \
  ULONG STDMETHODCALLTYPE AddRef() override {                                 \
    return add_ref();                                                         \
  }                                                                           \
  ULONG STDMETHODCALLTYPE Release() override {                                \
    return release();                                                         \
  }

// A slot the stand-in does not model: the call fails loudly rather than pass by luck.
#define STANDIN_NOT_MODELLED(method, ...)                                         \
  HRESULT STDMETHODCALLTYPE method(__VA_ARGS__) override {                        \
    (void)enter(#method);                                                         \
    fault(std::string(name()) + "::" #method " is not modelled by the stand-in"); \
    return E_NOTIMPL;                                                             \
  }

// The check at the top of every modelled method.
#define STANDIN_ENTER(method)                       \
  do {                                              \
    if (!enter(#method)) return RPC_E_WRONG_THREAD; \
  } while (0)

// Event handlers registered with add_*: tokens, removal, and the serial callback.
template <class Handler>
class HandlerList {
 public:
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_POINTER;
    handler->AddRef();
    token->value = ++next_;
    entries_.push_back({token->value, handler});
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->token == token.value) {
        it->handler->Release();
        entries_.erase(it);
        return S_OK;
      }
    return S_OK;  // an unknown token is ignored, as the runtime does
  }
  // Calls every handler registered now; one removed by an earlier one in the same round is skipped.
  template <class... Args>
  void raise(const char* what, Args... args) {
    std::deque<std::int64_t> tokens;
    for (const auto& e : entries_) tokens.push_back(e.token);
    for (std::int64_t t : tokens) {
      Handler* h = find(t);
      if (h == nullptr) continue;
      h->AddRef();
      UiThread::callback(what, [&] { h->Invoke(args...); });
      h->Release();
    }
  }
  bool empty() const { return entries_.empty(); }
  void clear() {
    for (auto& e : entries_) e.handler->Release();
    entries_.clear();
  }

 private:
  struct Entry {
    std::int64_t token;
    Handler* handler;
  };
  Handler* find(std::int64_t token) {
    for (auto& e : entries_)
      if (e.token == token) return e.handler;
    return nullptr;
  }
  std::deque<Entry> entries_;
  std::int64_t next_ = 0;
};

}  // namespace standin
