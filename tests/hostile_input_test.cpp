// What the launcher takes from servers and from the page: the addresses the client commands fetch are
// held to the client download server, and every document read is held to a size and a nesting depth.
// Each refusal ends in the command's usual failure form and the process carries on.
#include <gtest/gtest.h>

#include "client/download_address.h"
#include "client/install.h"
#include "client/update_check.h"
#include "client/verify.h"
#include "fixtures/client/hostile.h"
#include "fixtures/client/package_server.h"
#include "command/dispatcher.h"
#include "command/json_limits.h"
#include "host/shell/page_rules.h"
#include "updater/feed.h"
#include "net/http.h"
#include "support/temp_env.h"

namespace valdren::test {
namespace {

using namespace std::chrono_literals;

// Far past kMaxJsonDepth, so code that followed these documents one call per level would risk
// running out of stack. The texts at kMaxJsonDepth and one above it test the exact boundary; this
// one tests the extreme.
constexpr std::size_t kHostileDepth = 100000;

// Wraps inner in the given number of objects, each under the member "a": two levels around the
// default give {"a":{"a":1}}, and zero levels give inner alone. It builds the text in a loop, so
// the depth costs the test itself no stack.
std::string nested_objects(std::size_t levels, const std::string& inner = "1") {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += "{\"a\":";
  out += inner;
  out += std::string(levels, '}');
  return out;
}

// Each text goes through both the depth count and the limited parse. The count looks at brackets
// and string boundaries, not at grammar: "[[],[],{}]" is two levels deep however many siblings it
// holds, and an unclosed run of brackets is as deep as it is long.
TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool within;
  } cases[] = {
      {"1", 0, true},
      {"{}", 1, true},
      {"{}", 0, false},
      {"[[]]", 1, false},
      {"[[],[],{}]", 2, true},
      {R"(["[[[[", "{{{{"])", 1, true},
      {R"(["\"[[[["])", 1, true},        // an escaped quote does not end the string
      {R"(["\\", [[]]])", 2, false},     // an escaped backslash does, and the brackets after it count
      {R"({"a\\":{"b":[]}})", 3, true},
      {"]]]]}}}[", 1, true},             // stray closers never go below the top
      {nested_arrays(kMaxJsonDepth), kMaxJsonDepth, true},
      {nested_arrays(kMaxJsonDepth + 1), kMaxJsonDepth, false},
      {nested_arrays(kHostileDepth), kMaxJsonDepth, false},
      {std::string(kHostileDepth, '['), kMaxJsonDepth, false},  // unclosed
      {"\"" + std::string(kHostileDepth, '[') + "\"", kMaxJsonDepth, true},
  };
  for (const auto& c : cases) {
    // The message shows at most 80 characters of the text, because some cases are over a hundred
    // thousand characters long.
    EXPECT_EQ(json_depth_within(c.text, c.limit), c.within) << c.text.substr(0, 80) << " limit " << c.limit;
    Json parsed = parse_json_within(c.text, nullptr, c.limit);
    // Only the refused texts have a fixed parse result. A text within the limit need not be JSON:
    // "]]]]}}}[" passes the depth count and still cannot be parsed.
    if (!c.within) {
      EXPECT_TRUE(parsed.is_discarded()) << c.text.substr(0, 80);
    }
  }
}

TEST(JsonDepth, DecodersTakeTheLimitAndRefuseDeeper) {
  // The extra value sits inside the manifest object, so its own depth plus one is the depth of the
  // whole text.
  auto manifest_with = [](const std::string& extra) {
    return R"({"version":"1","url":"u","extra":)" + extra + "}";
  };
  // The manifest object is the first level.
  EXPECT_TRUE(client::decode_manifest(manifest_with(nested_arrays(kMaxJsonDepth - 1))));
  // One level more than the accepted manifest above: the object plus kMaxJsonDepth arrays is one
  // past the limit.
  EXPECT_FALSE(client::decode_manifest(manifest_with(nested_arrays(kMaxJsonDepth))));
  EXPECT_FALSE(client::decode_manifest(manifest_with(nested_arrays(kHostileDepth))));
  EXPECT_FALSE(client::decode_manifest(nested_objects(kHostileDepth)));

  EXPECT_TRUE(client::decode_checksum_list(R"({"a":"00"})"));
  // The innermost value here is a checksum string like the accepted one, buried under the nesting.
  EXPECT_FALSE(client::decode_checksum_list(nested_objects(kHostileDepth, R"("00")")));
  EXPECT_FALSE(client::decode_checksum_list(R"({"a":)" + nested_arrays(kHostileDepth) + "}"));

  // The closing brace is left off, so each use below appends the extra value and then "}".
  const std::string feed = R"({"version":"1.2.0","url":"https://h/i","signature":"s","extra":)";
  auto within = updater::parse_feed(feed + nested_arrays(kMaxJsonDepth - 1) + "}");
  ASSERT_TRUE(within) << within.error();
  // The raw member keeps the whole document, including the member the feed has no use for. The sum
  // is the prefix, two brackets for each of the kMaxJsonDepth - 1 arrays, and the closing brace.
  // It holds because dump() writes no spaces, and the prefix has none either.
  EXPECT_EQ(within->raw.dump().size(), feed.size() + 2 * (kMaxJsonDepth - 1) + 1);
  // The second body has none of the feed's members, yet it gets the same error as the first, so
  // the depth is reported ahead of anything missing.
  for (const std::string& body : {feed + nested_arrays(kMaxJsonDepth) + "}", nested_objects(kHostileDepth)}) {
    auto deep = updater::parse_feed(body);
    ASSERT_FALSE(deep);
    // The inputs take the limit from kMaxJsonDepth while this text spells out 64, so changing the
    // constant means looking at the expected texts here and in the page and invoke tests.
    EXPECT_EQ(deep.error(), "the updater response is nested deeper than 64 levels");
  }
  // Text that is broken but shallow keeps the parser's own message. Only a fragment is compared,
  // as the rest is the library's wording.
  auto not_json = updater::parse_feed("{\"version\":");
  ASSERT_FALSE(not_json);
  EXPECT_NE(not_json.error().find("parse error"), std::string::npos) << not_json.error();
}

// The result holds the named members whose top-level value is a plain one. An "id" inside "args"
// is not picked up, and a named member holding an array or object is left out, which gives an
// empty object rather than a failure. Depth is no reason to refuse here: the first case reads id
// and key beside arguments of kHostileDepth levels.
TEST(JsonDepth, ShallowMembersReadsTheTopLevelOnly) {
  struct Case {
    std::string text;
    Json expected;  // discarded: not an object
  } cases[] = {
      {R"({"id":7,"key":"k","args":)" + nested_arrays(kHostileDepth) + "}", {{"id", 7}, {"key", "k"}}},
      {R"({"args":{"id":1,"key":"inner"},"id":2})", {{"id", 2}}},
      {R"({"id":[1],"key":{"a":1}})", Json::object()},
      {R"({"other":1})", Json::object()},
      {"[1,2]", Json(Json::value_t::discarded)},
      {"{\"id\":1", Json(Json::value_t::discarded)},
      {std::string(kHostileDepth, '{'), Json(Json::value_t::discarded)},
  };
  for (const auto& c : cases) {
    Json got = shallow_members(c.text, {"id", "key"});
    // A discarded value does not compare equal even to another discarded one, so this case has to
    // be asked for by is_discarded() and not by EXPECT_EQ.
    if (c.expected.is_discarded()) {
      EXPECT_TRUE(got.is_discarded()) << c.text.substr(0, 80);
    } else {
      EXPECT_EQ(got, c.expected) << c.text.substr(0, 80);
    }
  }
}

// A page message is checked for its key and its depth, and the refusal's kind tells the two apart.
// A message with the right key that is too deep is malformed and still carries its id; one with
// another key is foreign.
TEST(PageBridge, DeepMessagesAreAnsweredNotFollowed) {
  const std::string page = std::string(shell::kAppOrigin) + "/";
  auto message = [](const std::string& key, const std::string& args) {
    return R"({"key":")" + key + R"(","id":7,"cmd":"has_flag","args":)" + args + "}";
  };
  // The message object is the first level, its arguments the second.
  auto within = shell::accept_page_request(page, message("k", nested_objects(kMaxJsonDepth - 1)), "k");
  ASSERT_TRUE(within) << within.error().text;
  EXPECT_EQ(within->cmd, "has_flag");

  // With the message object around them, kMaxJsonDepth levels of arguments are already one too
  // many, so the smaller depth tests the boundary and the larger one the extreme.
  for (std::size_t depth : {kMaxJsonDepth, kHostileDepth}) {
    auto deep = shell::accept_page_request(page, message("k", nested_objects(depth)), "k");
    ASSERT_FALSE(deep) << depth;
    EXPECT_EQ(deep.error().kind, shell::RefusedRequest::Kind::malformed);
    // The id is recovered from a message that was refused for its depth, so the refusal can be
    // matched to the call that is waiting for it.
    EXPECT_EQ(deep.error().id, 7u);
    EXPECT_EQ(deep.error().text, "invalid request: the message is nested deeper than 64 levels");
  }
  // Without this run's key it is nobody's call, however deep.
  auto foreign = shell::accept_page_request(page, message("other", nested_objects(kHostileDepth)), "k");
  // This message is too deep as well, so the foreign result shows that the key decides before the
  // depth does.
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, shell::RefusedRequest::Kind::foreign);
}

// Two request lines go in, the first too deep and the second ordinary. Both must be answered in
// order, each under its own id, which shows that a refused line does not end the loop or swallow
// the next one.
TEST(InvokeHarness, DeepRequestLinesAreAnsweredWithTheirId) {
  TempDir home;
  std::string deep = R"({"id":3,"cmd":"has_flag","args":{"name":"x","more":)" +
                     nested_arrays(kHostileDepth) + "}}\n" + R"({"id":4,"cmd":"has_flag","args":{"name":"x"}})" +
                     "\n";
  // HOME and XDG_CONFIG_HOME point into the temporary directory, so the flags of whoever runs the
  // test do not affect the has_flag answer.
  auto run = run_invoke(deep, {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home / "cfg").string()}});
  EXPECT_EQ(run.exit_code, 0);
  // This one has to stop the test on failure, since the two lines are indexed right after it.
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0], Json({{"id", 3}, {"err", "request is nested deeper than 64 levels"}}));
  EXPECT_EQ(run.lines[1], Json({{"id", 4}, {"ok", false}}));
}

// An address passes when scheme, host, port and path all fit the base. Host and scheme ignore
// case, and port 443 equals no port for https. Dot segments are resolved before the path is
// compared, so /client/../x counts as /x and is refused under /client/. The path is matched by
// whole segments: /client fits the base /client/, but /clientele/x does not. Text before an "@" is
// not the host.
TEST(DownloadAddress, OnlyTheDownloadServerOverHttps) {
  struct Case {
    std::string base, url;
    bool allowed;
  } cases[] = {
      {"https://cdn.valdren.example", "https://cdn.valdren.example/data/latest.json", true},
      {"https://cdn.valdren.example", "HTTPS://CDN.Valdren.Example:443/data/checksum.json", true},
      {"https://cdn.valdren.example", "https://cdn.valdren.example/a/../data/latest.json", true},
      {"https://cdn.valdren.example", "http://cdn.valdren.example/data/latest.json", false},
      {"https://cdn.valdren.example", "https://cdn.valdren.example:8443/data/latest.json", false},
      {"https://cdn.valdren.example", "https://evil.example/data/latest.json", false},
      {"https://cdn.valdren.example", "https://cdn.valdren.example.evil.example/x", false},
      {"https://cdn.valdren.example", "https://cdn.valdren.example@evil.example/x", false},
      {"https://cdn.valdren.example", "https://127.0.0.1/data/latest.json", false},
      {"https://cdn.valdren.example", "http://127.0.0.1:47800/data/latest.json", false},
      {"https://cdn.valdren.example:8443/client/", "https://cdn.valdren.example:8443/client/latest.json", true},
      {"https://cdn.valdren.example:8443/client/", "https://cdn.valdren.example:8443/client", true},
      {"https://cdn.valdren.example:8443/client/", "https://cdn.valdren.example:8443/clientele/x", false},
      {"https://cdn.valdren.example:8443/client/", "https://cdn.valdren.example:8443/client/../x", false},
      {"https://cdn.valdren.example:8443/client/", "https://cdn.valdren.example/client/latest.json", false},
      // A development build against a local server reaches local servers on any port, and nothing else.
      {"http://127.0.0.1:47800", "http://127.0.0.1:47800/data/latest.json", true},
      {"http://127.0.0.1:47800", "http://127.0.0.1:39999/data/latest.json", true},
      {"http://127.0.0.1:47800", "https://localhost:39999/data/latest.json", true},
      {"http://127.0.0.1:47800", "http://[::1]:39999/x", true},
      {"http://127.0.0.1:47800", "http://0.0.0.0:1/data/latest.json", false},
      {"http://127.0.0.1:47800", "http://cdn.valdren.example/data/latest.json", false},
      {"http://127.0.0.1:47800", "https://cdn.valdren.example/data/latest.json", false},
      // Plain http elsewhere is never a development server.
      {"http://cdn.valdren.example", "http://cdn.valdren.example/data/latest.json", false},
      {"http://cdn.valdren.example", "http://127.0.0.1/data/latest.json", false},
      // What no request can be made of fails in the HTTP client's own words.
      {"https://cdn.valdren.example", "latest.json", true},
      {"https://cdn.valdren.example", "ftp://cdn.valdren.example/latest.json", true},
      {"not a base", "https://cdn.valdren.example/data/latest.json", false},
  };
  for (const auto& c : cases) {
    auto got = client::check_download_address(c.url, c.base);
    EXPECT_EQ(got.has_value(), c.allowed) << c.base << " " << c.url;
    if (!got) {
      // The error repeats both addresses exactly as given, with dot segments and a trailing slash
      // intact, not in the form used for the comparison.
      EXPECT_EQ(got.error(), "Nem engedelyezett letoltesi cim: " + c.url +
                                 " (csak https a kliens letoltoszerveren: " + c.base + ")");
    }
  }

  // The package rule is looser than the manifest rule: the package may be on another host, and
  // plain http is accepted when the manifest came over plain http too. A relative address passes
  // this check as well.
  const std::pair<std::string, std::string> packages[] = {
      {"https://cdn.valdren.example/latest.json", "https://other.example/client.zip"},
      {"http://127.0.0.1:1/latest.json", "http://127.0.0.1:1/client.zip"},
      {"https://cdn.valdren.example/latest.json", "client.zip"},
  };
  for (const auto& [manifest, package] : packages)
    EXPECT_TRUE(client::check_package_address(package, manifest)) << manifest << " " << package;
  // The host is the same on both sides; the step from https down to http alone is enough for the
  // refusal.
  auto plain = client::check_package_address("http://cdn.valdren.example/c.zip", "https://cdn.valdren.example/l");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(),
            "Nem engedelyezett letoltesi cim: http://cdn.valdren.example/c.zip (a csomag https helyett http "
            "cimen van)");
}

// The three client commands against servers that try it on.
class HostileServerTest : public IsolatedHome {
 protected:
  // The routes are registered before the server starts, and the base class is set up first because
  // home_ is used right after it.
  void SetUp() override {
    IsolatedHome::SetUp();
    // The verification's failures here are the server's, whether or not the machine has Wine.
    ASSERT_NO_FATAL_FAILURE(run_games_without_wine(home_.path()));
    // The body is made of 64 KiB pieces of spaces. JSON allows whitespace before a value, so the
    // content gives a reader no reason to stop and the size limit has to.
    serve_endless(hostile.server(), "/endless.json", std::string(64 * 1024, ' '));
    hostile.server().Get("/deep.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(nested_objects(kHostileDepth), "application/json");
    });
    hostile.start();
  }

