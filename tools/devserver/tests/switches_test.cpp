/*
 * Table-driven tests for the text forms of the server's settings. Switch values go through
 * apply_switch into a Switches, and whole command lines go through parse_options into an Options
 * that holds a Switches of its own. In both tables a row with a check must be accepted and satisfy
 * it, while a row with a null check must be refused with a message that helps the user. A third
 * test sets the switches to other values and turns them off again through switch_table.
 */
#include "switches.h"

#include <gtest/gtest.h>

#include <functional>

#include "options.h"

namespace devserver {
namespace {

TEST(Switches, ValuesAreReadOrRefused) {
  struct Case {
    const char* name;
    const char* value;
    std::function<bool(const Switches&)> holds;  // null: the value is refused
  };
  // 399 and 600 lie just outside the 4xx and 5xx codes. Sizes count in 1024s: "64k" is 65536 and
  // "100k" is 102400. "1" means different things: one byte for stall_download, yes for no_event,
  // and the default file for changed_file. A status_json text that is valid JSON keeps its type,
  // so "503" becomes a number, while a bare word becomes a string.
  const Case cases[] = {
      {"status_code", "503", [](auto& s) { return s.status_code == 503; }},
      {"status_code", "0", [](auto& s) { return s.status_code == 0; }},
      {"status_code", "399", nullptr},
      {"status_code", "204", nullptr},
      {"status_code", "600", nullptr},
      {"status_code", "abc", nullptr},
      {"status_json", "503", [](auto& s) { return s.status_json == nlohmann::json(503); }},
      {"status_json", "karbantartas",
       [](auto& s) { return s.status_json == nlohmann::json("karbantartas"); }},
      {"status_json", "off", [](auto& s) { return !s.status_json; }},
      {"status_json", "a\nb", nullptr},
      {"chart_day_404", "yes", [](auto& s) { return s.chart_day_404; }},
      {"chart_day_404", "maybe", nullptr},
      {"no_event", "1", [](auto& s) { return s.no_event; }},
      {"slow_download", "64k", [](auto& s) { return s.slow_download == 65536; }},
      {"slow_download", "2M", [](auto& s) { return s.slow_download == 2 * 1024 * 1024; }},
      {"slow_download", "0", [](auto& s) { return s.slow_download == 0; }},
      {"slow_download", "-5", nullptr},
      {"slow_download", "fast", nullptr},
      {"stall_download", "0", [](auto& s) { return !s.stall_download; }},
      {"stall_download", "100k", [](auto& s) { return s.stall_download == 102400u; }},
      {"stall_download", "off", [](auto& s) { return !s.stall_download; }},
      {"stall_download", "1", [](auto& s) { return s.stall_download == 1u; }},
      {"no_length", "true", [](auto& s) { return s.no_length; }},
      {"corrupt_package", "on", [](auto& s) { return s.corrupt_package; }},
      {"no_ranges", "1", [](auto& s) { return s.no_ranges; }},
      {"no_ranges", "sometimes", nullptr},
      {"changed_file", "1", [](auto& s) { return s.changed_file == default_changed_file; }},
      {"changed_file", "skins/Classic/CGUI.png",
       [](auto& s) { return s.changed_file == "skins/Classic/CGUI.png"; }},
      {"changed_file", "0", [](auto& s) { return s.changed_file.empty(); }},
      {"changed_file", "a\tb", nullptr},
      {"offer_update", "1.1.0", [](auto& s) { return s.offer_update == "1.1.0"; }},
      {"offer_update", "v2.0.0-beta.1+7", [](auto& s) { return s.offer_update == "v2.0.0-beta.1+7"; }},
      {"offer_update", "off", [](auto& s) { return s.offer_update.empty(); }},
      {"offer_update", "1.1.0 beta", nullptr},
      {"offer_update", "1.1.0\tversion:9", nullptr},
      {"delay_ms", "250", [](auto& s) { return s.delay_ms == 250; }},
      {"delay_ms", "60001", nullptr},
      {"no_such_switch", "1", nullptr},
  };
  for (const auto& c : cases) {
    Switches s;
    s.status_code = 418;  // a refused value must leave everything as it was
    // Rows that turn a switch off profit too: "0" for status_code and "off" for offer_update have
    // to clear a value that is really set.
    s.offer_update = "0.9.0";
    auto result = apply_switch(s, c.name, c.value);
    // An empty std::function tests as false, which marks the rows to be refused.
    if (c.holds) {
      ASSERT_TRUE(result) << c.name << "=" << c.value << ": " << result.error();
      EXPECT_TRUE(c.holds(s)) << c.name << "=" << c.value;
    } else {
      ASSERT_FALSE(result) << c.name << "=" << c.value << " was accepted";
      // The message has to name the switch, also when the switch does not exist.
      EXPECT_NE(result.error().find(c.name), std::string::npos) << result.error();
      EXPECT_EQ(s.status_code, 418);
      EXPECT_EQ(s.offer_update, "0.9.0");
    }
  }
}

// "0" is the one word that turns off any switch, in demos and scripts alike.
TEST(Switches, ZeroTurnsEverySwitchOff) {
  // Each field gets a value other than its default, so a switch that ignores "0" shows up in the
  // final comparison. A new switch needs a line here, or the test proves nothing about it.
  Switches s;
  s.status_code = 500;
  s.status_json = 1;
  s.chart_day_404 = s.no_event = s.no_length = s.corrupt_package = s.no_ranges = true;
  s.slow_download = 10;
  s.stall_download = 10;
  s.changed_file = "x";
  s.offer_update = "1.0.1";
  s.delay_ms = 10;
  // Going through the table, not a list of names, brings in new switches by themselves.
  for (const auto& info : switch_table()) ASSERT_TRUE(apply_switch(s, info.name, "0")) << info.name;
  // Comparing the JSON forms checks all reported fields at once and prints both sides on a
  // mismatch.
  EXPECT_EQ(to_json(s), to_json(Switches{}));
}

TEST(Options, CommandLinesAreReadOrRefused) {
  struct Case {
    // Arguments only, without the program name in front.
    std::vector<std::string_view> args;
    std::function<bool(const Options&)> holds;
    const char* error;  // part of the message when refused
  };
  // Both "--port 0" and "--port=8080" are valid forms. Switches are spelled with dashes here, but
  // their errors use the underscore name, hence "status_code" in the refused row. A yes-or-no
  // switch may stand alone and then means on, while "--slow-download" must have a value. The slash
  // at the end of a base URL is dropped.
  const Case cases[] = {
      {{}, [](auto& o) { return o.port == 47800 && o.host == "127.0.0.1" && !o.help; }, nullptr},
      {{"--port", "0"}, [](auto& o) { return o.port == 0; }, nullptr},
      {{"--port=8080", "--host", "::1"}, [](auto& o) { return o.port == 8080 && o.host == "::1"; }, nullptr},
      {{"--port", "70000"}, nullptr, "0 to 65535"},
      {{"--port", "12x"}, nullptr, "0 to 65535"},
      {{"--port"}, nullptr, "needs a value"},
      {{"--data-dir", ""}, nullptr, "non-empty"},
      {{"--data-dir", "d", "--game-record", "r.jsonl", "--update-key", "k"},
       [](auto& o) { return o.data_dir == "d" && o.game_record == "r.jsonl" && o.update_key == "k"; },
       nullptr},
      {{"--base-url", "http://example.test:8/"},
       [](auto& o) { return o.base_url == "http://example.test:8"; },
       nullptr},
      {{"--base-url", "ftp://x"}, nullptr, "http://"},
      {{"--chart-day-404"}, [](auto& o) { return o.switches.chart_day_404; }, nullptr},
      {{"--chart-day-404=0"}, [](auto& o) { return !o.switches.chart_day_404; }, nullptr},
      {{"--status-code", "503", "--offer-update=1.2.0"},
       [](auto& o) { return o.switches.status_code == 503 && o.switches.offer_update == "1.2.0"; },
       nullptr},
      {{"--stall-download", "64k"}, [](auto& o) { return o.switches.stall_download == 65536u; }, nullptr},
      {{"--slow-download"}, nullptr, "needs a value"},
      {{"--status-code", "abc"}, nullptr, "status_code"},
      {{"--print-pubkey", "--quiet", "-h"},
       [](auto& o) { return o.print_pubkey && o.quiet && o.help; },
       nullptr},
      {{"--help=1"}, nullptr, "takes no value"},
      {{"--bogus"}, nullptr, "unknown option --bogus"},
      {{"stray"}, nullptr, "unexpected argument"},
  };
  for (const auto& c : cases) {
    // Joined only to show in failure messages which row went wrong.
    std::string line;
    for (auto a : c.args) line += std::string(a) + " ";
    auto options = parse_options(c.args);
    if (c.holds) {
      ASSERT_TRUE(options) << line << ": " << options.error();
      EXPECT_TRUE(c.holds(*options)) << line;
    } else {
      ASSERT_FALSE(options) << line << " was accepted";
      // Only refused rows get here, so a row without a check must have an error text; a null
      // pointer would break the search.
      EXPECT_NE(options.error().find(c.error), std::string::npos) << line << ": " << options.error();
    }
  }
}

}  // namespace
}  // namespace devserver
