#pragma once
// The bridge between the page in the web view and the dispatcher, without the web view itself:
// accepts a request only from the launcher's own origin with this run's key, and hands answers,
// events and channel messages to the page as JSON messages, on the UI thread, in the order they were
// produced. The web view host plugs in how a message reaches the page and how the UI thread is woken.
//
// Every document of the page tags its requests with a random "doc" of its own, and everything sent
// back names the document it is for. The web view tells of a new document before it replaces the old
// one, and the old one may still call meanwhile, so the bridge switches documents only when one with
// a new tag first speaks: then the old one is gone, with its listeners and its pending answers.
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "command/dispatcher.h"
#include "host/shell/event_group.h"

namespace valdren::win32 {

class PageBridge final : public Host {
 public:
  struct Wiring {
    std::function<void(const std::string& json)> send;  // one message to the page (UI thread)
    std::function<void()> wake;                         // have the UI thread call run_jobs() (any thread)
    std::function<void(int code)> quit;                 // end the event loop (UI thread)
  };

  PageBridge(shell::EventRegistry& events, std::string key, std::string origin)
      : events_(events), key_(std::move(key)), origin_(std::move(origin)) {}
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  void set_dispatcher(Dispatcher* dispatcher) { dispatcher_ = dispatcher; }
  void connect(Wiring wiring);
  // The page is gone (the window closed): nothing more is sent to it.
  void disconnect_page();
  // The current document is gone (its renderer ended, or it is being reloaded): its pending answers
  // are dropped, its listeners forgotten, and a call it still makes is refused with a text.
  void document_gone();

  // A message the page posted; `source` is the address of the document that sent it. UI thread.
  void handle_message(std::string_view source, std::string_view text);

  // Runs `job` on the UI thread after every job posted before it. Any thread.
  void post(std::function<void()> job);
  // Runs the jobs posted so far, in order, also when a job's modal loop calls it again. UI thread.
  void run_jobs();

  void deliver_event(const std::string& name, const Json& payload) override;
  void deliver_channel_message(std::uint64_t channel, const Json& message) override;
  void request_exit(int code) override;
  int exit_code() const { return exit_code_; }

 private:
  Reply answer_later(std::uint64_t id, std::string doc);
  // False when `doc` is a document known to be gone; a new one becomes the current document.
  bool from_live_document(const std::string& doc);
  void send(const Json& message);

  shell::EventRegistry& events_;
  std::string key_;
  std::string origin_;
  Dispatcher* dispatcher_ = nullptr;
  Wiring wiring_;
  bool page_ = false;
  bool quitting_ = false;
  int exit_code_ = 0;
  std::string doc_;             // the current document's tag (UI thread only)
  std::set<std::string> gone_;  // tags of documents that are gone (UI thread only)

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
};

}  // namespace valdren::win32