  // With default options the address is held to the download base built into the launcher. That
  // base is on this computer, which is why the loopback servers in these tests can be reached
  // without naming another base.
  Answer check(const std::string& url, const client::NetOptions& options = {}) {
    return client::check_client_update_with({{"manifestUrl", url}, {"clientDir", dir.path().string()}}, options);
  }
  // The target is a subdirectory of dir, so a test can look there for anything the download left
  // behind.
  Answer download(const std::string& url, const client::NetOptions& options = {}) {
    CommandContext ctx = dispatcher.context();
    return client::download_client_with({{"manifestUrl", url}, {"targetDir", (dir / "game").string()}}, ctx,
                                        options);
  }
  // Uses a one-millisecond exit delay instead of the default. Whether an exit was asked for at all
  // is checked through the host's recorded exits.
  Answer verify(const std::string& url, const client::NetOptions& options = {}) {
    client::VerifyOptions v;
    v.net = options;
    v.exit_delay = 1ms;
    CommandContext ctx = dispatcher.context();
    return client::verify_install_checksums_with({{"checksumJsonUrl", url}, {"installPath", dir.path().string()}},
                                                 ctx, v);
  }

  // Each command's usual failure: the error text for the check, a result object and an "error" event
  // for the other two.
  void expect_failures(const std::string& url, const std::string& check_error,
                       const std::string& download_error, const std::string& verify_error,
                       const client::NetOptions& options = {}) {
    auto checked = check(url, options);
    // An ASSERT in this helper leaves only the helper. The calling test goes on with its next
    // statement, so every message names the url it belongs to.
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error(), check_error) << url;

