// The self-update's pure rules: the request URL, the version order, the feed document, the platform
// entry, the installer's recognition and the two quoting rules of its command line.
#include <gtest/gtest.h>

#include "fixtures/client/zip_builder.h"
#include "updater/feed.h"
#include "updater/installer.h"
#include "updater/updater.h"
#include "updater/version.h"
#include "support/temp_env.h"

namespace valdren::test {
namespace {

using namespace updater;

// The endpoint knows a placeholder in two spellings, plain braces and braces written as %7B and
// %7D, and may mix or repeat them: `{{target}}-{{target}}` becomes `windows-windows`. The version
// is percent-encoded as it goes in. "+" turns into %2B, the UTF-8 bytes C3 A9 into %C3%A9 and the
// control bytes 01 and 7F into %01 and %7F, while a space, dots and hyphens stay.
TEST(UpdateUrl, ReplacesEveryPlaceholderInBothForms) {
  const std::string tmpl = "https://upd.example/update/{{target}}/{{arch}}/{{current_version}}";
  struct Case {
    std::string endpoint, version, expected;
  } cases[] = {
      {tmpl, "1.0.0", "https://upd.example/update/windows/x86_64/1.0.0"},
      {"https://u/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/"
       "%7B%7Bcurrent_version%7D%7D?kind=%7B%7Bbundle_type%7D%7D",
       "1.0.0", "https://u/windows/x86_64/1.0.0?kind=nsis"},
      {"https://u/{{bundle_type}}/{{target}}-{{target}}/{{arch}}%7B%7Barch%7D%7D", "1.0.0",
       "https://u/nsis/windows-windows/x86_64x86_64"},
      // Build metadata: "+" would read as a space on the server.
      {tmpl, "1.0.0+5", "https://upd.example/update/windows/x86_64/1.0.0%2B5"},
      {tmpl, "1.0.0-beta.1", "https://upd.example/update/windows/x86_64/1.0.0-beta.1"},
      {"https://u/{{current_version}}", "1.0.0-\xC3\xA9", "https://u/1.0.0-%C3%A9"},
      {"https://u/{{current_version}}", std::string("a\x01 b\x7F", 5), "https://u/a%01 b%7F"},
      // Only the exact forms count.
      {"https://u/%7b%7btarget%7d%7d/{{Target}}/{{target}/{{os}}", "1.0.0",
       "https://u/%7b%7btarget%7d%7d/{{Target}}/{{target}/{{os}}"},
      {"https://u/fixed", "1.0.0", "https://u/fixed"},
      // A replaced value is never scanned again for placeholders.
      {"https://u/{{current_version}}", "{{target}}", "https://u/{{target}}"},
  };
  for (const auto& c : cases) {
    // A default Identity stands for windows, x86_64 and nsis, which is where those words in the
    // expected URLs come from. Other defaults would break this table and the platform tests below.
    EXPECT_EQ(build_update_url(c.endpoint, c.version, Identity{}), c.expected)
        << c.endpoint << " / " << c.version;
  }
  Identity other{"linux", "aarch64", "msi"};
  EXPECT_EQ(build_update_url("https://u/{{target}}/{{arch}}/{{bundle_type}}", "2.0.0", other),
            "https://u/linux/aarch64/msi");
}

TEST(UpdateUrl, PlainHttpOnlyReachesThisComputer) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://upd.example/update/windows/x86_64/1.0.0", true},
      {"HTTPS://upd.example/x", true},
      {"http://127.0.0.1:47800/update/windows/x86_64/1.0.0", true},
      {"http://127.1.2.3/x", true},
      {"http://localhost:8080/x", true},
      {"http://LOCALHOST/x", true},
      {"http://[::1]:8080/x", true},
      {"http://user@127.0.0.1/x", true},
      {"http://upd.example/x", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"http://localhost.evil.example/x", false},
      {"http://127.0.0.1@evil.example/x", false},
      {"http://128.0.0.1/x", false},
      {"http://127.0.0.256/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///tmp/feed.json", false},
      {"upd.example/x", false},
  };
  for (const auto& c : cases) {
    auto ok = check_endpoint_scheme(c.url);
    EXPECT_EQ(ok.has_value(), c.allowed) << c.url;
    if (!ok) {
      EXPECT_NE(ok.error().find(c.url), std::string::npos) << ok.error();
    }
  }
}

