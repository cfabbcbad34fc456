// The shell operations behind the bridge: the permission set and its refusal texts, events and their
// listeners, the application, process, resource and opener groups, and what needs a window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "command/args.h"
#include "host/shell/bridge_script.h"
#include "host/shell/page_rules.h"
#include "host/shell/shell.h"
#include "platform/platform.h"
#include "support/temp_env.h"

namespace valdren::shell {
namespace {

using test::call;
using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Stands in for the GTK window: records what reached it and answers at once.
class FakeWindow : public WindowServices {
 public:
  // Answers with the first button's answer, so a box must have at least one button. The reply is
  // called before this returns, which lets a test read the result without an event loop.
  void show_message(MessageBox box, Reply reply) override {
    boxes.push_back(box);
    reply(Json(box.buttons.front().answer));
  }
  void choose_path(PathDialog dialog, Reply reply) override {
    dialogs.push_back(dialog);
    reply(Json("/home/player/Games"));
  }
  // Each operation gets the same size as its answer, so the answer says nothing about which one
  // ran. Tests look at the recorded group and name instead.
  Answer window_operation(std::string_view op, const Json&) override {
    operations.emplace_back("window", op);
    return Json({{"width", 1000}, {"height", 650}});
  }
  Answer webview_operation(std::string_view op, const Json&) override {
    operations.emplace_back("webview", op);
    return Json({{"width", 1000}, {"height", 650}});
  }
  bool recent_user_gesture() const override { return gesture; }
  // True by default, so tests about other rules are not stopped by the missing input; the gesture
  // test turns it off.
  bool gesture = true;
  std::vector<MessageBox> boxes;
  std::vector<PathDialog> dialogs;
  std::vector<std::pair<std::string, std::string>> operations;
};

// Wires a real shell and dispatcher to fake ends. Requests go in through the dispatcher, and their
// effects are read from the host, the event registry, the resource table and the window.
class ShellTest : public test::IsolatedHome {
 protected:
  explicit ShellTest(bool with_window = true) : with_window_(with_window) {}

  void SetUp() override {
    // The isolated home is set up first, so the shell is never built against the real user's
    // folders.
    IsolatedHome::SetUp();
    // The executable lookup goes through a lambda that reads the member on each call. A test can
    // therefore assign its own function after setup and still be heard by the shell built here.
    shell = make_launcher_shell({.events = events,
                                 .resources = resources,
                                 .window = with_window_ ? &window : nullptr,
                                 .executable = [this] { return executable(); }});
    dispatcher.set_shell(shell.get());
  }

  // Fails unless a test replaces it, so a restart by mistake cannot start a real program.
  std::function<std::expected<fs::path, std::string>()> executable = [] {
    return std::expected<fs::path, std::string>(std::unexpected("no executable in this test"));
  };
  // The order of these members matters. They are destroyed from the bottom up, so the dispatcher
  // goes before the shell it points to, and the shell before the window, resources and events it
  // was given.
  test::RecordingHost host;
  EventRegistry events;
  ResourceTable resources;
  FakeWindow window;
  std::unique_ptr<Shell> shell;
  Dispatcher dispatcher{host};

