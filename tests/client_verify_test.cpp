// Verification of the installed files against the checksum list, and the game start that follows.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#endif
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <future>
#include <sstream>

#include "client/verify.h"
#include "crypto/sha256.h"
#include "fixtures/client/digests.h"
#include "fixtures/client/package_server.h"
#include "command/dispatcher.h"
#include "platform/platform.h"
#include "support/temp_env.h"
#include "valdren/build_config.h"

namespace valdren::test {
namespace {

using namespace std::chrono_literals;

TEST(Sha256, KnownAnswersAndStreaming) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  crypto::Sha256 streamed;
  for (int i = 0; i < 1000; ++i) streamed.update(std::string(1000, 'a'));
  EXPECT_EQ(crypto::to_hex(streamed.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, DigestTextComparison) {
  const std::string d = sha256_hex("x");
  const std::tuple<std::string, std::string, bool> cases[] = {
      {d, d, true},        {d, upper(d), true},  {"abc", "ABC", true},    {d, " " + d, false},
      {d, d + " ", false}, {d, "0x" + d, false}, {d, d.substr(1), false}, {d, "", false},
      {"", "", true},      {"a{", "A[", false},  // only letters fold
  };
  for (const auto& [computed, expected, match] : cases)
    EXPECT_EQ(crypto::digest_text_matches(computed, expected), match) << computed << " vs " << expected;
}

// The list as the server wrote it, not as a JSON library would order it.
TEST(ChecksumList, NamesInByteOrderTheLaterDuplicateWinning) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string, std::optional<Entries>> cases[] = {
      {R"({})", Entries{}},
      {R"({"b":"1","a":"2","b":"3"})", Entries{{"a", "2"}, {"b", "3"}}},
      {R"({"x":"1","x":"2","x":"3"})", Entries{{"x", "3"}}},
      // Bytes, not letters: "Z" before "a", and "\u00e9" (0xC3 0xA9) after both.
      {R"({"\u00e9":"1","a":"2","Z":"3"})", Entries{{"Z", "3"}, {"a", "2"}, {"\xC3\xA9", "1"}}},
      {R"( {"a" : "" } )", Entries{{"a", ""}}},
      {R"("a")", std::nullopt},
      {R"({"a":true})", std::nullopt},
      {R"({"a":1.5})", std::nullopt},
      {R"({"a":-1})", std::nullopt},
      {R"({"a":[]})", std::nullopt},
      {R"({"a":"1"}{"b":"2"})", std::nullopt},
      {"{\"a\":\"\xFF\"}", std::nullopt},
      {R"({"a":"1",})", std::nullopt},
  };
  for (const auto& [body, want] : cases) {
    auto got = client::decode_checksum_list(body);
    ASSERT_EQ(got.has_value(), want.has_value()) << body;
    if (!got) continue;
    Entries entries;
    for (const auto& e : *got) entries.emplace_back(e.name, e.expected);
    EXPECT_EQ(entries, *want) << body;
  }
}

class VerifyTest : public IsolatedHome {
 protected:
  void SetUp() override {
    IsolatedHome::SetUp();
#if !defined(_WIN32)
    // The Linux launcher starts the game through Wine (tests/client_wine_test.cpp); here a runner in its
    // place starts the stand-in script itself, with the same arguments and working folder.
    ASSERT_NO_FATAL_FAILURE(run_games_without_wine(home_.path()));
#endif
  }

  // Puts the list up and answers its address.
  std::string publish(const Json& list) {
    server.put("/data/checksum.json", list.dump());
    return server.url("/data/checksum.json");
  }