// Gives an ordering the symbol used in the tables, so a failed row prints as "<" against ">".
// Orderings can be compared with a literal 0, which tells the three outcomes apart.
std::string text(std::strong_ordering o) {
  return o == 0 ? "==" : (o < 0 ? "<" : ">");
}

// Numbers compare by value, so 1.10.0 is above 1.9.0. Pre-release parts are taken one by one: a
// numeric part ranks below a textual one, text goes by ASCII ("Z" before "a"), and the list that
// runs out first is the lower. The longest run of nines does not fit in 64 bits, so such parts
// cannot simply be converted to a 64-bit integer.
TEST(VersionOrder, FollowsSemanticVersionRules) {
  struct Case {
    std::string a, b, order;
  } cases[] = {
      {"1.0.0", "1.0.0", "=="},
      {"1.0.0", "2.0.0", "<"},
      {"1.10.0", "1.9.0", ">"},
      {"1.0.10", "1.0.9", ">"},
      {"0.9.99", "1.0.0", "<"},
      {"18446744073709551615.0.0", "18446744073709551614.99.99", ">"},
      // Pre-releases rank below their release.
      {"1.0.0-beta.1", "1.0.0", "<"},
      {"1.0.0-rc.1", "0.9.0", ">"},
      {"1.0.0-alpha", "1.0.0-alpha.1", "<"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", "<"},
      {"1.0.0-alpha.beta", "1.0.0-beta", "<"},
      {"1.0.0-beta", "1.0.0-beta.2", "<"},
      {"1.0.0-beta.2", "1.0.0-beta.11", "<"},
      {"1.0.0-beta.11", "1.0.0-rc.1", "<"},
      {"1.0.0-1", "1.0.0-a", "<"},
      {"1.0.0-Z", "1.0.0-a", "<"},
      {"1.0.0-99999999999999999999", "1.0.0-9999999999999999999", ">"},
      // Build metadata counts last, in the same way.
      {"1.0.0+5", "1.0.0+6", "<"},
      {"1.0.0+10", "1.0.0+9", ">"},
      {"1.0.0", "1.0.0+1", "<"},
      {"1.0.0+a", "1.0.0+1", ">"},
      {"1.0.0+b.1", "1.0.0+b.1.x", "<"},
      // Equal numbers with leading zeros (allowed in build metadata) fall back to the text.
      {"1.0.0+007", "1.0.0+7", "<"},
      {"1.0.0-rc.1+b", "1.0.0-rc.1", ">"},
      {"1.0.0-rc.1+b", "1.0.0", "<"},
      {"1.0.1+0", "1.0.0+9", ">"},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    // Semantic Versioning gives build metadata no rank, but here it breaks ties. It comes after
    // the rest: 1.0.1+0 is above 1.0.0+9 because the numbers have already decided.
    EXPECT_EQ(text(compare(*a, *b)), c.order) << c.a << " vs " << c.b;
    // `0 <=> x` turns an ordering round, so a row also checks its swapped pair: with 1.0.0 below
    // 2.0.0, 2.0.0 has to be above 1.0.0.
    EXPECT_EQ(text(compare(*b, *a)), text(0 <=> compare(*a, *b))) << c.b << " vs " << c.a;
  }
}

// 18446744073709551615 is the largest unsigned 64-bit value and parses; one more must be refused,
// not wrap round to 0. Leading zeros are refused in the three numbers and in numeric pre-release
// parts (1.0.0-01) but pass in build metadata (1.0.0+001.a-b). A leading v is refused too, since
// removing it is the separate job of without_v_prefix.
TEST(VersionOrder, ParsesOnlyWellFormedVersions) {
  for (std::string good : {"0.0.0", "1.2.3", "1.0.0-0", "1.0.0-x-y.z-1", "1.0.0+001.a-b",
                           "1.0.0-rc.1+build.5", "18446744073709551615.0.0"}) {
    auto v = parse_version(good);
    ASSERT_TRUE(v) << good << ": " << v.error();
    // Writing the version back has to give the same text. The zeros in +001 must survive as well,
    // because the order falls back to that text when the numbers are equal.
    EXPECT_EQ(v->to_string(), good);
  }
  for (std::string bad : {"",          "1",          "1.0",        "1.0.0.0",
                          "01.0.0",    "1.00.0",     "1.0.0-",     "1.0.0-01",
                          "1.0.0+",    "1.0.0-a..b", "1.0.0+a..b", " 1.0.0",
                          "1.0.0 ",    "a.b.c",      "v1.0.0",     "1.0.0-\xC3\x9F",
                          "1.0.0+a+b", "-1.0.0",     "1.-1.0",     "18446744073709551616.0.0",
                          "1..0"}) {
    auto v = parse_version(bad);
    EXPECT_FALSE(v) << "accepted \"" << bad << "\"";
    if (!v) {
      EXPECT_NE(v.error().find("invalid version"), std::string::npos) << v.error();
    }
  }
  EXPECT_EQ(without_v_prefix("v1.2.0"), "1.2.0");
  EXPECT_EQ(without_v_prefix("vvv1.2.0"), "1.2.0");
  EXPECT_EQ(without_v_prefix("V1.2.0"), "V1.2.0");
  EXPECT_EQ(without_v_prefix("1.2.0"), "1.2.0");
}

// A zero offset of either sign becomes Z, but other offsets are kept and not converted to UTC.
// Trailing zeros of the fraction go, so .500 becomes .5 and .000 vanishes together with its dot.
// Digits after the ninth are cut: .1234567891 becomes .123456789.
TEST(FeedDates, AreRewrittenInCanonicalRfc3339) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2020-06-22T19:25:57Z", "2020-06-22T19:25:57Z"},
      {"2020-06-22t19:25:57z", "2020-06-22T19:25:57Z"},
      {"2020-06-22T19:25:57.500+02:00", "2020-06-22T19:25:57.5+02:00"},
      {"2020-06-22T19:25:57.000Z", "2020-06-22T19:25:57Z"},
      {"2020-06-22T19:25:57.1234567891Z", "2020-06-22T19:25:57.123456789Z"},
      {"2020-06-22T19:25:57+00:00", "2020-06-22T19:25:57Z"},
      {"2020-06-22T19:25:57-00:00", "2020-06-22T19:25:57Z"},
      {"2020-06-22T19:25:57-05:30", "2020-06-22T19:25:57-05:30"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
  };
  for (const auto& c : cases) {
    auto got = normalize_rfc3339(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error();
    EXPECT_EQ(*got, c.out) << c.in;
  }
  // Many of these are close neighbours of accepted dates. 1900 is divisible by 100 but not by 400,
  // so it has no 29 February, while 2000 has one. Second 60, the leap second, passes at 23:59 but
  // not at 23:58. An offset needs its colon, and a dot needs a digit after it.
  for (std::string bad :
       {"", "2020-06-22", "2020-06-22 19:25:57Z", "2020-06-22T19:25:57", "2020-06-22T19:25:57Zjunk",
        "2020-13-01T00:00:00Z", "2020-00-01T00:00:00Z", "2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z",
        "2020-04-31T00:00:00Z", "2020-06-22T24:00:00Z", "2020-06-22T19:60:00Z", "2020-06-22T23:58:60Z",
        "2020-06-22T19:25:57.Z", "2020-06-22T19:25:57+24:00", "2020-06-22T19:25:57+0200",
        "20-06-22T19:25:57Z", "2020-6-22T19:25:57Z", "June 22, 2020"}) {
    EXPECT_FALSE(normalize_rfc3339(bad)) << "accepted \"" << bad << "\"";
  }
}

// `version` is preferred and `name` stands in when it is missing. The download is described by
// `url` and `signature` at the top or by `platforms`. A null `platforms` counts as absent, so that
// row falls back to the top level and fails on its missing signature. A member of the wrong type,
// such as the number 12 as version, is an error and not treated as absent.
TEST(FeedDocument, DecodesMembersAndRejectsBrokenOnes) {
  const Json entry = {{"url", "https://dl/x.exe"}, {"signature", "c2ln"}};
  struct Case {
    std::string name;
    Json doc;
    std::string version_or_error;  // a version on success, the start of the error otherwise
    bool ok;
  } cases[] = {
      {"version", {{"version", "1.2.0"}, {"url", "u"}, {"signature", "s"}}, "1.2.0", true},
      {"leading v", {{"version", "v1.2.0"}, {"url", "u"}, {"signature", "s"}}, "1.2.0", true},
      {"name instead", {{"name", "vv2.0.0-rc.1"}, {"url", "u"}, {"signature", "s"}}, "2.0.0-rc.1", true},
      {"version wins over name",
       {{"version", "1.2.0"}, {"name", "9.9.9"}, {"url", "u"}, {"signature", "s"}},
       "1.2.0",
       true},
      {"platforms only", {{"version", "1.2.0"}, {"platforms", {{"windows-x86_64", entry}}}}, "1.2.0", true},
      {"no version", {{"url", "u"}, {"signature", "s"}}, "the `version` field was not set", false},
      {"version not text", {{"version", 12}, {"url", "u"}, {"signature", "s"}}, "the `version` field", false},
      {"version not semver",
       {{"version", "latest"}, {"url", "u"}, {"signature", "s"}},
       "invalid version",
       false},
      {"notes not text",
       {{"version", "1.2.0"}, {"notes", 5}, {"url", "u"}, {"signature", "s"}},
       "the `notes` field",
       false},
      {"bad date",
       {{"version", "1.2.0"}, {"pub_date", "yesterday"}, {"url", "u"}, {"signature", "s"}},
       "invalid value for `pub_date`: ",
       false},
      {"no url", {{"version", "1.2.0"}, {"signature", "s"}}, std::string(kUrlMissing), false},
      {"no signature", {{"version", "1.2.0"}, {"url", "u"}}, std::string(kSignatureMissing), false},
      {"null platforms",
       {{"version", "1.2.0"}, {"platforms", nullptr}, {"url", "u"}},
       std::string(kSignatureMissing),
       false},
      {"platforms not an object", {{"version", "1.2.0"}, {"platforms", "x"}}, "the `platforms` field", false},
      {"not an object", Json::array({1, 2}), "the updater response is a JSON array", false},
  };
  for (const auto& c : cases) {
    auto release = decode_feed(c.doc);
    ASSERT_EQ(release.has_value(), c.ok) << c.name << ": " << (release ? "" : release.error());
    if (c.ok) {
      EXPECT_EQ(release->version.to_string(), c.version_or_error) << c.name;
      // `raw` keeps the document as it came: in the "leading v" row it still says "v1.2.0",
      // although the parsed version prints as 1.2.0.
      EXPECT_EQ(release->raw, c.doc) << c.name;
    } else {
      EXPECT_TRUE(release.error().starts_with(c.version_or_error)) << c.name << ": " << release.error();
    }
  }

  // The zero fraction and zero offset make the two copies of the date differ: `date` is rewritten
  // to 2024-05-01T10:00:00Z, `raw` keeps the text that was sent. The unknown member `extra` must
  // cause no error and stay in `raw`.
  Json full = {
      {"version", "1.2.0"},        {"notes", "Javitasok"}, {"pub_date", "2024-05-01T10:00:00.000+00:00"},
      {"url", "https://dl/x.exe"}, {"signature", "c2ln"},  {"extra", {1, 2, 3}}};
  auto release = decode_feed(full);
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->notes, "Javitasok");
  EXPECT_EQ(release->date, "2024-05-01T10:00:00Z");
  EXPECT_EQ(release->raw, full);
  auto bare = decode_feed({{"version", "1.2.0"}, {"url", "u"}, {"signature", "s"}, {"notes", nullptr}});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->notes);
  EXPECT_FALSE(bare->date);
}

