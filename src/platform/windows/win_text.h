#pragma once
// The Windows backend's boundary helpers: UTF-16 only at the OS call, UTF-8 everywhere else, and the
// one form every Win32 failure takes.
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace valdren::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// "<system message> (os error N)" for a Win32 error code (GetLastError, WSAGetLastError).
std::string win_error_text(unsigned long code);
inline std::string last_error_text() { return win_error_text(::GetLastError()); }

// "<system message> (os error 0x........)" for an HRESULT that carries no Win32 code.
std::string hresult_text(long hr);

// One owner per kind of handle, so no early return leaks one.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (h_ != nullptr) ::CloseHandle(std::exchange(h_, nullptr));
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace valdren::platform