  // A stand-in game: records how many arguments it got, each argument, and its working folder.
  fs::path install_stand_in(const fs::path& folder) {
    fs::path record = folder.parent_path() / (folder.filename().string() + ".started");
    fs::path program = folder / "Multi Theft Auto.exe";
#if defined(_WIN32)
    // A real Windows program that writes the same record (tests/win32/stand_in_game.cpp).
    fs::create_directories(folder);
    fs::copy_file(VALDREN_STAND_IN_GAME, program, fs::copy_options::overwrite_existing);
#else
    write_file(program, "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; pwd -P; } > '" +
                            record.string() + ".tmp' && mv '" + record.string() + ".tmp' '" +
                            record.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
#endif
    return record;
  }

  Answer verify(const std::string& url, const fs::path& folder,
                std::optional<std::string> event = "client:checksum_progress") {
    Json args{{"checksumJsonUrl", url}, {"installPath", folder.string()}};
    if (event) args["eventName"] = *event;
    CommandContext ctx = dispatcher.context();
    return client::verify_install_checksums_with(args, ctx, options);
  }

  std::vector<Json> payloads() const {
    std::vector<Json> out;
    for (const auto& [name, payload] : host.events()) out.push_back(payload);
    return out;
  }

  static Json start(std::size_t total) {
    return Json{{"checked", 0}, {"percent", 0.0}, {"total", total}, {"type", "start"}};
  }
  static Json progress(std::size_t i, std::size_t total) {
    return Json{{"checked", i},
                {"percent", static_cast<double>(i) / static_cast<double>(total) * 100.0},
                {"total", total},
                {"type", "progress"}};
  }
  static Json done(bool all_ok) { return Json{{"all_ok", all_ok}, {"type", "done"}}; }
  static Json error(const std::string& text) { return Json{{"message", text}, {"type", "error"}}; }
  static Json completed(bool all_ok, std::vector<std::string> mismatched, std::vector<std::string> missing) {
    return Json{{"all_ok", all_ok}, {"mismatched", mismatched}, {"missing", missing}, {"ok", all_ok}};
  }
  static Json gave_up(const std::string& text) { return Json{{"error", text}, {"ok", false}}; }

  RecordingHost host;
  Dispatcher dispatcher{host};
  PackageServer server;
  TempDir dir;
  fs::path folder = dir / "Valdren";
  client::VerifyOptions options = [] {
    client::VerifyOptions o;
    o.exit_delay = 50ms;
    return o;
  }();
};

TEST_F(VerifyTest, MissingAndChangedFilesAreReportedInNameOrder) {
  write_file(folder / "b.dll", "b");
  write_file(folder / "d/e.txt", "changed");
  write_file(folder / "f.txt", "upper");
  write_file(folder / "unlisted.txt", "never looked at");
  fs::path record = install_stand_in(folder);
  Json list{{"f.txt", upper(sha256_hex("upper"))},
            {"d/e.txt", sha256_hex("original")},
            {"b.dll", sha256_hex("b")},
            {"a-missing.txt", sha256_hex("a")}};
  auto got = verify(publish(list), folder);

  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, completed(false, {"d/e.txt"}, {"a-missing.txt"}));
  EXPECT_EQ(payloads(), (std::vector<Json>{start(4), progress(1, 4), progress(2, 4), progress(3, 4),
                                           progress(4, 4), done(false)}));
  for (const auto& [name, payload] : host.events()) EXPECT_EQ(name, "client:checksum_progress");
  dispatcher.wait_idle();
  EXPECT_TRUE(host.exits().empty());
  EXPECT_FALSE(fs::exists(record)) << "the game must not start";
}

TEST_F(VerifyTest, ThreeEntriesOneMissingGiveThirds) {
  write_file(folder / "a", "a");
  write_file(folder / "c", "c");
  install_stand_in(folder);
  auto got =
      verify(publish({{"a", sha256_hex("a")}, {"b", sha256_hex("b")}, {"c", sha256_hex("c")}}), folder);
  EXPECT_EQ(*got, completed(false, {}, {"b"}));
  auto events = payloads();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].dump(), R"({"checked":0,"percent":0.0,"total":3,"type":"start"})");
  EXPECT_EQ(events[1]["percent"].get<double>(), 1.0 / 3.0 * 100.0);
  EXPECT_EQ(events[2]["percent"].get<double>(), 2.0 / 3.0 * 100.0);
  EXPECT_EQ(events[3].dump(), R"({"checked":3,"percent":100.0,"total":3,"type":"progress"})");
  EXPECT_EQ(events[4].dump(), R"({"all_ok":false,"type":"done"})");
}

TEST_F(VerifyTest, DigestTextsThatNeverMatch) {
  write_file(folder / "x", "content");
  install_stand_in(folder);
  const std::string d = sha256_hex("content");
  for (const std::string& listed : {" " + d, d + " ", "sha256:" + d, d.substr(0, 63), std::string()}) {
    auto got = verify(publish({{"x", listed}}), folder);
    EXPECT_EQ(*got, completed(false, {"x"}, {})) << listed;
  }
}

