#include "page_bridge.h"

#include "host/shell/page_rules.h"

namespace valdren::win32 {

namespace {

constexpr const char* kGoneDocument =
    "the page has been reloaded since this call was made, so the call was not run";

}  // namespace

void PageBridge::connect(Wiring wiring) {
  wiring_ = std::move(wiring);
  page_ = true;
}

void PageBridge::disconnect_page() {
  page_ = false;
}

void PageBridge::document_gone() {
  gone_.insert(doc_);
  events_.clear();
}

bool PageBridge::from_live_document(const std::string& doc) {
  if (gone_.contains(doc)) return false;
  if (doc != doc_) {
    // The new document has started, so the old one is gone, and its listeners with it.
    gone_.insert(doc_);
    doc_ = doc;
    events_.clear();
  }
  return true;
}

void PageBridge::send(const Json& message) {
  if (!page_ || !wiring_.send) return;
  // Invalid UTF-8 (a file name, say) must not make the message unsendable.
  wiring_.send(message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void PageBridge::handle_message(std::string_view source, std::string_view text) {
  auto request = shell::accept_page_request(source, text, key_, origin_);
  std::optional<std::uint64_t> id = request ? std::optional(request->id) : request.error().id;
  // Foreign messages did not come from our page: nothing runs and nobody is answered.
  if (!request && request.error().kind != shell::RefusedRequest::Kind::malformed) return;
  if (!id) return;
  std::string doc = (request ? request->doc : request.error().doc).value_or("");
  if (!from_live_document(doc)) {
    // The document that called is still there to hear it, though it is on its way out.
    post([this, doc, id = *id] {
      send({{"kind", "settle"}, {"doc", doc}, {"id", id}, {"ok", false}, {"value", kGoneDocument}});
    });
    return;
  }
  if (!request) return answer_later(*id, doc)(std::unexpected(request.error().text));
  if (dispatcher_ == nullptr) return;
  dispatcher_->invoke(request->cmd, request->args, answer_later(request->id, doc));
}

Reply PageBridge::answer_later(std::uint64_t id, std::string doc) {
  return [this, doc = std::move(doc), id](Answer answer) {
    post([this, doc, id, answer = std::move(answer)] {
      if (gone_.contains(doc)) return;
      send({{"kind", "settle"},
            {"doc", doc},
            {"id", id},
            {"ok", answer.has_value()},
            {"value", answer ? *answer : Json(answer.error())}});
    });
  };
}

void PageBridge::post(std::function<void()> job) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    wake = !scheduled_;
    scheduled_ = true;
  }
  if (wake && wiring_.wake) wiring_.wake();
}

void PageBridge::run_jobs() {
  // One job at a time from the front of the queue: a job that runs a modal loop (a dialog) lets a
  // nested call run the jobs behind it, still in order, and this call then carries on after them.
  // Only as many jobs as were waiting at the start, so a steady stream of events cannot starve the
  // window of its other messages.
  std::size_t budget;
  {
    std::lock_guard lock(mutex_);
    budget = jobs_.size();
    scheduled_ = false;  // this call answers the wake; a job posted from now on wakes again
  }
  for (; budget > 0; --budget) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    wake = !jobs_.empty() && !scheduled_;
    if (wake) scheduled_ = true;
  }
  if (wake && wiring_.wake) wiring_.wake();
}

void PageBridge::deliver_event(const std::string& name, const Json& payload) {
  post([this, name, payload] {
    // Looked up at delivery, so a listener removed meanwhile gets nothing more.
    auto listeners = events_.listeners(name);
    if (listeners.empty()) return;
    Json targets = Json::array();
    for (const auto& l : listeners) targets.push_back({l.id, l.handler});
    // Every listener registered belongs to the current document.
    send({{"kind", "event"}, {"doc", doc_}, {"event", name}, {"payload", payload}, {"listeners", targets}});
  });
}

void PageBridge::deliver_channel_message(std::uint64_t channel, const Json& message) {
  post([this, channel, message] {
    send({{"kind", "channel"}, {"doc", doc_}, {"id", channel}, {"message", message}});
  });
}

void PageBridge::request_exit(int code) {
  post([this, code] {
    if (quitting_) return;
    quitting_ = true;
    exit_code_ = code;
    if (wiring_.quit) wiring_.quit(code);
  });
}

}  // namespace valdren::win32
