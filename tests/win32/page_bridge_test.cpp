// The Windows window's page side without the web view: requests for the https origin answered from a
// real embedded archive, and the bridge's rules for messages the page posts (origin, key, malformed
// ones), with answers and events handed back in order on the UI thread.
#include "host/win32/page_bridge.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "command/dispatcher.h"
#include "host/shell/content_policy.h"
#include "host/shell/page_assets.h"
#include "host/shell/page_rules.h"
#include "host/shell/shell.h"
#include "host/win32/page_server.h"
#include "support/temp_env.h"

namespace valdren::win32 {
namespace {

// Writes the entries into a real zip file through libzip and returns its bytes. Problems are
// reported with EXPECT because ASSERT cannot be used in a function that returns a value.
std::string make_archive(const std::map<std::string, std::string>& files) {
  test::TempDir dir;
  auto path = dir / "page.zip";
  int error = 0;
  zip_t* archive = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const auto& [name, body] : files) {
    // The final 0 leaves the bytes with the map: libzip does not free them and reads them only in
    // zip_close, so `files` must stay alive until then.
    zip_source_t* source = zip_source_buffer(archive, body.data(), body.size(), 0);
    EXPECT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  // libzip writes the archive out here, so the file can be read back only after this call.
  EXPECT_EQ(zip_close(archive), 0);
  return test::read_file(path);
}

// Each URI is answered from one small archive. A path that names an entry gets it with its own
// content type, a path that names none gets index.html with status 200, and another host gets 404.
TEST(PageServer, RequestsForOurOriginFollowThePathRule) {
  const std::string archive = make_archive({
      {"index.html", "<!doctype html>"},
      {"assets/index-B0lvpyAD.js", "console.log(1)"},
      {"assets/index-CeCZ4E5I.css", "body{}"},
      {"banner/1.webp", "RIFF"},
  });
  // The span views the bytes without owning them; `archive` is declared first and so is still
  // there when `assets` is destroyed.
  auto assets = shell::PageAssets::open(std::as_bytes(std::span(archive.data(), archive.size())));
  ASSERT_TRUE(assets) << assets.error();

  struct Case {
    const char* uri;
    int status;
    const char* headers;
    const char* body;
  };
  // `?v=3#x` plays no part in finding the script. `%2e%2e/%2e%2e/windows/win.ini` spells
  // `../../windows/win.ini`, names no entry and gets the document. The host
  // `valdren.localhost.evil.example` begins with our whole origin, so comparing prefixes alone
  // would let it in.
  const Case cases[] = {
      {"https://valdren.localhost/", 200, "Content-Type: text/html", "<!doctype html>"},
      {"https://valdren.localhost", 200, "Content-Type: text/html", "<!doctype html>"},
      {"https://valdren.localhost/assets/index-B0lvpyAD.js?v=3#x", 200, "Content-Type: text/javascript",
       "console.log(1)"},
      {"https://valdren.localhost/assets/index-CeCZ4E5I.css", 200, "Content-Type: text/css", "body{}"},
      {"https://valdren.localhost/banner/1.webp", 200, "Content-Type: image/webp", "RIFF"},
      {"https://valdren.localhost/settings", 200, "Content-Type: text/html", "<!doctype html>"},
      {"https://valdren.localhost/%2e%2e/%2e%2e/windows/win.ini", 200, "Content-Type: text/html",
       "<!doctype html>"},
      {"https://valdren.localhost.evil.example/", 404, "Content-Type: text/plain; charset=utf-8",
       "not the launcher's own origin"},
      {"https://example.com/", 404, "Content-Type: text/plain; charset=utf-8",
       "not the launcher's own origin"},
  };
  for (const auto& c : cases) {
    PageResponse r = answer_page_request(*assets, c.uri);
    EXPECT_EQ(r.status, c.status) << c.uri;
    // Every answer, the document above all, carries the page's content policy.
    EXPECT_EQ(r.headers,
              std::string(c.headers) + "\r\nContent-Security-Policy: " + shell::served_content_policy())
        << c.uri;
    EXPECT_EQ(r.body, c.body) << c.uri;
  }
}

// A bridge wired the way the window wires it, with the page's side recorded.
class Bridge : public ::testing::Test {
 protected:
  // Given both to the bridge and to the requests; the test of foreign messages changes only its
  // last digit.
  static constexpr const char* kKey = "00010a107f80abcdefff123456789abc";
  static constexpr const char* kPage = "https://valdren.localhost/";