    // The host is shared by all calls within one test, so events are counted from here. Exactly
    // one more is expected: the failing download reports its error and nothing before it.
    std::size_t before = host.events().size();
    auto downloaded = download(url, options);
    // The command itself succeeds; the failure is inside the result object, under "error" and
    // "success".
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(*downloaded, Json({{"error", download_error}, {"success", false}})) << url;
    auto events = host.events();
    ASSERT_EQ(events.size(), before + 1) << url;
    EXPECT_EQ(events.back().second, Json({{"message", download_error}, {"type", "error"}}));

    auto verified = verify(url, options);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(*verified, Json({{"error", verify_error}, {"ok", false}})) << url;
    // A verification that failed must not ask the launcher to exit.
    EXPECT_TRUE(host.exits().empty());
  }

  // The dispatcher is built on the host, so the host is declared first: members are destroyed in
  // reverse order, and the dispatcher goes before it.
  RecordingHost host;
  Dispatcher dispatcher{host};
  LoopbackServer hostile;
  TempDir dir;
};

// The check and the download both read a manifest and share its limit, while the verification
// reads a checksum list and has its own. The error text names the limit that was hit, so mixing
// the two up would show.
TEST_F(HostileServerTest, EndlessAndHugeDocumentsEndAtTheirLimit) {
  expect_failures(hostile.url("/endless.json"), net::too_large_text(kMaxManifestSize),
                  net::too_large_text(kMaxManifestSize), net::too_large_text(kMaxChecksumListSize));
  RawHttpServer huge(huge_length_response());
  expect_failures(huge.url("/data/latest.json"), net::too_large_text(kMaxManifestSize),
                  net::too_large_text(kMaxManifestSize), net::too_large_text(kMaxChecksumListSize));
  // The download ended at the manifest, so no package file was begun in the target directory.
  EXPECT_FALSE(fs::exists(dir / "game" / ".valdren_download.zip"));
}