 private:
  bool with_window_;
};

// The choice is made in the constructor because the test framework runs SetUp after it, and by
// then the shell needs to know whether there is a window.
class NoWindowShellTest : public ShellTest {
 protected:
  NoWindowShellTest() : ShellTest(false) {}
};

std::string acl(const std::string& name) {
  return "Command " + name + " not allowed by ACL";
}

// Shows the order of the checks. A malformed name is an ordinary unknown command, a well-formed
// name with an unknown group is a missing plugin, and a known group with an operation outside the
// set is refused by the ACL. Only what remains reaches a group.
TEST_F(ShellTest, PermissionSetAndRefusalTexts) {
  struct Case {
    std::string name;
    Json args;
    Answer expected;
  };
  auto refused = [](std::string text) { return Answer(std::unexpected(std::move(text))); };
  // Matching is case-sensitive in both parts, with different results: "plugin:app|VERSION" has a
  // known group and is refused, while "plugin:App|version" has none and is not found. Both halves
  // must be non-empty, so "plugin:app|" counts as no shell operation.
  const Case cases[] = {
      {"plugin:app|version", Json::object(), Json("1.0.0")},
      {"plugin:app|name", Json::object(), Json("Valdren Launcher")},
      {"plugin:app|identifier", Json::object(), Json("com.valdren.launcher")},
      // window-changing operations are never granted
      {"plugin:window|close", Json::object(), refused(acl("plugin:window|close"))},
      {"plugin:window|destroy", Json::object(), refused(acl("plugin:window|destroy"))},
      {"plugin:window|minimize", Json::object(), refused(acl("plugin:window|minimize"))},
      {"plugin:window|maximize", Json::object(), refused(acl("plugin:window|maximize"))},
      {"plugin:window|set_title", {{"value", "x"}}, refused(acl("plugin:window|set_title"))},
      {"plugin:window|set_size", Json::object(), refused(acl("plugin:window|set_size"))},
      {"plugin:window|set_position", Json::object(), refused(acl("plugin:window|set_position"))},
      {"plugin:window|set_fullscreen", Json::object(), refused(acl("plugin:window|set_fullscreen"))},
      {"plugin:window|hide", Json::object(), refused(acl("plugin:window|hide"))},
      {"plugin:webview|set_webview_size", Json::object(), refused(acl("plugin:webview|set_webview_size"))},
      {"plugin:webview|create_webview_window", Json::object(),
       refused(acl("plugin:webview|create_webview_window"))},
      // operations of provided groups outside the set
      {"plugin:opener|open_path", {{"path", "/bin/sh"}}, refused(acl("plugin:opener|open_path"))},
      {"plugin:dialog|ask", Json::object(), refused(acl("plugin:dialog|ask"))},
      {"plugin:process|kill", Json::object(), refused(acl("plugin:process|kill"))},
      {"plugin:app|VERSION", Json::object(), refused(acl("plugin:app|VERSION"))},
      // groups that do not exist here
      {"plugin:fs|read_text_file", {{"path", "/etc/passwd"}}, refused("plugin fs not found")},
      {"plugin:shell|execute", Json::object(), refused("plugin shell not found")},
      {"plugin:path|resolve_directory", Json::object(), refused("plugin path not found")},
      {"plugin:App|version", Json::object(), refused("plugin App not found")},
      // names that are not shell operations at all
      {"plugin:", Json::object(), refused("Command plugin: not found")},
      {"plugin:app", Json::object(), refused("Command plugin:app not found")},
      {"plugin:|version", Json::object(), refused("Command plugin:|version not found")},
      {"plugin:app|", Json::object(), refused("Command plugin:app| not found")},
      {"plugins:app|version", Json::object(), refused("Command plugins:app|version not found")},
      // granted, served by a group
      {"plugin:window|inner_size", {{"label", "main"}}, Json({{"width", 1000}, {"height", 650}})},
      {"plugin:webview|webview_size", Json::object(), Json({{"width", 1000}, {"height", 650}})},
      {"plugin:window|is_maximized", {{"label", "settings"}}, refused("window not found: \"settings\"")},
  };
  for (const auto& c : cases) {
    // Value and error are compared together, so a refusal with the wrong wording fails just like a
    // wrong answer.
    EXPECT_EQ(call(dispatcher, c.name, c.args), c.expected) << c.name;
  }
  // Refused requests never reached the window.
  const std::vector<std::pair<std::string, std::string>> reached = {{"window", "inner_size"},
                                                                    {"webview", "webview_size"}};
  // The request for the window labelled "settings" is granted by name but stopped at its label, so
  // it is absent here as well.
  EXPECT_EQ(window.operations, reached);
  EXPECT_TRUE(host.exits().empty());
}

TEST_F(ShellTest, TheLaunchersOwnCommandsAreNeverRestricted) {
  EXPECT_EQ(call(dispatcher, "has_flag", {{"name", "accepted_tos"}}), Answer(Json(false)));
  EXPECT_EQ(call(dispatcher, "set_flag", {{"name", "accepted_tos"}}), Answer(Json(nullptr)));
  EXPECT_EQ(call(dispatcher, "has_flag", {{"name", "accepted_tos"}}), Answer(Json(true)));
  // An unknown command without the plugin prefix is reported as not found, not as refused.
  EXPECT_EQ(call(dispatcher, "check_client_updates").error(), "Command check_client_updates not found");
}

// Follows listeners from registration to a page reload. Ids come from one counter shared by all
// events, which is why the third listener gets 3 although it is the first for its event.
TEST_F(ShellTest, ListenersAreRegisteredDeliveredInOrderAndRemoved) {
  EXPECT_EQ(call(dispatcher, "plugin:event|listen",
                 {{"event", "client:progress"}, {"target", {{"kind", "Any"}}}, {"handler", 11}}),
            Answer(Json(1)));
  // The target may be left out; the listener is registered like the one that names "Any".
  EXPECT_EQ(call(dispatcher, "plugin:event|listen", {{"event", "client:progress"}, {"handler", 12}}),
            Answer(Json(2)));
  EXPECT_EQ(call(dispatcher, "plugin:event|listen", {{"event", "client:checksum_progress"}, {"handler", 13}}),
            Answer(Json(3)));

  // Reduces the listeners of an event to pairs of id and handler, kept in registry order, so one
  // comparison checks both membership and order.
  auto handlers = [&](const std::string& event) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
    for (const auto& l : events.listeners(event)) out.emplace_back(l.id, l.handler);
    return out;
  };
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
  EXPECT_EQ(handlers("client:progress"), (Pairs{{1, 11}, {2, 12}}));

  EXPECT_EQ(
      call(dispatcher, "plugin:event|emit", {{"event", "client:progress"}, {"payload", {{"type", "done"}}}}),
      Answer(Json(nullptr)));
  // Sending to the target "Any" has the same effect on the host as a plain emit, and the payload
  // may be a bare number.
  EXPECT_EQ(call(dispatcher, "plugin:event|emit_to",
                 {{"target", {{"kind", "Any"}}}, {"event", "client:progress"}, {"payload", 5}}),
            Answer(Json(nullptr)));
  // An event without a payload is still delivered, with null in its place.
  EXPECT_EQ(call(dispatcher, "plugin:event|emit", {{"event", "no-payload"}}), Answer(Json(nullptr)));
  using Events = std::vector<std::pair<std::string, Json>>;
  EXPECT_EQ(
      host.events(),
      (Events{{"client:progress", {{"type", "done"}}}, {"client:progress", 5}, {"no-payload", nullptr}}));

