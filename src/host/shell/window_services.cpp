#include "host/shell/window_services.h"

#include "command/args.h"
#include "valdren/build_config.h"

namespace valdren::shell {

namespace {

std::string no_window_error(std::string_view group, std::string_view op) {
  return "Command plugin:" + std::string(group) + "|" + std::string(op) +
         " needs a window, and there is none";
}

std::expected<MessageKind, std::string> message_kind(const Args& args) {
  auto kind = args.optional_string("kind");
  if (!kind) return std::unexpected(kind.error());
  if (!*kind) return MessageKind::info;
  const std::string& k = **kind;
  if (k == "info" || k == "Info") return MessageKind::info;
  if (k == "warning" || k == "Warning") return MessageKind::warning;
  if (k == "error" || k == "Error") return MessageKind::error;
  return std::unexpected(argument_error(
      "message", "kind", "unknown variant `" + k + "`, expected one of `info`, `warning`, `error`"));
}

std::expected<std::vector<MessageButton>, std::string> message_buttons(const Args& args,
                                                                       const std::optional<std::string>& ok) {
  auto fail = [](std::string_view why) { return std::unexpected(argument_error("message", "buttons", why)); };
  auto strings = [](const Json& v, std::size_t n) -> std::optional<std::vector<std::string>> {
    if (n == 1 && v.is_string()) return std::vector<std::string>{v.get<std::string>()};
    if (!v.is_array() || v.size() != n) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& s : v) {
      if (!s.is_string()) return std::nullopt;
      out.push_back(s.get<std::string>());
    }
    return out;
  };
  auto custom = [](const std::vector<std::string>& labels) {
    std::vector<MessageButton> out;
    for (const auto& l : labels) out.push_back(MessageButton{l, l});
    return out;
  };

  auto buttons = args.optional_any("buttons");
  if (!buttons || *buttons == "Ok") return std::vector<MessageButton>{{"Ok", ok}};
  if (*buttons == "OkCancel") return std::vector<MessageButton>{{"Ok", ok}, {"Cancel", std::nullopt}};
  if (*buttons == "YesNo") return std::vector<MessageButton>{{"Yes", std::nullopt}, {"No", std::nullopt}};
  if (*buttons == "YesNoCancel")
    return std::vector<MessageButton>{{"Yes", std::nullopt}, {"No", std::nullopt}, {"Cancel", std::nullopt}};
  if (buttons->is_object() && buttons->size() == 1) {
    auto only = buttons->begin();
    const std::string& variant = only.key();
    const Json& value = only.value();
    std::size_t n = variant == "OkCustom"            ? 1
                    : variant == "OkCancelCustom"    ? 2
                    : variant == "YesNoCancelCustom" ? 3
                                                     : 0;
    if (n != 0) {
      if (auto labels = strings(value, n)) return custom(*labels);
      return fail("`" + variant + "` needs " + std::to_string(n) + " button label" + (n > 1 ? "s" : ""));
    }
  }
  return fail(
      "expected one of `Ok`, `OkCancel`, `YesNo`, `YesNoCancel`, `OkCustom`, `OkCancelCustom`, "
      "`YesNoCancelCustom`");
}

// Window operations take an optional "label"; this launcher has only the main window.
std::optional<std::string> wrong_window(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto label = args.find("label");
  if (label == args.end() || label->is_null()) return std::nullopt;
  if (label->is_string() && label->get_ref<const std::string&>() == kMainWindowLabel) return std::nullopt;
  return "window not found: " + label->dump();
}

class DialogGroup final : public ShellGroup {
 public:
  explicit DialogGroup(WindowServices* window) : window_(window) {}

  void invoke(std::string_view op, const Json& args, CommandContext&, Reply reply) override {
    if (op == "message") {
      auto box = parse_message_box(args);
      if (!box) return reply(std::unexpected(box.error()));
      if (window_ == nullptr) return reply(std::unexpected(no_window_error("dialog", op)));
      window_->show_message(std::move(*box), std::move(reply));
    } else if (op == "open" || op == "save") {
      auto dialog = parse_path_dialog(op, args);
      if (!dialog) return reply(std::unexpected(dialog.error()));
      if (window_ == nullptr) return reply(std::unexpected(no_window_error("dialog", op)));
      window_->choose_path(std::move(*dialog), std::move(reply));
    } else {
      reply(std::unexpected(unknown_command_error("plugin:dialog|" + std::string(op))));
    }
  }

 private:
  WindowServices* window_;
};

class WindowGroup final : public ShellGroup {
 public:
  WindowGroup(WindowServices* window, bool webview) : window_(window), webview_(webview) {}

  void invoke(std::string_view op, const Json& args, CommandContext&, Reply reply) override {
    std::string_view group = webview_ ? "webview" : "window";
    if (window_ == nullptr) return reply(std::unexpected(no_window_error(group, op)));
    if (auto wrong = wrong_window(args)) return reply(std::unexpected(*wrong));
    reply(webview_ ? window_->webview_operation(op, args) : window_->window_operation(op, args));
  }

 private:
  WindowServices* window_;
  bool webview_;
};

}  // namespace

std::expected<MessageBox, std::string> parse_message_box(const Json& json) {
  Args args("message", json);
  MessageBox box;
  auto message = args.required_string("message");
  if (!message) return std::unexpected(message.error());
  box.message = std::move(*message);
  auto title = args.optional_string("title");
  if (!title) return std::unexpected(title.error());
  box.title = title->value_or(std::string(config::product_name));
  auto kind = message_kind(args);
  if (!kind) return std::unexpected(kind.error());
  box.kind = *kind;
  auto ok = args.optional_string("okButtonLabel");
  if (!ok) return std::unexpected(ok.error());
  auto buttons = message_buttons(args, *ok);
  if (!buttons) return std::unexpected(buttons.error());
  box.buttons = std::move(*buttons);
  return box;
}

std::expected<PathDialog, std::string> parse_path_dialog(std::string_view op, const Json& json) {
  PathDialog dialog;
  dialog.save = op == "save";
  auto options = Args(op, json).optional_any("options");
  if (!options) return dialog;
  if (!options->is_object())
    return std::unexpected(argument_error(op, "options", "invalid type: expected a map of dialog options"));
  Args args(op, *options);
  auto directory = args.optional_bool("directory");
  if (!directory) return std::unexpected(directory.error());
  auto multiple = args.optional_bool("multiple");
  if (!multiple) return std::unexpected(multiple.error());
  auto title = args.optional_string("title");
  if (!title) return std::unexpected(title.error());
  auto default_path = args.optional_string("defaultPath");
  if (!default_path) return std::unexpected(default_path.error());
  dialog.directory = !dialog.save && directory->value_or(false);
  dialog.multiple = !dialog.save && multiple->value_or(false);
  dialog.title = std::move(*title);
  dialog.default_path = std::move(*default_path);
  return dialog;
}

std::unique_ptr<ShellGroup> make_dialog_group(WindowServices* window) {
  return std::make_unique<DialogGroup>(window);
}

std::unique_ptr<ShellGroup> make_window_group(WindowServices* window) {
  return std::make_unique<WindowGroup>(window, false);
}

std::unique_ptr<ShellGroup> make_webview_group(WindowServices* window) {
  return std::make_unique<WindowGroup>(window, true);
}

}  // namespace valdren::shell