// Two keys are tried in turn, windows-x86_64-nsis and then windows-x86_64. An entry that is not an
// object, or lacks a signature, is passed over, so a broken nsis entry still leads to "plain". An
// msi entry does not stand in for a missing nsis one. Decoding succeeds even when nothing fits;
// the refusal comes from choose_platform and names both keys.
TEST(FeedDocument, ChoosesTheInstallerKindEntryThenTheArchitectureEntry) {
  // The signature is derived from the url, so the test can tell that both values came from the
  // same entry: "nsis" must arrive with "sig-nsis".
  auto e = [](std::string url) { return Json{{"url", url}, {"signature", "sig-" + url}}; };
  struct Case {
    std::string name;
    Json platforms;
    std::string url;  // empty: no entry fits
  } cases[] = {
      {"both", {{"windows-x86_64", e("plain")}, {"windows-x86_64-nsis", e("nsis")}}, "nsis"},
      {"only architecture", {{"windows-x86_64", e("plain")}, {"linux-x86_64", e("linux")}}, "plain"},
      {"kind entry without signature",
       {{"windows-x86_64-nsis", {{"url", "nsis"}}}, {"windows-x86_64", e("plain")}},
       "plain"},
      {"kind entry not an object",
       {{"windows-x86_64-nsis", "nsis"}, {"windows-x86_64", e("plain")}},
       "plain"},
      {"url not text", {{"windows-x86_64-nsis", {{"url", 1}, {"signature", "s"}}}}, ""},
      {"another kind only", {{"windows-x86_64-msi", e("msi")}}, ""},
      {"other platforms only", {{"darwin-aarch64", e("mac")}, {"linux-x86_64", e("linux")}}, ""},
      {"empty", Json::object(), ""},
  };
  for (const auto& c : cases) {
    auto release = decode_feed({{"version", "1.2.0"}, {"platforms", c.platforms}});
    ASSERT_TRUE(release) << c.name;
    auto chosen = choose_platform(*release, Identity{});
    if (c.url.empty()) {
      ASSERT_FALSE(chosen) << c.name;
      EXPECT_NE(chosen.error().find("`windows-x86_64-nsis`, `windows-x86_64`"), std::string::npos)
          << chosen.error();
    } else {
      ASSERT_TRUE(chosen) << c.name << ": " << chosen.error();
      EXPECT_EQ(chosen->url, c.url) << c.name;
      EXPECT_EQ(chosen->signature, "sig-" + c.url) << c.name;
    }
  }
  auto top = decode_feed({{"version", "1.2.0"}, {"url", "https://dl/top.exe"}, {"signature", "s"}});
  ASSERT_TRUE(top);
  auto chosen = choose_platform(*top, Identity{});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->url, "https://dl/top.exe");
  EXPECT_EQ(platform_keys(Identity{}), (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
}

TEST(InstallerQuoting, NsisArguments) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"--flag=value", "--flag=value"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {"/S", R"("/S")"},
      {"C:/Games", R"("C:/Games")"},
      {R"(C:\Games\)", R"(C:\Games\)"},
      {R"(C:\My Games\)", R"("C:\My Games\\")"},
      {R"(a\b c)", R"("a\b c")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b c)", R"("a\\\"b c")"},
      {R"(two\\ x)", R"("two\\ x")"},
      {R"(end\\ )", R"("end\\ ")"},
      {R"(x"y)", R"(x"y)"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_nsis_argument(c.in), c.out) << c.in;
}