TEST_F(VerifyTest, UnsafeNamesCountAsMissingAndAreNeverOpened) {
  // Each of these would find a real, matching file if it were followed out of the install folder.
  write_file(dir / "outside.txt", "outside");
  write_file(folder / "inside.txt", "inside");
  install_stand_in(folder);
  const std::string outside = sha256_hex("outside");
  Json list{{"../outside.txt", outside},
            {"sub/../../outside.txt", outside},
            {(dir / "outside.txt").string(), outside},
            {"\\\\server\\share\\outside.txt", outside},
            {"C:\\outside.txt", outside},
            {"sub/../inside.txt", sha256_hex("inside")},
            {"sub\\..\\inside.txt", sha256_hex("inside")}};
  auto got = verify(publish(list), folder);
  std::vector<std::string> missing;
  for (auto& [name, value] : list.items())
    if (name.find("outside") != std::string::npos) missing.push_back(name);
  EXPECT_EQ(*got, completed(false, {}, missing));
}

TEST_F(VerifyTest, BackslashNamesAndDuplicates) {
  write_file(folder / "mods/core.dll", "core");
  install_stand_in(folder);
  // The later of two equal names counts.
  std::string body =
      R"({"mods\\core.dll":")" + sha256_hex("core") + R"(","dup":"00","dup":")" + sha256_hex("x") + R"("})";
  write_file(folder / "dup", "x");
  server.put("/data/checksum.json", body);
  options.exit_delay = 1ms;
  auto got = verify(server.url("/data/checksum.json"), folder);
  EXPECT_EQ(*got, completed(true, {}, {}));
}

TEST_F(VerifyTest, UnreadableListsGiveUpBeforeStart) {
  server.put("/html", "<html><body>Not Found</body></html>", 404);
  server.put("/array", "[]");
  server.put("/number", R"({"a":5})");
  server.put("/null", R"({"a":null})");
  server.put("/nested", R"({"a":{"b":"c"}})");
  server.put("/trailing", R"({"a":"b"} x)");
  server.put("/empty", "");
  server.put("/bom", "\xEF\xBB\xBF{}");
  Route cut;
  cut.body = R"({"a":")" + std::string(100000, 'f') + R"("})";
  cut.cut_after = 5000;
  server.put("/cut", cut);
  LoopbackServer gone;
  gone.start();
  std::string unreachable = gone.url("/data/checksum.json");
  gone.stop();

  std::vector<std::pair<std::string, std::string>> cases;
  for (const char* path :
       {"/html", "/array", "/number", "/null", "/nested", "/trailing", "/empty", "/bom", "/cut", "/absent"})
    cases.emplace_back(server.url(path), "error decoding response body");
  cases.emplace_back(unreachable, "error sending request for url (" + unreachable + ")");
  cases.emplace_back("checksum.json", "builder error");
  for (const auto& [url, text] : cases) {
    RecordingHost own_host;
    Dispatcher own{own_host};
    auto got =
        call(own, "verify_install_checksums", {{"checksumJsonUrl", url}, {"installPath", folder.string()}});
    ASSERT_TRUE(got.has_value()) << url;
    EXPECT_EQ(*got, gave_up(text)) << url;
    ASSERT_EQ(own_host.events().size(), 1u) << url;
    EXPECT_EQ(own_host.events()[0], (std::pair<std::string, Json>{"verify:progress", error(text)}));
  }
}

TEST_F(VerifyTest, AListedFolderGivesUpWithTheSystemText) {
  for (unsigned workers : {1u, 2u}) {
    TempDir root;
    RecordingHost own_host;
    Dispatcher own{own_host};
    for (const char* name : {"1", "2", "4", "5", "6"}) write_file(root / name, name);
    fs::create_directories(root / "3");
    Json list;
    for (const char* name : {"1", "2", "3", "4", "5", "6"}) list[name] = sha256_hex(name);
    options.workers = workers;
    CommandContext ctx = own.context();
    auto got = client::verify_install_checksums_with(
        {{"checksumJsonUrl", publish(list)}, {"installPath", root.path().string()}, {"eventName", "v"}}, ctx,
        options);
    const std::string text = platform::os_error_text(os_code(EISDIR, 5));
    EXPECT_EQ(*got, gave_up(text));
    std::vector<Json> events;
    for (const auto& [name, payload] : own_host.events()) events.push_back(payload);
    EXPECT_EQ(events, (std::vector<Json>{start(6), progress(1, 6), progress(2, 6), error(text)}));
  }
}