  // The dispatcher is constructed with the bridge, so the bridge can learn of the dispatcher only
  // afterwards. This call closes the circle before a message arrives.
  void SetUp() override {
    bridge_.set_dispatcher(&dispatcher_);
    // The callbacks only record. A wake runs nothing by itself: each test plays the window's
    // message loop by calling run_jobs.
    bridge_.connect({
        .send = [this](const std::string& json) { sent_.push_back(Json::parse(json)); },
        .wake = [this] { ++wakes_; },
        .quit = [this](int code) { quits_.push_back(code); },
    });
  }

  // Leaves out the `doc` tag, so the answer carries an empty one. A test can pass another key to
  // be turned away.
  std::string request(std::uint64_t id, const std::string& cmd, Json args = Json::object(),
                      std::string key = kKey) {
    return Json({{"key", key}, {"id", id}, {"cmd", cmd}, {"args", args}}).dump();
  }
  // A request of the document tagged `doc`, as the bridge script sends it.
  std::string from(const std::string& doc, std::uint64_t id, const std::string& cmd,
                   Json args = Json::object()) {
    return Json({{"key", kKey}, {"doc", doc}, {"id", id}, {"cmd", cmd}, {"args", args}}).dump();
  }
  // The handler number comes back in each event as the second half of a listener pair, `[listener,
  // handler]`, which is how a test tells whose listener was reached.
  static Json listen(std::uint64_t handler) {
    return {{"event", "client:progress"}, {"target", {{"kind", "Any"}}}, {"handler", handler}};
  }

  // Members are built from top to bottom and destroyed in reverse. The registry and the resource
  // table come before the shell that refers to them, and the dispatcher comes last because it
  // takes both the bridge and the shell.
  shell::EventRegistry events_;
  ResourceTable resources_;
  std::unique_ptr<shell::Shell> shell_ =
      shell::make_launcher_shell({.events = events_, .resources = resources_, .window = nullptr});
  PageBridge bridge_{events_, kKey, std::string(shell::kHttpsAppOrigin)};
  Dispatcher dispatcher_{bridge_, shell_.get()};
  std::vector<Json> sent_;
  // Counts wakes and not jobs: posting to a queue whose wake is still pending adds none.
  int wakes_ = 0;
  // A list rather than a single code, so that a second quit would show.
  std::vector<int> quits_;
};

// Handling a message only queues the work and wakes the window; the answer is sent from run_jobs.
TEST_F(Bridge, OurPageGetsItsAnswerOnTheUiThread) {
  bridge_.handle_message(kPage, request(7, "plugin:app|version"));
  EXPECT_TRUE(sent_.empty()) << "answers wait for the UI thread's turn";
  EXPECT_EQ(wakes_, 1);
  bridge_.run_jobs();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], Json({{"kind", "settle"}, {"doc", ""}, {"id", 7}, {"ok", true}, {"value", "1.0.0"}}));
}

