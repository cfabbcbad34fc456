// valdren-invoke, the stdio harness the integration tests and benchmarks drive the native side with.
#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace valdren::test {
namespace {

class InvokeTest : public ::testing::Test {
 protected:
  TempDir home;
  InvokeRun run(const std::string& input) {
    return run_invoke(input, {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home / "cfg").string()}});
  }
};

TEST_F(InvokeTest, AnswersEachLineInOrderWithItsId) {
  auto r = run(R"({"id": 1, "cmd": "has_flag", "args": {"name": "accepted_tos"}})"
               "\n"
               R"({"id": "two", "cmd": "set_flag", "args": {"name": "accepted_tos"}})"
               "\n"
               R"({"id": [3], "cmd": "has_flag", "args": {"name": "accepted_tos"}})"
               "\n"
               R"({"id": null, "cmd": "load_install_path"})"
               "\n");
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[0], Json::parse(R"({"id": 1, "ok": false})"));
  EXPECT_EQ(r.lines[1], Json::parse(R"({"id": "two", "ok": null})"));
  EXPECT_EQ(r.lines[2], Json::parse(R"({"id": [3], "ok": true})"));
  EXPECT_EQ(r.lines[3], Json::parse(R"({"id": null, "ok": {"install_path": null}})"));
  EXPECT_TRUE(fs::exists(home / "cfg/com.valdren.launcher/settings.json"));
}

TEST_F(InvokeTest, BadLinesAreAnsweredAndTheHarnessGoesOn) {
  auto r =
      run("not json\n"
          "[1, 2]\n"
          R"({"id": 5, "cmd": 7})"
          "\n"
          R"({"id": 6})"
          "\n"
          R"({"id": 7, "cmd": "has_flag", "args": [1]})"
          "\n"
          "\n"
          R"({"id": 8, "cmd": "nope"})"
          "\n"
          R"({"id": 9, "cmd": "has_flag"})"
          "\n"
          R"({"id": 10, "cmd": "has_unread_news", "args": {"latestNewsId": 1}})");  // no final line end
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.lines.size(), 9u);
  for (int i : {0, 1, 2, 3, 5}) {
    EXPECT_TRUE(r.lines[i]["id"].is_null()) << r.lines[i].dump();
    EXPECT_TRUE(r.lines[i]["err"].is_string()) << r.lines[i].dump();
  }
  EXPECT_EQ(r.lines[4]["id"], 7);
  EXPECT_TRUE(r.lines[4]["err"].is_string());
  EXPECT_EQ(r.lines[6], Json::parse(R"({"id": 8, "err": "Command nope not found"})"));
  EXPECT_EQ(r.lines[7]["err"],
            "invalid args `name` for command `has_flag`: command has_flag missing required key name");
  EXPECT_EQ(r.lines[8], Json::parse(R"({"id": 10, "ok": true})"));
}

TEST_F(InvokeTest, EmptyInputEndsCleanly) {
  auto r = run("");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.lines.empty());
}

}  // namespace
}  // namespace valdren::test