TEST_F(VerifyTest, ManyFilesKeepTheirOrderWhateverTheWorkers) {
  Json list;
  std::vector<std::string> want_missing, want_mismatched;
  for (int i = 0; i < 60; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "data/%02d.bin", i);
    // A few files larger than the hashing buffer, so digests run over several reads.
    std::string content(i % 7 == 0 ? 3 * 1024 * 1024 + i : 1000 + i, static_cast<char>('a' + i % 26));
    if (i % 5 == 1) {
      want_missing.push_back(name);
    } else {
      write_file(folder / name, content);
    }
    if (i % 5 == 3) {
      content += "!";
      want_mismatched.push_back(name);
    }
    list[name] = sha256_hex(content);
  }
  const std::string url = publish(list);
  for (unsigned workers : {1u, 2u, 4u}) {
    RecordingHost own_host;
    Dispatcher own{own_host};
    options.workers = workers;
    CommandContext ctx = own.context();
    auto got = client::verify_install_checksums_with(
        {{"checksumJsonUrl", url}, {"installPath", folder.string()}}, ctx, options);
    EXPECT_EQ(*got, completed(false, want_mismatched, want_missing)) << workers;
    auto events = own_host.events();
    ASSERT_EQ(events.size(), 62u);
    for (std::size_t i = 1; i <= 60; ++i) EXPECT_EQ(events[i].second, progress(i, 60)) << workers;
  }
}

TEST_F(VerifyTest, EmptyListStartsTheGameAndExits) {
  fs::path record = install_stand_in(folder);
  auto got = verify(publish(Json::object()), folder, std::nullopt);
  EXPECT_EQ(*got, completed(true, {}, {}));
  EXPECT_EQ(payloads(),
            (std::vector<Json>{start(1), Json{{"message", "ok"}, {"type", "status"}}, done(true)}));
  for (const auto& [name, payload] : host.events()) EXPECT_EQ(name, "verify:progress");
  EXPECT_FALSE(wait_for_game_record(record).empty());
  dispatcher.wait_idle();
  EXPECT_EQ(host.exits(), std::vector<int>{0});
}

TEST_F(VerifyTest, MissingGameProgramGivesUp) {
  write_file(folder / "a", "a");
  const std::string text = "Nem talalhato: " + (folder / "Multi Theft Auto.exe").string();
  auto got = verify(publish({{"a", sha256_hex("a")}}), folder);
  EXPECT_EQ(*got, gave_up(text));
  EXPECT_EQ(payloads(), (std::vector<Json>{start(1), progress(1, 1), error(text)}));
  dispatcher.wait_idle();
  EXPECT_TRUE(host.exits().empty());
}

TEST_F(VerifyTest, GameThatCannotStartGivesUp) {
  write_file(folder / "Multi Theft Auto.exe", "not a program");
#if defined(_WIN32)
  const std::string text = "A kliens inditasa sikertelen: " + platform::os_error_text(193);  // bad exe format
#else
  // Through Wine the game's file is only read; what can fail to start here is Wine itself.
  ASSERT_NO_FATAL_FAILURE(run_games_without_wine(home_.path(), "#!/nonexistent/interpreter\n"));
  const std::string text = "A kliens inditasa sikertelen: " + platform::os_error_text(ENOENT);
#endif
  auto got = verify(publish(Json::object()), folder);
  EXPECT_EQ(*got, gave_up(text));
  EXPECT_EQ(payloads(), (std::vector<Json>{start(1), error(text)}));
  dispatcher.wait_idle();
  EXPECT_TRUE(host.exits().empty());
}

TEST_F(VerifyTest, SuccessfulStartRunsTheGameInItsFolderAndExitsThreeSecondsLater) {
  write_file(folder / "Multi Theft Auto.exe.sig", "sig");
  fs::path record = install_stand_in(folder);
  Json list{{"Multi Theft Auto.exe", sha256_hex(read_file(folder / "Multi Theft Auto.exe"))},
            {"Multi Theft Auto.exe.sig", sha256_hex("sig")}};
  publish(list);
  auto started = std::chrono::steady_clock::now();
  auto got = call(dispatcher, "verify_install_checksums",
                  {{"checksumJsonUrl", server.url("/data/checksum.json")},
                   {"installPath", folder.string()},
                   {"eventName", "client:checksum_progress"}});
  EXPECT_EQ(*got, completed(true, {}, {}));
  EXPECT_EQ(payloads(), (std::vector<Json>{start(2), progress(1, 2), progress(2, 2),
                                           Json{{"message", "ok"}, {"type", "status"}}, done(true)}));
  EXPECT_TRUE(host.exits().empty()) << "the launcher stays a moment after the start";

  auto lines = wait_for_game_record(record);
  const std::string address = "mtasa://" + std::string(config::game_host) + ":22003";
  EXPECT_EQ(lines, (std::vector<std::string>{"1", address, fs::canonical(folder).string()}));
  EXPECT_EQ(client::connect_address(), address);

  dispatcher.wait_idle();
  EXPECT_EQ(host.exits(), std::vector<int>{0});
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
}