// For these commands a document that is too deep gives the same text as one that cannot be
// decoded, unlike the updater feed, which names the depth.
TEST_F(HostileServerTest, DeepDocumentsAreNoDocuments) {
  expect_failures(hostile.url("/deep.json"), "error decoding response body", "error decoding response body",
                  "error decoding response body");
}

// The server is running and has proper documents to give, so a fetch that slipped through would be
// counted in its hits. Every command is tried on both paths, and the refusal must come before any
// request.
TEST_F(HostileServerTest, AddressesOffTheDownloadServerAreNeverFetched) {
  PackageServer server;
  server.put("/data/latest.json", manifest_json("1", server.url("/p.zip")));
  server.put("/data/checksum.json", "{}");
  client::NetOptions release;
  release.download_base = "https://cdn.valdren.example";
  for (const std::string path : {"/data/latest.json", "/data/checksum.json"}) {
    std::string url = server.url(path);
    std::string refused =
        "Nem engedelyezett letoltesi cim: " + url + " (csak https a kliens letoltoszerveren: https://cdn.valdren.example)";
    expect_failures(url, refused, refused, refused, release);
    EXPECT_EQ(server.hits(path), 0) << path;
  }

  // The launcher as built: its development server is on this computer, so other hosts are refused.
  std::string away = "http://0.0.0.0:1/data/latest.json";
  std::string refused = "Nem engedelyezett letoltesi cim: " + away +
                        " (csak https a kliens letoltoszerveren: " + std::string(config::download_base) + ")";
  // This goes through the dispatcher by command name with no options passed in, so it covers the
  // built-in download base and not one chosen by the test.
  auto answer = call(dispatcher, "check_client_update", {{"manifestUrl", away}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), refused);
}