// The result goes inside LAUNCHAPPARGS="...", where a quote is written twice. An enclosing quote
// therefore takes two characters and a quote from the text four: `say "hi"` ends in four for its
// own quote and two for the enclosing one. If an argument starts with a dash and has "=", just its
// value is enclosed; `x=a b` lacks the dash and `-no-value b` the "=", so they are enclosed whole.
TEST(InstallerQuoting, MsiPropertyArguments) {
  struct Case {
    std::vector<std::string> in;
    std::string out;
  } cases[] = {
      {{}, ""},
      {{""}, R"("""")"},
      {{"plain"}, "plain"},
      {{"-k=v"}, "-k=v"},
      {{"a b"}, R"(""a b"")"},
      {{R"(say "hi")"}, R"(""say """"hi"""""")"},
      {{R"(x"y)"}, R"(""x""""y"")"},
      {{"-name=a b"}, R"(-name=""a b"")"},
      {{"--dir=C:\\My Games"}, R"(--dir=""C:\My Games"")"},
      {{R"(--v="x")"}, R"(--v=""""""x"""""")"},
      {{"-no-value b"}, R"(""-no-value b"")"},
      {{"x=a b"}, R"(""x=a b"")"},
      {{"a", "b c", ""}, R"(a ""b c"" """")"},
  };
  // An empty argument is kept as four quotes, an empty enclosed text, so it does not vanish from
  // the list. An empty list has no first element to print, hence "(none)".
  for (const auto& c : cases) {
    EXPECT_EQ(msi_property_arguments(c.in), c.out) << (c.in.empty() ? "(none)" : c.in[0]);
  }
}

