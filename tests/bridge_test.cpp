// The command bridge: routing, argument rules and their error texts, answering exactly once.
#include <gtest/gtest.h>

#include "command/args.h"
#include "command/dispatcher.h"
#include "support/temp_env.h"

namespace valdren::test {
namespace {

class BridgeTest : public IsolatedHome {
 protected:
  RecordingHost host;
  Dispatcher dispatcher{host};
};

std::string arg_error(const std::string& cmd, const std::string& key, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + reason;
}

std::string missing(const std::string& cmd, const std::string& key) {
  return arg_error(cmd, key, "command " + cmd + " missing required key " + key);
}

TEST_F(BridgeTest, EveryCommandOfTheTableIsKnownAndNothingElse) {
  const char* names[] = {"load_install_path",
                         "save_install_path",
                         "has_flag",
                         "set_flag",
                         "has_unread_news",
                         "set_last_seen_news_id",
                         "load_download_limit",
                         "save_download_limit",
                         "is_client_installed",
                         "can_write_dir",
                         "open_install_dir",
                         "default_install_path",
                         "load_wine_settings",
                         "save_wine_path",
                         "save_wine_prefix",
                         "uninstall_client",
                         "check_client_update",
                         "download_client",
                         "verify_install_checksums",
                         "cancel_download",
                         "running_client_operation",
                         "kept_download",
                         "open_log_folder",
                         "log_page_failure"};
  ASSERT_EQ(command_table().size(), std::size(names));
  for (const char* n : names) EXPECT_NE(find_command(n), nullptr) << n;
  EXPECT_EQ(find_command("Has_flag"), nullptr);  // names match case-sensitively
}

TEST_F(BridgeTest, UnknownNamesAnswerNotFound) {
  for (std::string name : {"check_client_updates", "HAS_FLAG", "", "plugin:window|close"}) {
    auto a = call(dispatcher, name);
    ASSERT_FALSE(a) << name;
    EXPECT_EQ(a.error(), "Command " + name + " not found");
  }
}

struct ArgCase {
  const char* cmd;
  Json args;
  std::string expected_error;  // empty: accepted
};

TEST_F(BridgeTest, ArgumentRules) {
  const std::string big = "9223372036854775808";
  const ArgCase cases[] = {
      {"has_flag", Json::object(), missing("has_flag", "name")},
      {"has_flag", {{"name", nullptr}}, missing("has_flag", "name")},
      {"has_flag",
       {{"name", 5}},
       arg_error("has_flag", "name", "invalid type: integer `5`, expected a string")},
      {"has_flag", {{"name", "accepted_tos"}, {"other", 1}}, ""},
      {"set_flag",
       {{"name", "x"}, {"value", "yes"}},
       arg_error("set_flag", "value", "invalid type: string \"yes\", expected a boolean")},
      {"set_flag", {{"value", true}}, missing("set_flag", "name")},  // keys are taken in table order
      {"set_flag",
       {{"name", 1}, {"value", "no"}},
       arg_error("set_flag", "name", "invalid type: integer `1`, expected a string")},
      {"has_unread_news",
       {{"latestNewsId", false}},
       arg_error("has_unread_news", "latestNewsId", "invalid type: boolean `false`, expected i64")},
      {"has_unread_news",
       {{"latestNewsId", 1.5}},
       arg_error("has_unread_news", "latestNewsId", "invalid type: floating point `1.5`, expected i64")},
      {"has_unread_news",
       {{"latestNewsId", 2.0}},
       arg_error("has_unread_news", "latestNewsId", "invalid type: floating point `2.0`, expected i64")},
      {"has_unread_news", Json::parse(R"({"latestNewsId": )" + big + "}"),
       arg_error("has_unread_news", "latestNewsId", "invalid value: integer `" + big + "`, expected i64")},
      {"has_unread_news", Json::parse(R"({"latestNewsId": -9223372036854775809})"),
       arg_error("has_unread_news", "latestNewsId",
                 "invalid type: floating point `-9.223372036854776e+18`, expected i64")},
      {"has_unread_news", {{"latestNewsId", -9223372036854775807LL - 1}}, ""},
      {"has_unread_news", {{"latestNewsId", nullptr}}, ""},
      {"set_last_seen_news_id", Json::object(), missing("set_last_seen_news_id", "newsId")},
      {"set_last_seen_news_id",
       {{"newsId", "7"}},
       arg_error("set_last_seen_news_id", "newsId", "invalid type: string \"7\", expected i64")},
      {"save_install_path",
       {{"installPath", Json::array()}},
       arg_error("save_install_path", "installPath", "invalid type: sequence, expected a string")},
      {"open_install_dir",
       {{"folderName", false}},
       arg_error("open_install_dir", "folderName", "invalid type: boolean `false`, expected a string")},
      {"can_write_dir",
       {{"path", Json::object()}},
       arg_error("can_write_dir", "path", "invalid type: map, expected a string")},
      {"uninstall_client",
       {{"deleteUserData", "true"}},
       arg_error("uninstall_client", "deleteUserData", "invalid type: string \"true\", expected a boolean")},
      {"is_client_installed", {{"clientDir", 42}}, ""},
  };
  for (const auto& c : cases) {
    auto a = call(dispatcher, c.cmd, c.args);
    if (c.expected_error.empty()) {
      EXPECT_TRUE(a) << c.cmd << " " << c.args.dump() << ": " << (a ? "" : a.error());
    } else {
      ASSERT_FALSE(a) << c.cmd << " " << c.args.dump();
      EXPECT_EQ(a.error(), c.expected_error) << c.args.dump();
    }
  }
}

TEST_F(BridgeTest, RefusedArgumentsLeaveTheDiskAlone) {
  ASSERT_TRUE(call(dispatcher, "set_flag", {{"name", "accepted_tos"}}));
  const std::string before = read_file(settings_file());
  const std::pair<const char*, Json> refused[] = {
      {"set_flag", {{"name", "accepted_tos"}, {"value", "false"}}},
      {"save_install_path", {{"installPath", 3}}},
      {"set_last_seen_news_id", {{"newsId", 1.0}}},
      {"uninstall_client", {{"deleteUserData", 1}}},
  };
  for (const auto& [cmd, args] : refused) {
    EXPECT_FALSE(call(dispatcher, cmd, args)) << cmd;
    EXPECT_EQ(read_file(settings_file()), before) << cmd;
  }
}

TEST(EventNames, OnlyTheAllowedCharacters) {
  EXPECT_TRUE(is_valid_event_name("client:progress"));
  EXPECT_TRUE(is_valid_event_name("client:checksum_progress"));
  EXPECT_TRUE(is_valid_event_name("a-b/c_D9"));
  for (const char* bad : {"", "client progress", "client.progress", "kliens:állapot", "a*b", "x\n"})
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

TEST(EventNames, AnEmitWithABadNameIsDroppedAndTheCommandGoesOn) {
  RecordingHost host;
  TaskTracker tasks;
  CommandContext ctx(host, tasks);
  ctx.emit("bad name", {{"type", "start"}});
  ctx.emit("client:progress", {{"type", "start"}});
  ASSERT_EQ(host.events().size(), 1u);
  EXPECT_EQ(host.events()[0].first, "client:progress");
}

TEST(DelayedExit, AsksTheHostOnceAfterTheDelay) {
  RecordingHost host;
  TaskTracker tasks;
  CommandContext(host, tasks).exit_later(std::chrono::milliseconds(50), 0);
  EXPECT_TRUE(host.exits().empty());
  tasks.wait_idle();
  EXPECT_EQ(host.exits(), std::vector<int>{0});
}

}  // namespace
}  // namespace valdren::test