TEST_F(Bridge, ForeignMessagesRunNothingAndGetNoAnswer) {
  // Covers a wrong origin, an empty one, a key that differs in its last digit, broken JSON, and
  // JSON that is no object. Each is dropped without an answer, so the sender learns nothing from
  // it.
  const std::pair<const char*, std::string> foreign[] = {
      {"valdren://localhost/", request(1, "plugin:app|version")},
      {"https://valdren.localhost.evil/", request(1, "plugin:app|version")},
      {"https://example.com/", request(1, "plugin:app|version")},
      {"about:blank", request(1, "plugin:app|version")},
      {"", request(1, "plugin:app|version")},
      {kPage, request(1, "plugin:app|version", Json::object(), "00010a107f80abcdefff123456789abd")},
      {kPage, "{\"key\":"},
      {kPage, "[1,2,3]"},
      {kPage, "\"plugin:app|version\""},
  };
  for (const auto& [source, text] : foreign) bridge_.handle_message(source, text);
  bridge_.run_jobs();
  EXPECT_TRUE(sent_.empty());
  // Without a wake, nothing was even queued.
  EXPECT_EQ(wakes_, 0);
}

// Once origin and key are right, a bad request is answered under its id, so that the page's call
// does not wait for ever. That is the difference from a foreign message.
TEST_F(Bridge, MalformedAndUnknownRequestsAreAnsweredWithErrors) {
  bridge_.handle_message(kPage, Json({{"key", kKey}, {"id", 1}, {"cmd", 42}}).dump());
  bridge_.handle_message(kPage, request(2, "no_such_command"));
  bridge_.handle_message(kPage,
                         Json({{"key", kKey}, {"id", 3}, {"cmd", "plugin:app|version"}, {"args", 5}}).dump());
  bridge_.run_jobs();
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[0]["ok"], false);
  EXPECT_EQ(sent_[0]["value"], "invalid request: the command name is not a string");
  EXPECT_EQ(sent_[1]["value"], "Command no_such_command not found");
  EXPECT_EQ(sent_[2]["id"], 3);
  EXPECT_EQ(sent_[2]["ok"], false);
}

// Ids repeat from one document to the next, so the answer needs the tag as well as the id to find
// its caller.
TEST_F(Bridge, AnswersNameTheDocumentThatAsked) {
  bridge_.handle_message(kPage, from("5f0c", 1, "plugin:app|version"));
  bridge_.handle_message(kPage, Json({{"key", kKey}, {"doc", "5f0c"}, {"id", 2}, {"cmd", 42}}).dump());
  bridge_.run_jobs();
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0],
            Json({{"kind", "settle"}, {"doc", "5f0c"}, {"id", 1}, {"ok", true}, {"value", "1.0.0"}}));
  EXPECT_EQ(sent_[1]["doc"], "5f0c") << "a malformed request's error goes back to its document too";
  EXPECT_EQ(sent_[1]["ok"], false);
}

// The web view tells of a reload before the old document is replaced, and request ids restart at 1
// in every document: the old document's late call must never settle the new one's call 1.
TEST_F(Bridge, AReloadedPageNeverTakesItsPredecessorsAnswer) {
  // This first call makes `old` the current document.
  bridge_.handle_message(kPage, from("old", 1, "plugin:app|version"));
  bridge_.run_jobs();
  sent_.clear();
  // The reload has started; the old document still calls, then the new one calls for the first time.
  bridge_.handle_message(kPage, from("old", 2, "no_such_command"));
  // The first message with a new tag is what tells the bridge of the change. The error for `old`
  // call 2 is already queued by then and must be dropped, which leaves one answer and not two.
  bridge_.handle_message(kPage, from("new", 1, "plugin:app|version"));
  bridge_.run_jobs();
  ASSERT_EQ(sent_.size(), 1u) << "the old document is gone once the new one has called";
  EXPECT_EQ(sent_[0],
            Json({{"kind", "settle"}, {"doc", "new"}, {"id", 1}, {"ok", true}, {"value", "1.0.0"}}));
}