  EXPECT_EQ(call(dispatcher, "plugin:event|unlisten", {{"event", "client:progress"}, {"eventId", 1}}),
            Answer(Json(nullptr)));
  EXPECT_EQ(handlers("client:progress"), (Pairs{{2, 12}}));
  // The id must belong to the named event; unknown and repeated ids change nothing and still succeed.
  for (const Json& args : {Json{{"event", "client:progress"}, {"eventId", 3}},
                           Json{{"event", "client:progress"}, {"eventId", 1}},
                           Json{{"event", "client:progress"}, {"eventId", 99999999999}},
                           Json{{"event", "client:progress"}, {"eventId", -4}}})
    EXPECT_EQ(call(dispatcher, "plugin:event|unlisten", args), Answer(Json(nullptr))) << args;
  // Id 3 exists, but under another event. Both lists are checked, because removing by id alone
  // would have emptied the second one.
  EXPECT_EQ(handlers("client:progress"), (Pairs{{2, 12}}));
  EXPECT_EQ(handlers("client:checksum_progress"), (Pairs{{3, 13}}));

  events.clear();  // a page reload
  EXPECT_TRUE(handlers("client:checksum_progress").empty());
  // The counter goes on at 4 after the registry is cleared. If it started again at 1, a late
  // unlisten from the old page could remove a listener of the new one.
  EXPECT_EQ(call(dispatcher, "plugin:event|listen", {{"event", "x"}, {"handler", 1}}), Answer(Json(4)))
      << "ids are never reused";
}

// Each row has one bad argument, and the error must name the operation, the key and the reason.
// The operation appears without its plugin prefix.
TEST_F(ShellTest, EventArgumentErrors) {
  const std::string bad_name =
      "event names may contain only ASCII letters, digits and the characters \"-\", \"/\", \":\" and \"_\"";
  struct Case {
    const char* op;
    Json args;
    const char* key;
    std::string reason;
  };
  // Event names are limited to ASCII, so a space, an empty name and an accented letter all give
  // the same reason. A wrong type is reported before the characters are looked at, as the event 7
  // shows.
  const Case cases[] = {
      {"listen", {{"handler", 1}}, "event", missing_key_reason("listen", "event")},
      {"listen", {{"event", "client progress"}, {"handler", 1}}, "event", bad_name},
      {"listen", {{"event", ""}, {"handler", 1}}, "event", bad_name},
      {"listen", {{"event", "ok"}}, "handler", missing_key_reason("listen", "handler")},
      {"listen",
       {{"event", "ok"}, {"handler", "cb"}},
       "handler",
       "invalid type: string \"cb\", expected i64"},
      {"listen", {{"event", "ok"}, {"handler", -1}}, "handler", "a callback id is never negative"},
      {"unlisten", {{"event", "ok"}}, "eventId", missing_key_reason("unlisten", "eventId")},
      {"emit", {{"event", "kliens:állapot"}, {"payload", 1}}, "event", bad_name},
      {"emit", {{"event", 7}}, "event", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto answer = call(dispatcher, "plugin:event|" + std::string(c.op), c.args);
    // The error may be read only after a failure, so a request accepted by mistake ends the test
    // here.
    ASSERT_FALSE(answer) << c.op << " " << c.args;
    EXPECT_EQ(answer.error(), argument_error(c.op, c.key, c.reason)) << c.args;
  }
  EXPECT_TRUE(host.events().empty());
  // The event "ok" appears in the rows with a bad handler, so an empty list proves that nothing
  // was registered before the handler was checked.
  EXPECT_TRUE(events.listeners("ok").empty());
}

// The host only records the code, so the test program keeps running and can make several exit
// requests.
TEST_F(ShellTest, ExitEndsTheApplicationWithTheGivenCode) {
  EXPECT_EQ(call(dispatcher, "plugin:process|exit", {{"code", 3}}), Answer(Json(nullptr)));
  EXPECT_EQ(call(dispatcher, "plugin:process|exit", Json::object()), Answer(Json(nullptr)));
  EXPECT_EQ(call(dispatcher, "plugin:process|exit", {{"code", "1"}}).error(),
            argument_error("exit", "code", "invalid type: string \"1\", expected i64"));
  // The value 2^40 has 32 zero bits at its low end. Cut down to an int it would become exit code 0
  // and look like success, so it must be refused.
  EXPECT_EQ(call(dispatcher, "plugin:process|exit", {{"code", 1LL << 40}}).error(),
            argument_error("exit", "code", "an exit code is a 32-bit integer"));
  // A missing code means 0. The two refused requests added nothing.
  EXPECT_EQ(host.exits(), (std::vector<int>{3, 0}));
}

// A stand-in launcher executable: records that it was started, with its arguments and folder.
// A program that records how it was started into "starts.txt" beside it.
fs::path recording_program(const TempDir& dir) {
#if defined(_WIN32)
  // The stand-in writes "<folder>.started"; a folder named "starts" puts that at starts.txt's place.
  fs::create_directories(dir / "starts");
  fs::path program = dir / "starts" / "valdren-launcher.exe";
  fs::copy_file(VALDREN_STAND_IN_GAME, program);
  return program;
#else
  fs::path script = dir / "launcher.sh";
  // Records the number of arguments and the working folder. The path of the output file is
  // absolute, so the line lands in the same place whatever folder the script is started in.
  write_file(script, "#!/bin/sh\necho \"started $# $(pwd)\" >> \"" + (dir / "starts.txt").string() + "\"\n");
  // A file written as text is not executable, and starting it would fail without this permission.
  fs::permissions(script, fs::perms::owner_all);
  return script;
#endif
}

// Waits for a program that nobody joins: 500 tries of 10 milliseconds, about five seconds at most.
std::string wait_for_file(const fs::path& path) {
  for (int i = 0; i < 500 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The file exists as soon as the shell opens it, before the line is written. The short pause
  // gives the writer time to finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return read_file(path);
}

TEST_F(ShellTest, RestartStartsTheLauncherAgainThenEnds) {
  TempDir dir;
  fs::path program = recording_program(dir);
  // Replaces the failing lookup of the fixture; the shell sees it because its lambda reads this
  // member at the time of the call.
  executable = [&] { return std::expected<fs::path, std::string>(program); };
  EXPECT_EQ(call(dispatcher, "plugin:process|restart"), Answer(Json(nullptr)));
#if defined(_WIN32)
  EXPECT_EQ(wait_for_file(dir / "starts.started"), "0\n" + fs::current_path().string() + "\n");
#else
  // The new launcher gets no arguments and starts in the current folder of this process.
  EXPECT_EQ(wait_for_file(dir / "starts.txt"), "started 0 " + fs::current_path().string() + "\n");
#endif
  // Exactly one exit with code 0, so a successful restart also ends the running launcher.
  EXPECT_EQ(host.exits(), std::vector<int>{0});
}

TEST_F(ShellTest, ARestartThatCannotStartKeepsTheLauncherRunning) {
  TempDir dir;
  // The lookup succeeds but names a file that does not exist, so the failure comes from the start
  // itself. Code 2 means a missing file on both Linux and Windows.
  executable = [&] { return std::expected<fs::path, std::string>(dir / "gone"); };
  EXPECT_EQ(call(dispatcher, "plugin:process|restart").error(), platform::os_error_text(2));
  // Here the lookup fails, and its text is passed on unchanged.
  executable = [] { return std::expected<fs::path, std::string>(std::unexpected("no /proc here")); };
  EXPECT_EQ(call(dispatcher, "plugin:process|restart").error(), "no /proc here");
  // Neither attempt may end the launcher, so the exit has to wait until the new process is known
  // to have started.
  EXPECT_TRUE(host.exits().empty());
}

// A resource is removed by its first close, and a second close of the same id is an error. This
// differs from unlisten, which succeeds on unknown ids.
TEST_F(ShellTest, ResourcesCloseOnce) {
  auto rid = resources.add(std::make_shared<std::string>("pending update"));
  EXPECT_EQ(call(dispatcher, "plugin:resources|close", {{"rid", rid}}), Answer(Json(nullptr)));
  EXPECT_EQ(resources.get<std::string>(rid), nullptr);
  // Ids out of range are reported with the number as it was given. The value 2^33 has 32 zero bits
  // at its low end, so a shortened id would name resource 0 in the message instead of 8589934592.
  const std::pair<Json, std::string> refused[] = {
      {{{"rid", rid}}, "resource " + std::to_string(rid) + " not found"},
      {{{"rid", -1}}, "resource -1 not found"},
      {{{"rid", 1LL << 33}}, "resource 8589934592 not found"},
      {Json::object(), argument_error("close", "rid", missing_key_reason("close", "rid"))},
      {{{"rid", "1"}}, argument_error("close", "rid", "invalid type: string \"1\", expected i64")},
  };
  for (const auto& [args, error] : refused)
    EXPECT_EQ(call(dispatcher, "plugin:resources|close", args).error(), error);
}

#if !defined(_WIN32)
// The default handler is the desktop's own program (ShellExecuteExW on Windows, where Wine would open its
// browser), so these run where a recording stand-in can take its place on PATH.

// Puts a recording "xdg-open" first on PATH so the real platform call starts a real process.
class OpenerTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // Kept so that TearDown can put it back, because the environment belongs to the whole process
    // and later tests would inherit the change.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Writes each argument on its own line, so an extra argument would show up as an extra line.
    // PATH will hold this folder alone, which is enough because the interpreter has an absolute
    // path and printf is built into the shell.
    write_file(bin_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + log().string() + "\"\n");
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", bin_.path().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ShellTest::TearDown();
  }
  fs::path log() const { return bin_ / "opened.txt"; }
  TempDir bin_;
  std::string old_path_;
};

TEST_F(OpenerTest, OnlyAllowedAddressesReachTheDefaultHandler) {
  // The address decides first by its scheme. "--help" has none and would otherwise be read as an
  // option by the program it is passed to. Naming a program to open an address with is refused
  // even for a good address.
  const std::pair<Json, std::string> refused[] = {
      {{{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {{{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)"},
      {{{"url", "--help"}}, "Not allowed to open url --help"},
      {{{"url", "https://valdren.hu"}, {"with", "/bin/sh"}},
       "Not allowed to open https://valdren.hu with /bin/sh"},
      {Json::object(), argument_error("open_url", "url", missing_key_reason("open_url", "url"))},
      {{{"url", "https://x"}, {"with", 1}},
       argument_error("open_url", "with", "invalid type: integer `1`, expected a string")},
      {{{"path", "/etc"}}, argument_error("open_url", "url", missing_key_reason("open_url", "url"))},
  };
  for (const auto& [args, error] : refused)
    EXPECT_EQ(call(dispatcher, "plugin:opener|open_url", args).error(), error);

  // One address for each accepted scheme. The ampersand must arrive unchanged, which it would not
  // if the address were pasted unquoted into a shell command. A null program counts as none.
  for (const char* url : {"https://discord.gg/valdren", "http://127.0.0.1:47800/forum?a=1&b=2",
                          "mailto:info@valdren.hu", "tel:+3612345678"})
    EXPECT_EQ(call(dispatcher, "plugin:opener|open_url", {{"url", url}, {"with", nullptr}}),
              Answer(Json(nullptr)));
  // An empty program name is treated like a missing one and is not refused.
  EXPECT_EQ(call(dispatcher, "plugin:opener|open_url", {{"url", "https://valdren.hu"}, {"with", ""}}),
            Answer(Json(nullptr)));
  // Each start is its own detached process; wait until all five wrote their line.
  std::string opened;
  for (int i = 0; i < 500; ++i) {
    opened = read_file(log());
    // Counts finished lines rather than checking that the file exists, since the five processes
    // write at different times. After about five seconds the loop gives up and the comparison
    // below fails with what has arrived.
    if (std::count(opened.begin(), opened.end(), '\n') == 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> lines;
  // Takes only text that ends in a newline, so a line still being written is left out.
  for (std::size_t at = 0, nl; (nl = opened.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(opened.substr(at, nl - at));
  // The processes may finish in any order, so the lines are sorted to match the sorted list below.
  std::ranges::sort(lines);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"http://127.0.0.1:47800/forum?a=1&b=2", "https://discord.gg/valdren",
                                      "https://valdren.hu", "mailto:info@valdren.hu", "tel:+3612345678"}));
}

// A script alone cannot send the player to an address: the window must have seen the player's input.
TEST_F(OpenerTest, AnAddressOpensOnlyRightAfterThePlayersInput) {
  window.gesture = false;
  EXPECT_EQ(call(dispatcher, "plugin:opener|open_url", {{"url", "https://valdren.hu"}}).error(),
            "Not allowed to open url https://valdren.hu: no user gesture");
  // Refused addresses keep their own reason.
  EXPECT_EQ(call(dispatcher, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).error(),
            "Not allowed to open url file:///etc/passwd");
  window.gesture = true;
  EXPECT_EQ(call(dispatcher, "plugin:opener|open_url", {{"url", "https://discord.gg/valdren"}}),
            Answer(Json(nullptr)));
  // The log holds this one line, so neither of the refused calls started the handler.
  EXPECT_EQ(wait_for_file(log()), "https://discord.gg/valdren\n");
}

TEST_F(OpenerTest, RevealOpensTheFolderOfAnExistingItem) {
  TempDir dir;
  // The name contains spaces, and the program must be found on disk as one path.
  write_file(dir / "client" / "Multi Theft Auto.exe", "MZ");
  EXPECT_EQ(call(dispatcher, "plugin:opener|reveal_item_in_dir",
                 {{"path", (dir / "client" / "Multi Theft Auto.exe").string()}}),
            Answer(Json(nullptr)));
  // The handler gets the folder that holds the item, not the item, and so it opens the folder
  // instead of running the program.
  EXPECT_EQ(wait_for_file(log()), (dir / "client").string() + "\n");
  // The two paths fail for different reasons, one for being relative and one for not existing, and
  // share one message.
  for (const char* path : {"relative/file", "/definitely/not/here"})
    EXPECT_EQ(call(dispatcher, "plugin:opener|reveal_item_in_dir", {{"path", path}}).error(),
              "Not allowed to reveal " + std::string(path) + ": not an existing absolute path");
}

TEST_F(OpenerTest, AMissingDefaultHandlerIsTheSystemsError) {
  ::setenv("PATH", (bin_ / "empty").c_str(), 1);
  // The system's error comes back in the answer to the call, although the handler runs detached
  // when it does start.
  EXPECT_EQ(call(dispatcher, "plugin:opener|open_url", {{"url", "https://valdren.hu"}}).error(),
            "No such file or directory (os error 2)");
}

#endif

TEST(MessageBoxArguments, ParsedOrRefusedWithTheKey) {
  // The defaults of the later members are the expected defaults of the parser as well, so a short
  // row checks that leaving out the title, kind or buttons gives these values.
  struct Case {
    Json args;
    std::string error;  // empty: accepted
    MessageKind kind = MessageKind::info;
    std::string title = "Valdren Launcher";
    // Each pair is the answer sent back to the page and the optional text shown on the button.
    // Without a text the button has no label of its own.
    std::vector<std::pair<std::string, std::optional<std::string>>> buttons = {{"Ok", std::nullopt}};
  };
  using B = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // Built-in sets keep fixed answers: with "OkCancel" and the label "Igen" the page still receives
  // "Ok", so its code does not depend on the wording. Custom sets have no fixed answers, so each
  // label is also the answer. The number of custom labels must match the set: one label for
  // "OkCancelCustom" is an error.
  const Case cases[] = {
      {{{"message", "Hiba"}}, ""},
      {{{"message", "Hiba"}, {"title", "Valdren"}, {"kind", "error"}}, "", MessageKind::error, "Valdren"},
      {{{"message", "x"}, {"kind", "warning"}, {"title", nullptr}}, "", MessageKind::warning},
      {{{"message", "x"}, {"kind", "Info"}, {"okButtonLabel", "Rendben"}},
       "",
       MessageKind::info,
       "Valdren Launcher",
       B{{"Ok", "Rendben"}}},
      {{{"message", "x"}, {"buttons", "OkCancel"}, {"okButtonLabel", "Igen"}},
       "",
       MessageKind::info,
       "Valdren Launcher",
       B{{"Ok", "Igen"}, {"Cancel", std::nullopt}}},
      {{{"message", "x"}, {"buttons", "YesNoCancel"}},
       "",
       MessageKind::info,
       "Valdren Launcher",
       B{{"Yes", std::nullopt}, {"No", std::nullopt}, {"Cancel", std::nullopt}}},
      {{{"message", "x"}, {"buttons", {{"OkCancelCustom", {"Törlés", "Mégse"}}}}},
       "",
       MessageKind::info,
       "Valdren Launcher",
       B{{"Törlés", "Törlés"}, {"Mégse", "Mégse"}}},
      {{{"message", "x"}, {"buttons", {{"OkCustom", "Értem"}}}},
       "",
       MessageKind::info,
       "Valdren Launcher",
       B{{"Értem", "Értem"}}},
      {Json::object(), argument_error("message", "message", missing_key_reason("message", "message"))},
      {{{"message", 5}},
       argument_error("message", "message", "invalid type: integer `5`, expected a string")},
      {{{"message", "x"}, {"kind", "fatal"}},
       argument_error("message", "kind",
                      "unknown variant `fatal`, expected one of `info`, `warning`, `error`")},
      {{{"message", "x"}, {"title", false}},
       argument_error("message", "title", "invalid type: boolean `false`, expected a string")},
      {{{"message", "x"}, {"buttons", {{"OkCancelCustom", {"csak egy"}}}}},
       argument_error("message", "buttons", "`OkCancelCustom` needs 2 button labels")},
      {{{"message", "x"}, {"buttons", "Maybe"}},
       argument_error(
           "message", "buttons",
           "expected one of `Ok`, `OkCancel`, `YesNo`, `YesNoCancel`, `OkCustom`, `OkCancelCustom`, "
           "`YesNoCancelCustom`")},
  };
  for (const auto& c : cases) {
    auto box = parse_message_box(c.args);
    // A row with an error text checks only the refusal; its other members hold defaults that mean
    // nothing there.
    if (!c.error.empty()) {
      ASSERT_FALSE(box) << c.args;
      EXPECT_EQ(box.error(), c.error);
      continue;
    }
    ASSERT_TRUE(box) << c.args << ": " << box.error();
    EXPECT_EQ(box->kind, c.kind) << c.args;
    EXPECT_EQ(box->title, c.title) << c.args;
    // Copies the parsed buttons into plain pairs so that they can be compared, in order, with the
    // row.
    B buttons;
    for (const auto& b : box->buttons) buttons.emplace_back(b.answer, b.label);
    EXPECT_EQ(buttons, c.buttons) << c.args;
  }
}

TEST(PathDialogArguments, ParsedOrRefusedWithTheKey) {
  // The choices of a path dialog sit one level down, under "options", unlike those of a message
  // box.
  auto folder = parse_path_dialog(
      "open", {{"options", {{"directory", true}, {"multiple", false}, {"title", "Mappa"}}}});
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->directory);
  EXPECT_FALSE(folder->multiple);
  EXPECT_FALSE(folder->save);
  EXPECT_EQ(folder->title, "Mappa");

  // Without options the request is still valid and asks for a single existing file, with no title
  // of its own.
  auto bare = parse_path_dialog("open", Json::object());
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->directory);
  EXPECT_FALSE(bare->title);

  // The directory choice is accepted but has no effect when saving; it does not make the request
  // fail.
  auto save = parse_path_dialog("save", {{"options", {{"defaultPath", "/tmp/x.txt"}, {"directory", true}}}});
  ASSERT_TRUE(save);
  EXPECT_TRUE(save->save);
  EXPECT_FALSE(save->directory) << "a save dialog always names a file";
  EXPECT_EQ(save->default_path, "/tmp/x.txt");

  // The error names the inner key "directory" rather than "options", so the page learns which
  // choice was wrong.
  EXPECT_EQ(parse_path_dialog("open", {{"options", {{"directory", "yes"}}}}).error(),
            argument_error("open", "directory", "invalid type: string \"yes\", expected a boolean"));
  // Options of the wrong shape are refused even when empty, and here the key is "options" itself.
  EXPECT_EQ(parse_path_dialog("open", {{"options", Json::array()}}).error(),
            argument_error("open", "options", "invalid type: expected a map of dialog options"));
}

TEST_F(ShellTest, DialogsReachTheWindowOnlyWithGoodArguments) {
  // The answers come from the fake window: "Ok" is the first button of the default set, and the
  // folder below is its fixed reply.
  EXPECT_EQ(call(dispatcher, "plugin:dialog|message",
                 {{"message", "Hiba"}, {"kind", "error"}, {"title", "Valdren"}}),
            Answer(Json("Ok")));
  EXPECT_EQ(call(dispatcher, "plugin:dialog|open", {{"options", {{"directory", true}, {"multiple", false}}}}),
            Answer(Json("/home/player/Games")));
  EXPECT_FALSE(call(dispatcher, "plugin:dialog|message", {{"kind", "error"}}));
  EXPECT_FALSE(call(dispatcher, "plugin:dialog|open", {{"options", 3}}));
  // Each kind of dialog was requested twice, once with bad arguments, so a count of one shows that
  // the bad request stopped before the window. The assertion also protects the indexing below.
  ASSERT_EQ(window.boxes.size(), 1u);
  EXPECT_EQ(window.boxes[0].message, "Hiba");
  EXPECT_EQ(window.boxes[0].kind, MessageKind::error);
  ASSERT_EQ(window.dialogs.size(), 1u);
  EXPECT_TRUE(window.dialogs[0].directory);
}

TEST_F(NoWindowShellTest, WhatNeedsAWindowSaysSo) {
  // These operations are all granted, so the error can only come from the missing window, and it
  // repeats the full command name.
  for (const char* name :
       {"plugin:window|inner_size", "plugin:window|title", "plugin:webview|webview_position"})
    EXPECT_EQ(call(dispatcher, name).error(),
              "Command " + std::string(name) + " needs a window, and there is none");
  EXPECT_EQ(call(dispatcher, "plugin:dialog|message", {{"message", "x"}}).error(),
            "Command plugin:dialog|message needs a window, and there is none");
  EXPECT_EQ(call(dispatcher, "plugin:dialog|open", {{"options", {{"directory", true}}}}).error(),
            "Command plugin:dialog|open needs a window, and there is none");
  // Argument errors and refusals come first, as with a window.
  EXPECT_EQ(call(dispatcher, "plugin:dialog|message").error(),
            argument_error("message", "message", missing_key_reason("message", "message")));
  EXPECT_EQ(call(dispatcher, "plugin:window|close").error(), acl("plugin:window|close"));
}

// valdren-invoke answers the shell operations that need no window exactly as the launcher does.
TEST(InvokeHarness, AnswersShellOperationsLikeTheLauncher) {
  TempDir home;
  // Each input line is one request. An event is printed on a line of its own before the answer to
  // the request that raised it, and the temporary home keeps the run away from real settings.
  auto run = test::run_invoke(
      R"({"id":1,"cmd":"plugin:app|version"}
{"id":2,"cmd":"plugin:event|listen","args":{"event":"client:progress","target":{"kind":"Any"},"handler":7}}
{"id":3,"cmd":"plugin:event|emit","args":{"event":"client:progress","payload":{"type":"done"}}}
{"id":4,"cmd":"plugin:event|unlisten","args":{"event":"client:progress","eventId":1}}
{"id":5,"cmd":"plugin:window|close"}
{"id":6,"cmd":"plugin:fs|read_file","args":{"path":"/etc/passwd"}}
{"id":7,"cmd":"plugin:dialog|message","args":{"message":"x"}}
{"id":8,"cmd":"plugin:opener|open_url","args":{"url":"file:///etc/passwd"}}
{"id":9,"cmd":"plugin:process|exit","args":{"code":4}}
{"id":10,"cmd":"plugin:app|version"}
)",
      {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home / "config").string()}});
  // Ten requests give nine answers, one event and one exit line. Request 9 is answered before the
  // program ends with code 4, and request 10 is never reached.
  const std::vector<Json> expected = {
      {{"id", 1}, {"ok", "1.0.0"}},
      {{"id", 2}, {"ok", 1}},
      {{"event", "client:progress"}, {"payload", {{"type", "done"}}}},
      {{"id", 3}, {"ok", nullptr}},
      {{"id", 4}, {"ok", nullptr}},
      {{"id", 5}, {"err", "Command plugin:window|close not allowed by ACL"}},
      {{"id", 6}, {"err", "plugin fs not found"}},
      {{"id", 7}, {"err", "Command plugin:dialog|message needs a window, and there is none"}},
      {{"id", 8}, {"err", "Not allowed to open url file:///etc/passwd"}},
      {{"id", 9}, {"ok", nullptr}},
      {{"exit", 4}},
  };
  EXPECT_EQ(run.lines, expected);
  // The code from the request must be the real exit code of the process, not just the number in
  // its last line.
  EXPECT_EQ(run.exit_code, 4);
}

// The WebView2 bridge script in a real JavaScript engine (Debian's node), two documents of the page in
// two contexts, each with a fake window.chrome.webview: every request carries its document's tag, and
// the script takes only answers and events that carry its own, so a reloaded page never settles its
// call 1 with the answer meant for its predecessor's call 1.
TEST(WebView2BridgeScript, EachDocumentTakesOnlyWhatIsTaggedForIt) {
#ifdef _WIN32
  GTEST_SKIP() << "the script engine runs on the Linux build";
#else
  TempDir dir;
  // The script goes into a file because the page code loads it at run time. The key is a fixed
  // text that can be recognised in the posted requests.
  write_file(dir / "bridge.js", bridge_script("k3y", BridgeTransport::webview2, kHttpsAppOrigin));
  // Each context gets its own globals and acts as its own top window, so both copies of the script
  // start counting from id 1. The fake webview collects what is posted and keeps the message
  // listener, through which answers are delivered by hand. Wrong messages go to the new document
  // first: a promise settles once, so accepting either of them would fix the wrong value before
  // the right answer comes.
  write_file(dir / "page.js", R"JS(
const vm = require('vm');
const fs = require('fs');
const script = fs.readFileSync(process.argv[2], 'utf8');
function openDocument() {
  const doc = { posted: [], deliver: null };
  const context = {
    crypto: globalThis.crypto,
    location: { origin: 'https://valdren.localhost' },
    addEventListener() {},
    console,
  };
  context.window = context;
  context.top = context;
  context.chrome = {
    webview: {
      postMessage: (text) => doc.posted.push(JSON.parse(text)),
      addEventListener: (type, fn) => { if (type === 'message') doc.deliver = (data) => fn({ data }); },
    },
  };
  vm.createContext(context);
  vm.runInContext(script, context);
  doc.ipc = context.__VALDREN_IPC__;
  return doc;
}
const settled = (promise) => promise.then((ok) => ({ ok }), (err) => ({ err }));
(async () => {
  const old = openDocument();
  const fresh = openDocument();
  const oldCall = settled(old.ipc.invoke('plugin:app|version'));
  const freshCall = settled(fresh.ipc.invoke('plugin:app|version'));
  const events = [];
  const handler = fresh.ipc.transformCallback((e) => events.push(e.payload));
  const [o, f] = [old.posted[0], fresh.posted[0]];
  // The old document's answer reaches the new one first (same id 1), then the right answers.
  fresh.deliver({ kind: 'settle', doc: o.doc, id: 1, ok: true, value: 'meant for the old page' });
  fresh.deliver({ kind: 'settle', id: 1, ok: true, value: 'untagged' });
  fresh.deliver({ kind: 'event', doc: o.doc, event: 'e', payload: 'old', listeners: [[1, handler]] });
  fresh.deliver({ kind: 'event', doc: f.doc, event: 'e', payload: 'fresh', listeners: [[1, handler]] });
  fresh.deliver({ kind: 'settle', doc: f.doc, id: 1, ok: true, value: '1.0.0' });
  old.deliver({ kind: 'settle', doc: o.doc, id: 1, ok: false, value: 'refused' });
  console.log(JSON.stringify({
    tags: [o.doc, f.doc],
    sameTagPerDocument: old.ipc.invoke('x') && old.posted[1].doc === o.doc,
    ids: [o.id, f.id],
    keys: [o.key, f.key],
    fresh: await freshCall,
    old: await oldCall,
    events,
  }));
})();
)JS");
  // The page code reads the script's path from argument 2, after node and its own path. Error
  // output joins the normal output, so a JavaScript failure is visible in the test's message.
  std::string command = "node " + (dir / "page.js").string() + " " + (dir / "bridge.js").string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  // A non-zero status means that node was missing or the page code threw; the collected output
  // then explains why.
  ASSERT_EQ(pclose(pipe), 0) << out;
  // Parsing without exceptions gives a discarded value for bad text, which the next line turns
  // into a readable failure.
  Json seen = Json::parse(out, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << out;
  // Without two tags the comparisons below would read missing elements.
  ASSERT_EQ(seen["tags"].size(), 2u);
  for (const auto& tag : seen["tags"])
    EXPECT_TRUE(tag.is_string() && tag.get<std::string>().size() == 32) << tag;
  EXPECT_NE(seen["tags"][0], seen["tags"][1]) << "each document draws its own tag";
  EXPECT_EQ(seen["sameTagPerDocument"], true);
  EXPECT_EQ(seen["ids"], Json::array({1, 1})) << "ids restart in every document";
  EXPECT_EQ(seen["keys"], Json::array({"k3y", "k3y"}));
  // The right answer came last of three, so this value shows that both the foreign and the
  // untagged answer were passed over.
  EXPECT_EQ(seen["fresh"], Json({{"ok", "1.0.0"}}));
  // An answer marked as not ok rejects the promise with its value, even though the other document
  // used the same id.
  EXPECT_EQ(seen["old"], Json({{"err", "refused"}}));
  // Both events named the same handler and differed only in their tag and payload, so the tag
  // alone decided which one was delivered.
  EXPECT_EQ(seen["events"], Json::array({"fresh"}));
#endif
}

}  // namespace
}  // namespace valdren::shell