TEST_F(HostileServerTest, HttpsOnTheDownloadServerStaysHttps) {
  VALDREN_SKIP_ON_WINDOWS("TLS under Wine: Schannel does not match the test certificate's IP address, and Wine accepts servers it should refuse; left to a Windows machine");
  TempDir certs;
  TestCertificate cert = make_certificate(certs.path());
  PackageServer plain;
  plain.put("/data/latest.json", manifest_json("1", plain.url("/p.zip")));
  plain.put("/p.zip", "not fetched");
  LoopbackServer tls(cert);
  // One path plays two parts: with "down" in the query it redirects to the plain http server,
  // otherwise it gives a manifest over https whose package is on that plain server.
  tls.server().Get("/data/latest.json", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("down"))
      res.set_redirect(plain.url("/data/latest.json"));
    else
      res.set_content(manifest_json("1", plain.url("/p.zip")), "application/json");
  });
  tls.start();
  client::NetOptions options;
  // The test certificate is trusted only through this file; without it the https requests would
  // fail before the rules under test come into play.
  options.ca_file = cert.cert.string();
  options.download_base = tls.url("");

  // The server itself is allowed; another port on the same host is not.
  std::string other_port = "https://127.0.0.1:" + std::to_string(tls.port() + 1) + "/data/latest.json";
  // Nothing needs to listen on the next port, since the address is refused without a connection.
  auto off = check(other_port, options);
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().starts_with("Nem engedelyezett letoltesi cim: " + other_port)) << off.error();

  std::string down = tls.url("/data/latest.json?down=1");
  auto redirected = check(down, options);
  ASSERT_FALSE(redirected);
  // A redirect down to http is reported as a redirect error naming the address first asked for,
  // not as a refused download address.
  EXPECT_EQ(redirected.error(), "error following redirect for url (" + down + ")");

  // A manifest read over https does not send the package download to plain http.
  auto installed = download(tls.url("/data/latest.json"), options);
  ASSERT_TRUE(installed) << installed.error();
  // The manifest was fetched and accepted, so this is the package rule's own text. The manifest
  // rule's text ends differently.
  EXPECT_EQ(*installed, Json({{"error", "Nem engedelyezett letoltesi cim: " + plain.url("/p.zip") +
                                            " (a csomag https helyett http cimen van)"},
                              {"success", false}}));
  // The plain server has both documents ready, so zero hits shows that neither the redirect nor
  // the package address was followed.
  EXPECT_EQ(plain.hits("/data/latest.json"), 0);
  EXPECT_EQ(plain.hits("/p.zip"), 0);
}