TEST_F(Bridge, AnOldDocumentsListenersGoWhenTheNewOneStarts) {
  bridge_.handle_message(kPage, from("old", 1, "plugin:event|listen", listen(11)));
  bridge_.run_jobs();
  bridge_.deliver_event("client:progress", {{"n", 1}});
  bridge_.run_jobs();
  // The answer to the listen call comes first and the event second.
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1]["doc"], "old");

  bridge_.handle_message(kPage, from("new", 1, "plugin:event|listen", listen(22)));
  bridge_.run_jobs();
  bridge_.deliver_event("client:progress", {{"n", 2}});
  bridge_.run_jobs();
  // Two more: the new document's listen answer at index 2 and the event at index 3.
  ASSERT_EQ(sent_.size(), 4u);
  EXPECT_EQ(sent_[3]["doc"], "new");
  EXPECT_EQ(sent_[3]["listeners"].size(), 1u) << sent_[3];
  // Handler 22 alone is left; 11 went with the old document.
  EXPECT_EQ(sent_[3]["listeners"][0][1], 22);
}

// A renderer that ended (or hung and is reloaded) takes its document with it: its pending answers
// and listeners go, and a call it still makes is refused with a text rather than run.
TEST_F(Bridge, AGoneDocumentsAnswersAreDroppedAndItsLateCallsRefused) {
  bridge_.handle_message(kPage, from("crashed", 1, "plugin:event|listen", listen(11)));
  bridge_.handle_message(kPage, from("crashed", 2, "plugin:app|version"));
  // Both calls above still have their answers queued here. If they were kept, three messages would
  // be sent below instead of one.
  bridge_.document_gone();
  bridge_.handle_message(kPage, from("crashed", 3, "plugin:event|listen", listen(12)));
  bridge_.run_jobs();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0]["doc"], "crashed");
  EXPECT_EQ(sent_[0]["id"], 3);
  EXPECT_EQ(sent_[0]["ok"], false);
  EXPECT_EQ(sent_[0]["value"],
            "the page has been reloaded since this call was made, so the call was not run");
  EXPECT_TRUE(events_.listeners("client:progress").empty()) << "neither listener is left";

  // A new tag ends the refusal: the bridge turns away the document that is gone, not the ones
  // after it.
  bridge_.handle_message(kPage, from("reloaded", 1, "plugin:app|version"));
  bridge_.run_jobs();
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1]["doc"], "reloaded");
  EXPECT_EQ(sent_[1]["ok"], true);
}

TEST_F(Bridge, EventsReachListenersInTheOrderOneThreadEmittedThem) {
  bridge_.handle_message(
      kPage, request(1, "plugin:event|listen",
                     {{"event", "client:progress"}, {"target", {{"kind", "Any"}}}, {"handler", 99}}));
  bridge_.run_jobs();
  ASSERT_EQ(sent_.size(), 1u);
  // The listener's id is taken from the answer, so the test does not depend on how ids are handed
  // out.
  auto listener = sent_[0]["value"];

  std::thread worker([this] {
    for (int i = 0; i < 50; ++i) bridge_.deliver_event("client:progress", {{"type", "progress"}, {"n", i}});
  });
  // Joining first means that all fifty events are queued before the UI thread's turn, so the
  // counts below do not depend on timing.
  worker.join();
  bridge_.deliver_event("nobody:listens", {{"type", "x"}});
  bridge_.run_jobs();
  // One listen answer and fifty events; the event without a listener sends nothing.
  ASSERT_EQ(sent_.size(), 51u);
  for (int i = 0; i < 50; ++i) {
    // Index 0 holds the listen answer, so event `i` is at `i + 1`.
    const Json& e = sent_[static_cast<std::size_t>(i) + 1];
    EXPECT_EQ(e["kind"], "event");
    EXPECT_EQ(e["event"], "client:progress");
    EXPECT_EQ(e["payload"]["n"], i);
    EXPECT_EQ(e["listeners"], Json::array({Json::array({listener, 99})}));
  }
  // The listen request caused the first wake and the first event the second; the other 49 events
  // found a wake already pending.
  EXPECT_EQ(wakes_, 2) << "one wake per batch of jobs";
}

