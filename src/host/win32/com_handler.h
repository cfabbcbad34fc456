#pragma once
// A COM object implementing one WebView2 handler interface by forwarding Invoke to a C++ callable,
// reference-counted the COM way, so handlers are lambdas at the call site.
#include <wrl/client.h>

#include <functional>
#include <new>
#include <utility>

#include "webview2_abi.h"

namespace valdren::win32 {

using Microsoft::WRL::ComPtr;

namespace detail {

template <class Member>
struct InvokeSignature;
template <class Interface, class... Args>
struct InvokeSignature<HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> {
  using type = HRESULT(Args...);
};

template <class Interface, class Signature>
class Handler;

template <class Interface, class... Args>
class Handler<Interface, HRESULT(Args...)> final : public Interface {
 public:
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, wv2::kIid<Interface>)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&count_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG left = InterlockedDecrement(&count_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    // Nothing may unwind into the runtime's frames.
    try {
      return fn_(args...);
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  ~Handler() = default;
  std::function<HRESULT(Args...)> fn_;
  LONG count_ = 1;
};

}  // namespace detail

// A new handler for `Interface` whose Invoke calls `fn`; the returned pointer holds the only reference.
template <class Interface, class Fn>
ComPtr<Interface> make_handler(Fn&& fn) {
  using Signature = typename detail::InvokeSignature<decltype(&Interface::Invoke)>::type;
  auto* created = new (std::nothrow) detail::Handler<Interface, Signature>(std::forward<Fn>(fn));
  if (created == nullptr) return nullptr;
  // Not Attach: mingw-w64's ComPtr::Attach adds a reference where Microsoft's does not.
  ComPtr<Interface> handler(created);
  created->Release();
  return handler;
}

}  // namespace valdren::win32