// The same options feed both installers. For NSIS the mode is /P, /S or, with basic UI, no switch
// at all; msiexec gets /passive, /quiet or /qb+. Relaunching adds /ARGS followed by the launcher's
// arguments, and /R except in basic UI. For msiexec it adds two properties, with LAUNCHAPPARGS
// present even when empty. Without relaunching these are left out.
TEST(InstallerStart, NsisAndMsiCommandLines) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    InstallMode mode;
    bool relaunch;
    V launcher_args, installer_args;
    V nsis, msi_tail;
  } cases[] = {
      {"passive, relaunch",
       InstallMode::passive,
       true,
       {},
       {},
       V{"/P", "/UPDATE", "/R", "/ARGS"},
       V{"/passive", "/promptrestart", "AUTOLAUNCHAPP=True", R"(LAUNCHAPPARGS="")"}},
      {"passive, no relaunch",
       InstallMode::passive,
       false,
       {},
       {},
       V{"/P", "/UPDATE"},
       V{"/passive", "/promptrestart"}},
      {"quiet",
       InstallMode::quiet,
       true,
       {},
       {},
       V{"/S", "/UPDATE", "/R", "/ARGS"},
       V{"/quiet", "/promptrestart", "AUTOLAUNCHAPP=True", R"(LAUNCHAPPARGS="")"}},
      {"basic UI",
       InstallMode::basic_ui,
       true,
       {},
       {},
       V{"/UPDATE", "/ARGS"},
       V{"/qb+", "/promptrestart", "AUTOLAUNCHAPP=True", R"(LAUNCHAPPARGS="")"}},
      {"launcher arguments",
       InstallMode::passive,
       true,
       {"--x", "a b"},
       {},
       V{"/P", "/UPDATE", "/R", "/ARGS", "--x", R"("a b")"},
       V{"/passive", "/promptrestart", "AUTOLAUNCHAPP=True", R"(LAUNCHAPPARGS="--x ""a b""")"}},
      {"installer arguments",
       InstallMode::passive,
       false,
       {},
       {"/D=C:\\X"},
       V{"/P", "/UPDATE", "/D=C:\\X"},
       V{"/passive", "/promptrestart", "/D=C:\\X"}},
  };
  for (const auto& c : cases) {
    LaunchOptions options;
    options.mode = c.mode;
    options.relaunch = c.relaunch;
    options.launcher_args = c.launcher_args;
    options.installer_args = c.installer_args;
    // The path contains a space, which shows the difference between the plans: as `program` it
    // stays bare, but as a parameter of msiexec the package path needs quotes.
    auto nsis = nsis_launch_plan("/tmp/Valdren Launcher-1.2.0-updater-abcdef/setup.exe", options);
    EXPECT_EQ(nsis.program, "/tmp/Valdren Launcher-1.2.0-updater-abcdef/setup.exe") << c.name;
    EXPECT_EQ(nsis.parameters, c.nsis) << c.name;
    auto msi = msi_launch_plan("/tmp/Valdren Launcher-1.2.0-updater-abcdef/p.msi", options, "C:\\Windows");
    EXPECT_EQ(msi.program, "C:\\Windows\\System32\\msiexec.exe") << c.name;
    // These two parameters are the same in each row, so the table holds just what follows them.
    V expected = {"/i", "\"/tmp/Valdren Launcher-1.2.0-updater-abcdef/p.msi\""};
    expected.insert(expected.end(), c.msi_tail.begin(), c.msi_tail.end());
    EXPECT_EQ(msi.parameters, expected) << c.name;
  }
  // Without a Windows folder there is no full path to build, and the bare program name is left.
  EXPECT_EQ(msi_launch_plan("p.msi", LaunchOptions(), std::nullopt).program, "msiexec.exe");
}

// The version goes in whole, pre-release part included, and the kind decides the extension. The
// last part of the folder name is handed in by the caller, which makes the result predictable
// here.
TEST(InstallerFiles, NamesFollowProductAndVersion) {
  EXPECT_EQ(installer_folder_name("Valdren Launcher", "1.2.0", "aB3dE9"),
            "Valdren Launcher-1.2.0-updater-aB3dE9");
  EXPECT_EQ(installer_file_name("Valdren Launcher", "1.2.0", InstallerKind::nsis),
            "Valdren Launcher-1.2.0-installer.exe");
  EXPECT_EQ(installer_file_name("Valdren Launcher", "1.2.0-rc.1", InstallerKind::msi),
            "Valdren Launcher-1.2.0-rc.1-installer.msi");
}

TEST(InstallerRecognition, ByFirstBytesAndZipEntries) {
  const std::string cfb("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  // A valid zip without entries is just its end record: the four-byte marker and 18 zero bytes, 22
  // in all.
  const std::string empty_zip = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  struct Case {
    std::string name, bytes;
    std::optional<InstallerKind> kind;  // nullopt: refused
    std::optional<std::string> extracted;
    std::string error;
  } cases[] = {
      {"executable", std::string("MZ\x90\0\3\0", 6) + "rest", InstallerKind::nsis, std::nullopt, ""},
      {"bare MZ", "MZ", InstallerKind::nsis, std::nullopt, ""},
      {"msi", cfb + "rest", InstallerKind::msi, std::nullopt, ""},
      {"zip with exe",
       ZipBuilder().file("readme.txt", "hello").file("setup/Valdren Setup.exe", "MZ-inside").bytes(),
       InstallerKind::nsis, "MZ-inside", ""},
      {"zip with msi, stored", ZipBuilder().file("pkg.msi", cfb + "x", ZIP_CM_STORE).bytes(),
       InstallerKind::msi, cfb + "x", ""},
      {"zip takes the first match", ZipBuilder().file("a.msi", "first").file("b.exe", "second").bytes(),
       InstallerKind::msi, "first", ""},
      {"zip name ending in exe without a dot", ZipBuilder().file("runexe", "x").bytes(), InstallerKind::nsis,
       "x", ""},
      {"zip without installer", ZipBuilder().file("readme.txt", "x").file("setup.exe.txt", "y").bytes(),
       std::nullopt, std::nullopt, std::string(kInvalidBinary)},
      {"empty zip", empty_zip, std::nullopt, std::nullopt, std::string(kInvalidBinary)},
      {"broken zip", std::string("PK\x03\x04", 4) + "garbage", std::nullopt, std::nullopt,
       "invalid Zip archive: "},
      {"PK without a marker", "PKgarbage", std::nullopt, std::nullopt, std::string(kInvalidBinary)},
      {"empty", "", std::nullopt, std::nullopt, std::string(kInvalidBinary)},
      {"one byte", "M", std::nullopt, std::nullopt, std::string(kInvalidBinary)},
      {"lower-case mz", "mz", std::nullopt, std::nullopt, std::string(kInvalidBinary)},
      {"script", "#!/bin/sh\n", std::nullopt, std::nullopt, std::string(kInvalidBinary)},
      {"short compound signature", cfb.substr(0, 7), std::nullopt, std::nullopt, std::string(kInvalidBinary)},
  };
  for (const auto& c : cases) {
    auto got = recognise_installer(c.bytes);
    if (!c.kind) {
      ASSERT_FALSE(got) << c.name;
      // Refusals differ by cause: bytes that carry a zip marker but cannot be read give a zip
      // error, whereas a readable zip without an installer gives kInvalidBinary, like unknown
      // bytes.
      EXPECT_TRUE(got.error().starts_with(c.error)) << c.name << ": " << got.error();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->kind, *c.kind) << c.name;
    // `extracted` holds the entry's bytes when the installer came out of a zip. It is nullopt when
    // the download is itself the installer, so no second copy is expected.
    EXPECT_EQ(got->extracted, c.extracted) << c.name;
  }
}

// Trailing blanks and line ends are dropped, so "msi\r\n" reads as msi. What remains must be a
// known kind in lower case; "NSIS", "wix" and an empty file give nullopt, the same as no file.
TEST(InstallerKind, ReadFromWhatTheInstallerLeftBesideTheProgram) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"nsis", "nsis"},
      {"msi\r\n", "msi"},
      {"nsis ", "nsis"},
      {"NSIS", std::nullopt},
      {"wix", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [content, expected] : cases) {
    TempDir dir;
    // For nullopt no file is made, which is a different case from the row that writes an empty
    // one.
    if (content) write_file(dir / "installer-kind.txt", *content);
    EXPECT_EQ(installer_kind_beside(dir.path()), expected) << content.value_or("(no file)");
  }
}

}  // namespace
}  // namespace valdren::test