// With the download server gone, the list the installed version last passed with stands in for it; only
// for that version, only when no list comes at all, and a changed file still stops the start.
TEST_F(VerifyTest, WithoutTheServerTheKeptListOfTheInstalledVersionCounts) {
  fs::path record = install_stand_in(folder);
  write_file(folder / "a", "a");
  write_file(folder / ".valdren_version", "1.0\n");
  const Json list{{"Multi Theft Auto.exe", sha256_hex(read_file(folder / "Multi Theft Auto.exe"))},
                  {"a", sha256_hex("a")}};
  const std::string url = publish(list);
  EXPECT_EQ(*verify(url, folder), completed(true, {}, {}));
  ASSERT_FALSE(wait_for_game_record(record).empty());
  EXPECT_EQ(Json::parse(read_file(folder / ".valdren_checksums.json")),
            (Json{{"list", list}, {"version", "1.0"}}));
  dispatcher.wait_idle();

  // A server that answers, though with no list it can read, is not offline.
  server.put("/data/checksum.json", "<html>down for maintenance</html>", 404);
  EXPECT_EQ(*verify(url, folder), gave_up(std::string(net::kDecodeError)));

  // One that cannot serve now, and one that is not there at all.
  server.put("/data/checksum.json", "busy", 503);
  Json offline_done = completed(true, {}, {});
  offline_done["offline"] = true;
  fs::remove(record);
  EXPECT_EQ(*verify(url, folder), offline_done);
  EXPECT_FALSE(wait_for_game_record(record).empty());
  dispatcher.wait_idle();

  server.stop();
  const std::size_t before = payloads().size();
  fs::remove(record);
  auto got = verify(url, folder);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, offline_done);
  ASSERT_GT(payloads().size(), before);
  Json first = start(2);
  first["offline"] = true;
  EXPECT_EQ(payloads()[before], first);  // said before any file is checked
  EXPECT_FALSE(wait_for_game_record(record).empty());
  dispatcher.wait_idle();

  // A changed file offline still stops the start, and the kept list stays as it was.
  write_file(folder / "a", "changed");
  fs::remove(record);
  Json refused = completed(false, {"a"}, {});
  refused["offline"] = true;
  EXPECT_EQ(*verify(url, folder), refused);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(Json::parse(read_file(folder / ".valdren_checksums.json"))["list"], list);

  // Another version installed since: its files were never checked against the kept list.
  write_file(folder / "a", "a");
  write_file(folder / ".valdren_version", "2.0");
  auto other = verify(url, folder);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->at("ok"), false);
  EXPECT_FALSE(other->contains("offline"));
  EXPECT_TRUE(other->contains("error"));
}

#if !defined(_WIN32)
// Child processes of this test process that have ended but were never waited for.
std::vector<std::string> zombie_children() {
  std::vector<std::string> zombies;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, parent;
    rest >> state >> parent;
    if (state == "Z" && parent == self) zombies.push_back(name);
  }
  return zombies;
}
#endif

TEST_F(VerifyTest, ARelativeInstallFolderStartsTheProgramItChecked) {
  // Resolved against the install folder instead of the working folder, the relative program path
  // would find this decoy.
  const fs::path relative = fs::path("rel") / "Valdren";
  fs::path record = install_stand_in(dir.path() / relative);
  fs::path decoy = install_stand_in(dir.path() / relative / relative);
  ScopedWorkingFolder here(dir.path());
  options.exit_delay = 1ms;
  auto got = verify(publish(Json::object()), relative);
  EXPECT_EQ(*got, completed(true, {}, {}));
  auto lines = wait_for_game_record(record);
  const std::string address = "mtasa://" + std::string(config::game_host) + ":22003";
  EXPECT_EQ(lines, (std::vector<std::string>{"1", address, fs::canonical(dir.path() / relative).string()}));
  EXPECT_FALSE(fs::exists(decoy));
#if !defined(_WIN32)
  // Nothing waits for the game, yet once it has ended it does not linger as a zombie.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!zombie_children().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(zombie_children(), std::vector<std::string>{});
#endif
  dispatcher.wait_idle();
}