// The download server's pin holds on every hop: a redirect may stay on the server, never lead off it.
TEST_F(HostileServerTest, RedirectsStayOnTheDownloadServer) {
  VALDREN_SKIP_ON_WINDOWS("TLS under Wine: Schannel does not match the test certificate's IP address, and Wine accepts servers it should refuse; left to a Windows machine");
  TempDir certs;
  TestCertificate cert = make_certificate(certs.path());
  // Another https host: this computer again, under the name "localhost".
  std::atomic<int> elsewhere_hits = 0;
  LoopbackServer elsewhere(cert);
  elsewhere.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++elsewhere_hits;
    res.set_content("{}", "application/json");
  });
  elsewhere.start();
  const std::string away = "https://localhost:" + std::to_string(elsewhere.port()) + "/data/latest.json";

  LoopbackServer tls(cert);
  // The query picks the step. Starting at hop=1, a 301 leads to hop2=1, a relative 307 leads to
  // away=1, and that redirects to the other server. The first two hops stay on the server and only
  // the third leaves it, so a check of just the first address or the first hop would miss it.
  tls.server().Get("/data/latest.json", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("away"))
      res.set_redirect(away);
    else if (req.has_param("hop"))
      res.set_redirect(tls.url("/data/latest.json?hop2=1"), 301);
    else if (req.has_param("hop2"))
      res.set_redirect("/data/latest.json?away=1", 307);  // relative, then off the server
    else
      res.set_content(manifest_json("1", tls.url("/p.zip")), "application/json");
  });
  tls.server().Get("/data/latest2.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/data/latest.json", 302);
  });
  tls.start();
  client::NetOptions options;
  options.ca_file = cert.cert.string();
  options.download_base = tls.url("");

  // The refusal names the address the redirect pointed to, not the one the command was given, so
  // both queries below end in the same text.
  const std::string refused = "Nem engedelyezett letoltesi cim: " + away +
                              " (csak https a kliens letoltoszerveren: " + options.download_base + ")";
  for (const std::string query : {"away=1", "hop=1"}) {
    expect_failures(tls.url("/data/latest.json?" + query), refused, refused, refused, options);
    // The other server answers any GET with valid JSON and counts it, so zero means the hop was
    // refused before a request was sent.
    EXPECT_EQ(elsewhere_hits, 0) << query;
  }

  // Hops that stay on the server are followed.
  auto same = check(tls.url("/data/latest2.json"), options);
  EXPECT_TRUE(same) << same.error();
}

}  // namespace
}  // namespace valdren::test