// A job that shows a dialog runs a modal message loop, which runs the jobs posted meanwhile: they must
// not overtake the jobs queued before them, and the outer run carries on once the dialog is closed.
TEST_F(Bridge, AModalLoopInsideAJobKeepsTheJobsInOrder) {
  std::vector<std::string> ran;
  bridge_.post([&] {
    ran.push_back("dialog opens");
    bridge_.post([&] { ran.push_back("posted while the dialog is open"); });
    // The first post made wake 1, and the two jobs queued behind it added none. Once a run has
    // begun its wake is used up, so a post from inside a job must make a new one or the dialog's
    // loop would sleep on.
    EXPECT_EQ(wakes_, 2) << "a job posted during the dialog wakes its message loop";
    bridge_.run_jobs();  // what the dialog's loop does with that wake
    ran.push_back("dialog closed");
  });
  bridge_.post([&] { ran.push_back("queued before the dialog 1"); });
  bridge_.post([&] { ran.push_back("queued before the dialog 2"); });
  bridge_.run_jobs();
  // The inner run takes the two older jobs before the one posted during the dialog. Only then does
  // the first job finish, and the outer run finds nothing left.
  EXPECT_EQ(ran, (std::vector<std::string>{"dialog opens", "queued before the dialog 1",
                                           "queued before the dialog 2", "posted while the dialog is open",
                                           "dialog closed"}));
  bridge_.post([&] { ran.push_back("later"); });
  EXPECT_EQ(wakes_, 3) << "the queue is idle again, so a new job wakes the window";
}

TEST_F(Bridge, AnswersAndEventsKeepTheirOrderAcrossADialog) {
  bridge_.handle_message(
      kPage, request(1, "plugin:event|listen",
                     {{"event", "client:progress"}, {"target", {{"kind", "Any"}}}, {"handler", 5}}));
  bridge_.run_jobs();
  sent_.clear();
  // An answer whose job opens a dialog, then events a worker emitted behind it.
  bridge_.post([&] {
    // Event 3 is emitted from inside the first job while 1 and 2 are still waiting, so the inner
    // run must send those two first.
    bridge_.deliver_event("client:progress", {{"n", 3}});
    bridge_.run_jobs();
  });
  bridge_.deliver_event("client:progress", {{"n", 1}});
  bridge_.deliver_event("client:progress", {{"n", 2}});
  bridge_.run_jobs();
  ASSERT_EQ(sent_.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sent_[static_cast<std::size_t>(i)]["payload"]["n"], i + 1);
}

TEST_F(Bridge, JobsPostedByJobsWaitForTheNextTurnOfTheWindow) {
  int runs = 0;
  // The job posts a copy of itself, and each copy refers back to this variable, which must
  // therefore outlive the runs.
  std::function<void()> again = [&] {
    ++runs;
    bridge_.post(again);
  };
  bridge_.post(again);
  bridge_.run_jobs();
  // A run takes the jobs that were queued when it began. The inner run of the dialog test
  // therefore includes the job posted just before it, while a job posted during the run waits for
  // the next one.
  EXPECT_EQ(runs, 1) << "a job that keeps posting must not hold the window's message loop";
  EXPECT_EQ(wakes_, 2) << "the window is woken for the rest";
  bridge_.run_jobs();
  EXPECT_EQ(runs, 2);
}

// The first request decides: code 0 is kept, and the later 3 neither replaces it nor quits a
// second time.
TEST_F(Bridge, AnExitRequestEndsTheLoopOnceWithItsCode) {
  bridge_.request_exit(0);
  bridge_.request_exit(3);
  bridge_.run_jobs();
  EXPECT_EQ(quits_, std::vector<int>{0});
  EXPECT_EQ(bridge_.exit_code(), 0);
}

TEST_F(Bridge, NothingReachesAPageThatIsGone) {
  bridge_.handle_message(kPage, request(1, "plugin:app|version"));
  // The answer is already queued at this point, so it has to be dropped when its turn comes.
  bridge_.disconnect_page();
  bridge_.run_jobs();
  EXPECT_TRUE(sent_.empty());
}

}  // namespace
}  // namespace valdren::win32
