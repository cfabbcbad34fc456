#pragma once
// Message boxes, file and folder pickers and the read-only window queries over the launcher's Win32
// window. Dialogs are shown from a posted UI job, never inside a web view event handler, whose
// runtime must not be re-entered by a nested message loop.
#include <windows.h>

#include <functional>

#include "host/shell/window_services.h"

namespace valdren::win32 {

class Win32WindowServices final : public shell::WindowServices {
 public:
  using Post = std::function<void(std::function<void()>)>;

  // The setup step hands over the window once it exists, and how to run a job on the UI thread.
  void attach(HWND window, Post post) {
    window_ = window;
    post_ = std::move(post);
  }
  void detach() { window_ = nullptr; }

  void show_message(shell::MessageBox box, Reply reply) override;
  void choose_path(shell::PathDialog dialog, Reply reply) override;
  Answer window_operation(std::string_view op, const Json& args) override;
  Answer webview_operation(std::string_view op, const Json& args) override;
  bool recent_user_gesture() const override;

 private:
  HWND window_ = nullptr;
  Post post_;
};

}  // namespace valdren::win32
