/*
 * Turns a text line into one dispatched command and writes answers, events and channel messages as
 * JSON lines. A request passes a depth check, the parse and shape checks on "cmd" and "args"; one
 * that fails is answered at once and not dispatched. Output goes through write_line, whose mutex
 * keeps lines whole but sets no order, so a caller matches answers by id.
 */
#include "host/stdio_host.h"

#include <cstdlib>

#include "command/json_limits.h"

namespace valdren {

namespace {

// Invalid UTF-8 becomes the replacement character instead of an exception, and indent -1 keeps the
// value free of line breaks.
std::string to_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void StdioHost::write_line(const Json& line) {
  std::string text = to_text(line);
  text += '\n';
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void StdioHost::deliver_event(const std::string& name, const Json& payload) {
  write_line(Json{{"event", name}, {"payload", payload}});
}

void StdioHost::deliver_channel_message(std::uint64_t channel, const Json& message) {
  write_line(Json{{"channel", channel}, {"message", message}});
}

void StdioHost::request_exit(int code) {
  write_line(Json{{"exit", code}});
  std::lock_guard lock(mutex_);  // no other line may follow the exit
  std::fflush(out_);
  std::_Exit(code);
}

void StdioHost::handle_line(Dispatcher& dispatcher, const std::string& line) {
  // Runs on the raw text, so a tree that is too deep is not built; the id is still recovered for
  // the answer.
  if (!json_depth_within(line)) {
    Json top = shallow_members(line, {"id"});
    Json id = top.is_object() ? top.value("id", Json(nullptr)) : Json(nullptr);
    write_line(Json{{"id", id},
                    {"err", "request is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"}});
    return;
  }
  Json request;
  try {
    request = Json::parse(line);
  } catch (const Json::exception& e) {
    write_line(Json{{"id", nullptr}, {"err", std::string("request is not JSON: ") + e.what()}});
    return;
  }
  if (!request.is_object()) {
    write_line(Json{{"id", nullptr}, {"err", "request is not a JSON object"}});
    return;
  }
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) {
    write_line(Json{{"id", nullptr}, {"err", "request has no string member \"cmd\""}});
    return;
  }
  Json id = request.value("id", Json(nullptr));
  Json args = Json::object();
  if (auto a = request.find("args"); a != request.end() && !a->is_null()) {
    if (!a->is_object()) {
      write_line(Json{{"id", id}, {"err", "request member \"args\" is not a JSON object"}});
      return;
    }
    args = *a;
  }
  // The reply may run after this function has returned, so id is captured by value; the host must
  // outlive it.
  dispatcher.invoke(cmd->get<std::string>(), args, [this, id](Answer answer) {
    if (answer) {
      write_line(Json{{"id", id}, {"ok", *answer}});
    } else {
      write_line(Json{{"id", id}, {"err", answer.error()}});
    }
  });
}

}  // namespace valdren