TEST_F(VerifyTest, TwoRunsInFlightAtOnce) {
  Route held;
  held.hold_until_requests = 2;  // neither list goes out until both runs asked for it
  write_file(folder / "a", "a");
  held.body = Json{{"a", sha256_hex("a")}}.dump();
  server.put("/one.json", held);
  held.body = Json{{"a", sha256_hex("a")}, {"b", sha256_hex("b")}}.dump();
  server.put("/two.json", held);

  std::promise<Answer> first, second;
  dispatcher.invoke("verify_install_checksums",
                    {{"checksumJsonUrl", server.url("/one.json")},
                     {"installPath", folder.string()},
                     {"eventName", "run:one"}},
                    [&](Answer a) { first.set_value(std::move(a)); });
  dispatcher.invoke("verify_install_checksums",
                    {{"checksumJsonUrl", server.url("/two.json")},
                     {"installPath", folder.string()},
                     {"eventName", "run:two"}},
                    [&](Answer a) { second.set_value(std::move(a)); });
  const std::string text = "Nem talalhato: " + (folder / "Multi Theft Auto.exe").string();
  EXPECT_EQ(first.get_future().get(), Answer(gave_up(text)));
  EXPECT_EQ(second.get_future().get(), Answer(completed(false, {}, {"b"})));
  std::vector<Json> one, two;
  for (const auto& [name, payload] : host.events()) (name == "run:one" ? one : two).push_back(payload);
  EXPECT_EQ(one, (std::vector<Json>{start(1), progress(1, 1), error(text)}));
  EXPECT_EQ(two, (std::vector<Json>{start(2), progress(1, 2), progress(2, 2), done(false)}));
}

TEST_F(VerifyTest, ArgumentErrors) {
  const std::pair<Json, std::string> cases[] = {
      {{{"installPath", "x"}},
       "invalid args `checksumJsonUrl` for command `verify_install_checksums`: command "
       "verify_install_checksums "
       "missing required key checksumJsonUrl"},
      {{{"checksumJsonUrl", "u"}, {"installPath", nullptr}},
       "invalid args `installPath` for command `verify_install_checksums`: command verify_install_checksums "
       "missing required key installPath"},
      {{{"checksumJsonUrl", "u"}, {"installPath", "x"}, {"eventName", 1.5}},
       "invalid args `eventName` for command `verify_install_checksums`: invalid type: floating point `1.5`, "
       "expected a string"},
  };
  for (const auto& [args, text] : cases) {
    auto got = call(dispatcher, "verify_install_checksums", args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), text);
  }
  EXPECT_TRUE(host.events().empty());
}

TEST_F(VerifyTest, WorksOverHttps) {
  VALDREN_SKIP_ON_WINDOWS("TLS under Wine: Schannel does not match the test certificate's IP address, and Wine accepts servers it should refuse; left to a Windows machine");
  TempDir certs;
  TestCertificate cert = make_certificate(certs.path());
  PackageServer tls(&cert);
  write_file(folder / "a", "a");
  tls.put("/data/checksum.json", Json{{"a", sha256_hex("a")}, {"b", sha256_hex("b")}}.dump());
  options.net.ca_file = cert.cert.string();
  auto got = verify(tls.url("/data/checksum.json"), folder);
  EXPECT_EQ(*got, completed(false, {}, {"b"}));
}

#if !defined(_WIN32)
TEST_F(VerifyTest, OnlyRegularFilesAreHashedAndNothingBlocks) {
  // Each listed name expects the digest of empty content, which a pipe or /dev/null would also give.
  const std::string empty = sha256_hex("");
  write_file(folder / "real.txt", "");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0644), 0);
  fs::create_symlink(folder / "pipe", folder / "link-to-pipe");
  fs::create_symlink("/dev/null", folder / "link-to-null");
  fs::create_symlink(folder / "real.txt", folder / "link-to-file");
  Json list{{"real.txt", empty}, {"pipe", empty}, {"link-to-pipe", empty}, {"link-to-null", empty},
            {"link-to-file", empty}};
  auto run = std::async(std::launch::async, [&] { return verify(publish(list), folder); });
  if (run.wait_for(30s) != std::future_status::ready) {
    // Whatever waits on the pipe is let go, so the test can end.
    int unblock = ::open((folder / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
    if (unblock >= 0) ::close(unblock);
    run.wait();
    FAIL() << "the run waited on a pipe";
  }
  auto got = run.get();
  EXPECT_EQ(*got, completed(false, {"link-to-file", "link-to-null", "link-to-pipe", "pipe"}, {}));
}
#endif

}  // namespace
}  // namespace valdren::test
