// The devserver as the launcher and the page meet it: a child process on a free loopback port,
// asked over HTTP.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "crypto.h"
#include "test_support.h"

namespace devserver {
namespace {

using nlohmann::json;
using test::DevServerProcess;
using test::path_of;
using test::read_file;
using test::read_zip;
using test::run_command;
using test::TempDir;
using test::write_file;
using FileDigests = std::map<std::string, std::string>;

// Keys and signatures are checked with this separate program, so an error shared by the server's
// own signing and checking code cannot hide. Tests that run it need it installed at this path.
const std::string minisign = "/usr/bin/minisign";

// One server process and one temporary folder serve all tests of this fixture, which spares a
// start per test. SetUp resets the switches before each test, but files stay: the record file and
// the update key outlive the test that caused them. A new test must therefore not expect an empty
// record file.
class DevServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The folder for the record file must exist before the server starts, since a missing one
    // makes the start fail, as BadStartsFailClearly shows. The data folder is left for the server
    // to make.
    std::filesystem::create_directory(*dir_ / "records");
    server_ = new DevServerProcess({"--data-dir", (*dir_ / "data").string(), "--game-record",
                                    (*dir_ / "records" / "starts.jsonl").string()});
  }
  static void TearDownTestSuite() {
    // The server goes first because it works with files in the folder.
    delete server_;
    delete dir_;
  }
  void SetUp() override { server_->control("reset=1"); }

  // A missing answer is recorded as a failure here, but EXPECT_TRUE does not end the test and the
  // empty result still goes back. It can be read only after the caller has checked it.
  static httplib::Result get(const std::string& path) {
    auto res = server_->client().Get(path);
    EXPECT_TRUE(res) << "no answer for " << path << ": " << httplib::to_string(res.error());
    return res;
  }
  // Gives JSON null when no answer came. A status other than 200 is recorded as a failure and the
  // body is still parsed, so a body that is not JSON throws. Routes expected to answer with an
  // error are asked through get instead.
  static json get_json(const std::string& path) {
    auto res = get(path);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    return json::parse(res->body);
  }
  static std::filesystem::path data_dir() { return *dir_ / "data"; }
  static std::filesystem::path record_file() { return *dir_ / "records" / "starts.jsonl"; }

  // Static, because the suite's set-up and tear-down run without a fixture object and each test
  // gets a new one.
  static TempDir* dir_;
  static DevServerProcess* server_;
};
TempDir* DevServerTest::dir_ = nullptr;
DevServerProcess* DevServerTest::server_ = nullptr;

// Checks the form and not the calendar: the 99th day of a month would pass. The whole text has to
// match, and a time without a zone is refused.
bool is_iso_date(const std::string& text) {
  static const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2}))");
  return std::regex_match(text, form);
}

// --- community API ----------------------------------------------------------------------------

TEST_F(DevServerTest, CommunityRoutesAnswerAndAllowAnyOrigin) {
  struct Case {
    std::string path;
    int status;
    // Compared as a prefix, so a charset after the type is allowed.
    std::string type;  // start of Content-Type
  };
  // Page numbers that cannot exist, such as 0 or abc, are 400, while an unknown route or picture
  // is 404. Both kinds of error still carry a JSON body.
  const Case cases[] = {
      {"/status", 200, "application/json"},
      {"/lastnews", 200, "application/json"},
      {"/playercount", 200, "application/json"},
      {"/playerpeak", 200, "application/json"},
      {"/playeraverage", 200, "application/json"},
      {"/event", 200, "application/json"},
      {"/news/1", 200, "application/json"},
      {"/chart/day", 200, "application/json"},
      {"/chart/week", 200, "application/json"},
      {"/chart/month", 200, "application/json"},
      {"/chart", 200, "application/json"},
      {"/", 200, "text/html"},
      {"/discord", 200, "text/html"},
      {"/forum", 200, "text/html"},
      {"/aszf.pdf", 200, "application/pdf"},
      {"/no/such/route", 404, "application/json"},
      {"/news/0", 400, "application/json"},
      {"/news/abc", 400, "application/json"},
      {"/img/news/1.svg", 404, "application/json"},
  };
  for (const auto& c : cases) {
    auto res = get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_TRUE(res->get_header_value("Content-Type").starts_with(c.type))
        << c.path << ": " << res->get_header_value("Content-Type");
    // A browser lets a page from another origin read an answer only with this header, so errors
    // need it as much as successes.
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*") << c.path;
    EXPECT_FALSE(res->body.empty()) << c.path;
  }
}

TEST_F(DevServerTest, FiguresHaveThePageShapes) {
  EXPECT_EQ(get_json("/status"), "ok");
  json count = get_json("/playercount");
  json peak = get_json("/playerpeak");
  json average = get_json("/playeraverage");
  // The types are checked before the values are read, because get<int> on a string would throw.
  // The average may have a fraction; the other two may not.
  ASSERT_TRUE(count.is_number_integer() && peak.is_number_integer() && average.is_number());
  EXPECT_GE(count.get<int>(), 0);
  EXPECT_GE(peak.get<int>(), count.get<int>()) << "today's peak includes the current count";
  EXPECT_GT(average.get<double>(), 0);

  json event = get_json("/event");
  ASSERT_TRUE(event.is_object());
  for (const char* member : {"title", "dateText", "imgUrl"}) ASSERT_TRUE(event[member].is_string()) << member;
  // The server gives full addresses, while the client takes a path on the server it is connected
  // to.
  auto picture = get(path_of(event["imgUrl"]));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->status, 200);
  EXPECT_EQ(picture->get_header_value("Content-Type"), "image/svg+xml");
  EXPECT_EQ(picture->body.find("<text"), std::string::npos)
      << "the page writes its own title over the picture";
  EXPECT_TRUE(event["imgUrl"].get<std::string>().starts_with(server_->base()));
}

TEST_F(DevServerTest, NewsPagesAreCompleteAndTheirPicturesAreServed) {
  json first = get_json("/news/1");
  int all = first["allCount"];
  int per_page = first["perPage"];
  ASSERT_GT(all, per_page) << "several pages, so the page shows page links";
  // /lastnews answers with a bare id, which has to be that of the first item on the first page.
  EXPECT_EQ(get_json("/lastnews"), first["data"][0]["id"]);

  static const std::set<std::string> tabler_colors = {"blue",   "azure",  "indigo", "purple", "pink", "red",
                                                      "orange", "yellow", "lime",   "green",  "teal", "cyan"};
  // Captures the address in the src of each img tag, so pictures inside the news text are fetched
  // below along with the title pictures.
  static const std::regex img_src(R"(<img [^>]*src="([^"]+)\")");
  std::vector<std::int64_t> ids;
  std::set<std::string> pictures;
  int emoji_count = 0;
  // Rounds up: 25 items at 10 a page give (25 + 9) / 10 = 3 pages.
  int pages = (all + per_page - 1) / per_page;
  for (int page = 1; page <= pages; ++page) {
    json body = get_json("/news/" + std::to_string(page));
    EXPECT_EQ(body["currPage"], page);
    EXPECT_EQ(body["allCount"], all);
    EXPECT_EQ(body["perPage"], per_page);
    // Full pages come before the last one, which holds the rest: with 25 items at 10 a page, 25 -
    // 10 * 2 = 5.
    EXPECT_EQ(body["data"].size(), page < pages ? per_page : all - per_page * (pages - 1));
    for (const auto& item : body["data"]) {
      ASSERT_TRUE(item["id"].is_number_integer());
      EXPECT_GT(item["id"].get<std::int64_t>(), 0);
      ids.push_back(item["id"]);
      EXPECT_TRUE(item["title"].is_string());
      EXPECT_TRUE(is_iso_date(item["date"])) << item["date"];
      EXPECT_TRUE(tabler_colors.contains(item["badgeColor"])) << item["badgeColor"];
      EXPECT_TRUE(item["badgeTitle"].is_string());
      pictures.insert(item["imgUrl"]);
      // A named copy, since the regex iterator keeps pointing into the string while it walks
      // through the matches.
      std::string text = item["text"];
      for (std::sregex_iterator it(text.begin(), text.end(), img_src), end; it != end; ++it)
        pictures.insert((*it)[1]);
      if (text.find("class=\"smilie smilie--emoji\"") != std::string::npos) ++emoji_count;
    }
  }
  EXPECT_EQ(static_cast<int>(ids.size()), all);
  // The ids were gathered over all pages, so this also covers the order from one page to the next.
  // is_sorted accepts equal neighbours, which is why uniqueness is checked separately.
  EXPECT_TRUE(std::ranges::is_sorted(ids, std::ranges::greater())) << "newest first";
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), ids.size()) << "unique ids";
  EXPECT_GT(emoji_count, 0);
  // The page after the last is a normal answer with no items; get_json expects status 200 for it.
  EXPECT_TRUE(get_json("/news/" + std::to_string(pages + 1))["data"].empty());

  // The set holds each address once, so a picture shared by several items is requested a single
  // time.
  for (const auto& url : pictures) {
    ASSERT_TRUE(url.starts_with(server_->base())) << url << " would need the outside network";
    auto res = get(path_of(url));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << url;
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/svg+xml") << url;
  }
}

TEST_F(DevServerTest, ChartSeriesShareTheirSampleTimes) {
  for (const char* path : {"/chart/day", "/chart/week", "/chart/month", "/chart"}) {
    json body = get_json(path);
    ASSERT_TRUE(body["server"].is_array() && body["connect"].is_array()) << path;
    ASSERT_GT(body["server"].size(), 20u) << path;
    std::vector<std::string> server_dates;
    for (const auto& sample : body["server"]) {
      ASSERT_TRUE(is_iso_date(sample["date"])) << path << ": " << sample;
      ASSERT_TRUE(sample["players"].is_number() && sample["players"] >= 0) << path << ": " << sample;
      server_dates.push_back(sample["date"]);
    }
    // Same-format UTC strings sort like the instants they denote.
    EXPECT_TRUE(std::ranges::is_sorted(server_dates)) << path;
    // Duplicates collapse in the set, so equal sizes mean that no sample time occurs twice.
    std::set<std::string> known(server_dates.begin(), server_dates.end());
    EXPECT_EQ(known.size(), server_dates.size()) << path;
    // The connect series may have fewer samples than the server series, but no time that the
    // server series lacks.
    for (const auto& sample : body["connect"])
      EXPECT_TRUE(known.contains(sample["date"])) << path << ": " << sample["date"];
  }
}

TEST_F(DevServerTest, TermsDocumentIsAWellFormedPdf) {
  auto res = get("/aszf.pdf");
  ASSERT_TRUE(res);
  const std::string& pdf = res->body;
  ASSERT_TRUE(pdf.starts_with("%PDF-1."));
  ASSERT_TRUE(pdf.ends_with("%%EOF\n"));
  auto start = pdf.rfind("startxref\n");
  ASSERT_NE(start, std::string::npos);
  // Skips the 10 characters of "startxref\n"; std::stoul then reads the digits and stops at the
  // line end. The number is the byte offset of the cross-reference table.
  std::size_t xref = std::stoul(pdf.substr(start + 10));
  EXPECT_EQ(pdf.substr(xref, 5), "xref\n");
  // Every object's offset in the table points at that object.
  static const std::regex entry(R"((\d{10}) 00000 n )");
  // Numbering starts at 1 because object 0 heads the list of free objects: its entry ends in "f",
  // which the pattern does not match. The comparison relies on the table listing the objects in
  // order with no gaps.
  int object = 1;
  // Searching just between the table and startxref keeps digits in the page content from matching.
  std::string table = pdf.substr(xref, start - xref);
  // The 6 added to the length below is that of " 0 obj", so object 12 is compared over 8
  // characters, "12 0 obj".
  for (std::sregex_iterator it(table.begin(), table.end(), entry), end; it != end; ++it, ++object)
    EXPECT_EQ(pdf.substr(std::stoul((*it)[1]), std::to_string(object).size() + 6),
              std::to_string(object) + " 0 obj")
        << "object " << object;
  // Fails when the pattern matched nothing, in which case the loop above would have checked no
  // object at all.
  EXPECT_GT(object, 1);
}

// --- switches --------------------------------------------------------------------------------

TEST_F(DevServerTest, SwitchesChangeTheCommunityAnswers) {
  struct Case {
    std::string query;
    std::string path;
    int status;
    json body;  // null: not checked
  };
  // status_code sets the HTTP status and status_json only the body; when both are given, the code
  // wins in the body too, so 500 with 7 answers {"status": 500}. chart_day_404 must leave the
  // other charts alone, /chart included.
  const Case cases[] = {
      {"status_code=503", "/status", 503, {{"status", 503}}},
      {"status_json=503", "/status", 200, {{"status", 503}}},
      {"status_json=karbantartas", "/status", 200, {{"status", "karbantartas"}}},
      {"status_code=500&status_json=7", "/status", 500, {{"status", 500}}},
      {"reset=1", "/status", 200, "ok"},
      {"chart_day_404=1", "/chart/day", 404, nullptr},
      {"chart_day_404=1", "/chart", 200, nullptr},
      {"chart_day_404=1", "/chart/week", 200, nullptr},
      {"no_event=1", "/event", 200, json(nullptr)},
  };
  for (const auto& c : cases) {
    // The reset travels ahead of the case's own switches in one request, so nothing set by an
    // earlier case remains.
    server_->control("reset=1&" + c.query);
    auto res = get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.query << " " << c.path;
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*") << c.query;
    // Null in the table means "not checked", yet null is also the body expected from /event
    // without an event. The path test makes that case count.
    if (!c.body.is_null() || c.path == "/event") {
      EXPECT_EQ(json::parse(res->body), c.body) << c.query << " " << c.path;
    }
  }
}

TEST_F(DevServerTest, DelayHoldsAnswersButNotTheControl) {
  using std::chrono::milliseconds;
  // This request turns the delay on; the next one to /status has to wait for it.
  server_->control("delay_ms=600");
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(get("/status"));
  // The bound is 20 ms under the delay, which leaves room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(580));
  start = std::chrono::steady_clock::now();
  // Sent while the 600 ms delay is still in force. If control requests were held as well, this one
  // would take longer than the bound below.
  server_->control("delay_ms=0");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(580));
}

TEST_F(DevServerTest, BadControlRequestsChangeNothing) {
  // A snapshot of the whole control answer, compared again after the loop, so a change to any
  // reported switch is noticed.
  json before = get_json("/__control");
  // "status_code=503&bogus=1" puts a valid switch before an unknown one: the request must be
  // refused as a whole, without applying its first half. %0A decodes to a line break inside the
  // version.
  for (const char* query : {"status_code=abc", "nope=1", "changed_file=nope", "bump=maybe",
                            "status_code=503&bogus=1", "offer_update=1.0%0A0"}) {
    auto res = get(std::string("/__control?") + query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << query;
    EXPECT_TRUE(json::parse(res->body)["error"].is_string()) << query;
  }
  EXPECT_EQ(get_json("/__control"), before);
}

// --- client download server ------------------------------------------------------------------

struct Published {
  json manifest;
  json checksums;
  std::string package;
  std::string package_path;
};

// Follows the address in the manifest instead of a fixed path, so it still finds the package after
// a version change. The answers come from separate requests, so switches should be set before the
// call and not during it.
Published fetch_release(const DevServerProcess& server) {
  Published p;
  auto client = server.client();
  auto manifest = client.Get("/data/latest.json");
  auto checksums = client.Get("/data/checksum.json");
  EXPECT_TRUE(manifest && checksums);
  // EXPECT_TRUE does not leave the function, so this return keeps the missing answers from being
  // read. The caller then gets null documents and an empty package.
  if (!manifest || !checksums) return p;
  p.manifest = json::parse(manifest->body);
  p.checksums = json::parse(checksums->body);
  p.package_path = path_of(p.manifest["url"]);
  auto package = client.Get(p.package_path);
  EXPECT_TRUE(package && package->status == 200);
  // An answer with an error status is stored too; the failure is already recorded above.
  if (package) p.package = package->body;
  return p;
}

// Digest of every file entry of the package, by name.
std::map<std::string, std::string> package_digests(const std::string& package) {
  std::map<std::string, std::string> out;
  for (const auto& entry : read_zip(package))
    if (!entry.name.ends_with('/')) out[entry.name] = sha256_hex(entry.content);
  return out;
}

TEST_F(DevServerTest, PackageMatchesManifestAndChecksumList) {
  Published p = fetch_release(*server_);
  ASSERT_TRUE(p.manifest["version"].is_string());
  ASSERT_TRUE(p.manifest["url"].get<std::string>().starts_with(server_->base() + "/data/"));
  // The digest covers the archive as sent, not the files packed in it.
  ASSERT_EQ(p.manifest["sha256"], sha256_hex(p.package));

  auto entries = read_zip(p.package);
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
  for (const auto& entry : entries) {
    if (entry.name.ends_with('/')) {
      folders.insert(entry.name);
      continue;
    }
    files[entry.name] = sha256_hex(entry.content);
    // Every file's folder comes as an entry of its own.
    if (auto slash = entry.name.rfind('/'); slash != std::string::npos) {
      // Folders are gathered in the same pass, so a folder must come before its files: on reaching
      // "MTA/core.dll", the entry "MTA/" must already have been read.
      EXPECT_TRUE(folders.contains(entry.name.substr(0, slash + 1))) << entry.name;
    }
  }
  EXPECT_GE(files.size(), 200u);
  // Comparing whole maps catches a file missing from either side as well as a differing digest.
  EXPECT_EQ(p.checksums.get<FileDigests>(), files);

  auto game = std::ranges::find(entries, std::string("Multi Theft Auto.exe"), &test::ZipEntry::name);
  ASSERT_NE(game, entries.end());
  // In a ZIP entry, system 3 is Unix, and then the upper 16 bits of the attributes hold the file
  // mode. The checks and the chmod in the next test depend on that.
  EXPECT_EQ(game->opsys, 3) << "Unix attributes";
  // Owner, group and others must each have the execute bit.
  EXPECT_EQ((game->attributes >> 16) & 0111, 0111u) << "executable bit";
  EXPECT_TRUE(game->content.starts_with("#!/bin/sh\n"));
}

TEST_F(DevServerTest, GameStandInRecordsHowItWasStarted) {
  Published p = fetch_release(*server_);
  auto entries = read_zip(p.package);
  auto game = std::ranges::find(entries, std::string("Multi Theft Auto.exe"), &test::ZipEntry::name);
  ASSERT_NE(game, entries.end());

  TempDir install;
  std::filesystem::path program = install / "Multi Theft Auto.exe";
  write_file(program, game->content);
  // Writing the content does not carry over the mode stored in the archive, so it is set here;
  // without the execute bits the program could not be started. The mask drops the file type bits
  // and keeps the permissions.
  chmod(program.c_str(), (game->attributes >> 16) & 0777);
  // Quotes, backslashes, tabs and line breaks need escaping in JSON, and an unescaped line break
  // would also split the record, which is one line per start. The accented letters check that
  // UTF-8 passes unchanged.
  const std::vector<std::string> args = {
      "mtasa://127.0.0.1:22003", "quote\"and\\backslash", "tab\there\nnew line", "ékezetes ű", "-v", "x=y"};
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_command(argv, install.path());
  ASSERT_EQ(run.exit_code, 0) << run.output;

  std::string records = read_file(record_file());
  ASSERT_TRUE(records.ends_with("\n"));
  // With the final line break gone, rfind finds the one before the last record. If there is just
  // one record, rfind gives npos, and npos + 1 wraps to 0, so the whole text is parsed.
  records.pop_back();
  json last = json::parse(records.substr(records.rfind('\n') + 1));
  EXPECT_EQ(last["args"], args);
  // The temporary folder may be reached through a symbolic link, while the record is expected to
  // hold the resolved path.
  EXPECT_EQ(last["cwd"], std::filesystem::canonical(install.path()).string());
  EXPECT_TRUE(is_iso_date(last["time"]));
}

TEST_F(DevServerTest, CorruptPackageMismatchesItsDigest) {
  server_->control("corrupt_package=1");
  Published bad = fetch_release(*server_);
  // The manifest keeps the digest of the intact package, which is what lets a client notice the
  // damage.
  EXPECT_NE(sha256_hex(bad.package), bad.manifest["sha256"]);
  server_->control("corrupt_package=0");
  Published good = fetch_release(*server_);
  EXPECT_EQ(sha256_hex(good.package), good.manifest["sha256"]);
  // Equal sizes mean that a length check alone would not find the damage.
  EXPECT_EQ(bad.package.size(), good.package.size());
}

TEST_F(DevServerTest, PackageWithoutLengthIsSentChunked) {
  server_->control("no_length=1");
  Published p = fetch_release(*server_);
  // fetch_release keeps only the body, so the package is requested once more to see the headers.
  auto res = server_->client().Get(p.package_path);
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->has_header("Content-Length"));
  EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
  // The client has already joined the chunks, so the body must equal the package sent with a
  // length.
  EXPECT_EQ(sha256_hex(res->body), p.manifest["sha256"]);
}

// What a client resuming or repairing meets: one range per request, guarded by If-Range.
TEST_F(DevServerTest, PackageAnswersByteRangesAndIfRange) {
  Published p = fetch_release(*server_);
  const std::string& zip = p.package;
  const std::size_t size = zip.size();
  // Keeps the fixed offsets used below, up to 500, well inside the package.
  ASSERT_GT(size, 1000u);
  auto plain = server_->client().Get(p.package_path);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->get_header_value("Accept-Ranges"), "bytes");
  const std::string etag = plain->get_header_value("ETag");
  ASSERT_FALSE(etag.empty());

  struct Case {
    std::string range, if_range;
    int status;
    std::size_t first, count;  // the bytes expected for 200 and 206
  };
  // Range ends are inclusive, so 0-99 is 100 bytes, and "-22" means the last 22. An end past the
  // package is cut to its size, and a suffix longer than the package gives all of it, still as
  // 206. A start equal to the size is one past the last byte and gives 416.
  const Case cases[] = {
      {"bytes=0-99", "", 206, 0, 100},
      {"bytes=100-", "", 206, 100, size - 100},
      {"bytes=-22", "", 206, size - 22, 22},
      {"bytes=10-" + std::to_string(size * 2), "", 206, 10, size - 10},  // end past the package
      {"bytes=-" + std::to_string(size * 2), "", 206, 0, size},
      {"bytes=500-", etag, 206, 500, size - 500},
      {"bytes=500-", "\"something-else\"", 200, 0, size},  // changed package: all of it
      {"bytes=0-1,5-6", "", 200, 0, size},                    // several ranges are not served
      {"bytes=" + std::to_string(size) + "-", "", 416, 0, 0},
  };
  for (const auto& c : cases) {
    httplib::Headers headers{{"Range", c.range}};
    // An empty if_range means that the header is not sent, which differs from sending one that
    // does not match.
    if (!c.if_range.empty()) headers.emplace("If-Range", c.if_range);
    auto res = server_->client().Get(p.package_path, headers);
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range << " / " << c.if_range;
    // A refused range has no package bytes to compare; its Content-Range carries just the full
    // size, so that a client can correct its request.
    if (c.status == 416) {
      EXPECT_EQ(res->get_header_value("Content-Range"), "bytes */" + std::to_string(size));
      continue;
    }
    // Compared inside EXPECT_TRUE so that a failure prints the length and not the binary bodies.
    EXPECT_TRUE(res->body == zip.substr(c.first, c.count)) << c.range << ": " << res->body.size() << " bytes";
    // The last position is inclusive: 100 bytes from 0 are reported as "bytes 0-99/" and the size.
    if (c.status == 206)
      EXPECT_EQ(res->get_header_value("Content-Range"),
                "bytes " + std::to_string(c.first) + "-" + std::to_string(c.first + c.count - 1) + "/" +
                    std::to_string(size))
          << c.range;
    else
      EXPECT_FALSE(res->has_header("Content-Range")) << c.range;
  }

  // A damaged package is another package: its validator differs, so If-Range sends all of it.
  server_->control("corrupt_package=1");
  // Sends the tag of the intact package, as a client would that began its download before the
  // change. Joining the two parts would give a broken file, so a 200 with everything is needed.
  auto changed = server_->client().Get(p.package_path, {{"Range", "bytes=500-"}, {"If-Range", etag}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_NE(changed->get_header_value("ETag"), etag);
  EXPECT_EQ(changed->body.size(), size);

  // Chunked, a range still holds just its bytes.
  server_->control("corrupt_package=0&no_length=1");
  // Content-Length is gone here, but the status and the bytes must be the same as for an ordinary
  // range.
  auto chunked = server_->client().Get(p.package_path, {{"Range", "bytes=100-199"}});
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 206);
  EXPECT_TRUE(chunked->body == zip.substr(100, 100));
}

TEST_F(DevServerTest, NoRangesSwitchSendsTheWholePackage) {
  Published p = fetch_release(*server_);
  // Set after the package was fetched in full, so that copy can serve as the expected body.
  server_->control("no_ranges=1");
  auto res = server_->client().Get(p.package_path, {{"Range", "bytes=100-199"}});
  ASSERT_TRUE(res);
  // The Range header is ignored rather than refused, so a client that asked for a part must be
  // ready to get everything.
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Accept-Ranges"));
  EXPECT_FALSE(res->has_header("Content-Range"));
  EXPECT_TRUE(res->body == p.package);
}

TEST_F(DevServerTest, SlowDownloadKeepsItsRate) {
  Published p = fetch_release(*server_);
  server_->control("slow_download=1M");
  std::size_t received = 0;
  auto start = std::chrono::steady_clock::now();
  // Returning false makes the client break off once 307200 bytes are in. The call then ends as
  // cancelled, so its result is not looked at.
  server_->client().Get(p.package_path, [&](const char*, std::size_t length) {
    received += length;
    return received < 300 * 1024;  // enough to measure; the rest is not needed
  });
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(received, 300u * 1024);
  // 300 KiB at 1 MiB/s, less the first part that goes out at once.
  EXPECT_GE(elapsed, std::chrono::milliseconds(200));
  // At the set rate the transfer takes about 0.3 seconds. The wide upper bound allows for a busy
  // machine and still catches a rate that is far too low.
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

TEST_F(DevServerTest, StalledDownloadWaitsUntilReleased) {
  Published p = fetch_release(*server_);
  server_->control("stall_download=100000");
  // Atomic because the download thread adds to it while this thread polls it. The body has no such
  // protection and is read only after the join.
  std::atomic<std::size_t> received = 0;
  std::string body;
  // The request blocks while the server stalls, so it runs in its own thread, with its own client,
  // and leaves this thread free to send the releasing control request.
  std::thread download([&] {
    auto client = server_->client();
    client.Get(p.package_path, [&](const char* data, std::size_t length) {
      body.append(data, length);
      received += length;
      return true;
    });
  });
  // The deadline lets a download that never reaches the stall point fail the count below instead
  // of looping forever.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (received < 100000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Gives bytes past the stall point time to arrive. Without this pause, a server that did not
  // stall could be caught just as the count passed 100000.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(received.load(), 100000u);
  // The release has to come before the join, which would otherwise wait for a download that is
  // still stalled.
  server_->control("stall_download=0");
  download.join();
  // The digest shows that the stall lost and repeated nothing.
  EXPECT_EQ(sha256_hex(body), p.manifest["sha256"]);
}

TEST_F(DevServerTest, ChangedFileIsRepairedByTheNextVersion) {
  Published before = fetch_release(*server_);
  // The switch changes the checksum list alone: a client that compares its installed files with
  // the list finds one to repair, although the manifest offers nothing new.
  server_->control("changed_file=1");
  Published changed = fetch_release(*server_);
  EXPECT_EQ(changed.manifest, before.manifest) << "same version, same package";
  auto package = package_digests(changed.package);
  std::vector<std::string> differing;
  // Looking up a name that the package lacks adds an empty digest, so a listed file without an
  // entry counts as differing too.
  for (const auto& [name, digest] : changed.checksums.items())
    if (package[name] != digest) differing.push_back(name);
  EXPECT_EQ(differing, std::vector<std::string>{"MTA/core.dll"});

  // The bump publishes a new version in which package, manifest and list agree again.
  server_->control("bump=1");
  Published next = fetch_release(*server_);
  EXPECT_NE(next.manifest["version"], before.manifest["version"]);
  EXPECT_EQ(sha256_hex(next.package), next.manifest["sha256"]);
  EXPECT_EQ(next.checksums.get<FileDigests>(), package_digests(next.package));
  EXPECT_EQ(next.checksums["MTA/core.dll"], changed.checksums["MTA/core.dll"])
      << "the new version carries the file the list announced";
  EXPECT_EQ(get_json("/__control")["switches"]["changed_file"], "");
}

// --- update feed -----------------------------------------------------------------------------

TEST_F(DevServerTest, UpdateFeedIsEmptyUntilAnUpdateIsOffered) {
  auto res = get("/update/windows/x86_64/1.0.0");
  ASSERT_TRUE(res);
  // 204 means that there is no update, and such an answer has no body to parse.
  EXPECT_EQ(res->status, 204);
  EXPECT_TRUE(res->body.empty());
}

TEST_F(DevServerTest, OfferedUpdateIsSignedForMinisign) {
  server_->control("offer_update=1.1.0");
  json feed = get_json("/update/windows/x86_64/1.0.0");
  EXPECT_EQ(feed["version"], "1.1.0");
  EXPECT_TRUE(feed["notes"].is_string());
  EXPECT_TRUE(is_iso_date(feed["pub_date"])) << feed["pub_date"];
  // The key joins the system and architecture from the request path, windows/x86_64 becoming
  // windows-x86_64. The Linux request below shows that it follows the path and is not fixed.
  json entry = feed["platforms"]["windows-x86_64"];
  ASSERT_TRUE(entry["url"].is_string() && entry["signature"].is_string()) << feed;
  EXPECT_TRUE(get_json("/update/linux/aarch64/1.0.0")["platforms"].contains("linux-aarch64"));

  auto installer = get(path_of(entry["url"]));
  ASSERT_TRUE(installer);
  ASSERT_EQ(installer->status, 200);
  EXPECT_TRUE(installer->body.starts_with("MZ"));

  auto signature = base64_decode(entry["signature"].get<std::string>());
  ASSERT_TRUE(signature);
  // The decoded file has four lines. The first group takes the signature line and the second the
  // trusted comment with its tab-separated fields. The last line is a signature of 64 bytes, which
  // base64 writes as 22 groups of 4, or 88 characters.
  static const std::regex form(
      "untrusted comment: [^\n]*\n([A-Za-z0-9+/=]+)\ntrusted comment: (timestamp:\\d+\tfile:[^\t\n]+"
      "\tversion:1\\.1\\.0)\n[A-Za-z0-9+/=]{88}\n");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(*signature, parts, form)) << *signature;
  auto signature_line = base64_decode(parts[1].str());
  // The line decodes to 2 bytes for the algorithm, 8 for the key id and 64 for the signature, 74
  // together. The substr calls below rely on this layout.
  ASSERT_TRUE(signature_line && signature_line->size() == 74u);
  // minisign marks a signature over the file's hash with "ED" and one over the file itself with
  // "Ed".
  EXPECT_EQ(signature_line->substr(0, 2), "ED") << "prehashed";

  // The key the build embeds, as the launcher would get it.
  auto printed = run_command({DEVSERVER_EXE, "--data-dir", data_dir().string(), "--print-pubkey"});
  ASSERT_EQ(printed.exit_code, 0) << printed.output;
  ASSERT_TRUE(printed.output.ends_with("\n"));
  // Drops the line break that ends the output, which is not part of the base64 text.
  std::string embedded = printed.output.substr(0, printed.output.size() - 1);
  EXPECT_EQ(embedded.size(), 152u);
  auto public_file = base64_decode(embedded);
  ASSERT_TRUE(public_file);
  auto line_end = public_file->find('\n');
  // Takes the second line without its line break. The 2 stands for the two line breaks: with the
  // first at 40 and a size of 98, the key line starts at 41 and has 98 - 40 - 2 = 56 characters.
  std::string key_line = public_file->substr(line_end + 1, public_file->size() - line_end - 2);
  // The id follows the 2 algorithm bytes in both the signature and the public key, so one range
  // fits both.
  EXPECT_EQ(signature_line->substr(2, 8), base64_decode(key_line)->substr(2, 8)) << "key id";

  TempDir check;
  write_file(check / "setup.exe", installer->body);
  write_file(check / "setup.exe.minisig", *signature);
  // The key is passed as text with -P and the signature file is named with -x, so the check uses
  // just what the server printed and served.
  auto verified = run_command({minisign, "-V", "-P", key_line, "-m", (check / "setup.exe").string(), "-x",
                               (check / "setup.exe.minisig").string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.output;
  // minisign prints the trusted comment after a successful check, which shows that the version in
  // it is covered by the signature.
  EXPECT_NE(verified.output.find("version:1.1.0"), std::string::npos) << verified.output;

  struct stat info {};
  ASSERT_EQ(stat((data_dir() / "update.key").c_str(), &info), 0);
  // The server was given no key file, so its secret key lies in the data folder; only the owner
  // may read or write it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  server_->control("offer_update=0");
  // Withdrawing the offer brings the empty answer back.
  EXPECT_EQ(get("/update/windows/x86_64/1.0.0")->status, 204);
}

// --- the program -----------------------------------------------------------------------------

TEST(DevServerProgram, StartOptionsAreTheStateThatResetRestores) {
  // Declared before the server, so it is destroyed after it and the key and data files exist for
  // as long as the process runs.
  TempDir dir;
  // -W makes a key without a password, so minisign does not stop to ask for one.
  auto made =
      run_command({minisign, "-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  DevServerProcess server({"--data-dir", (dir / "data").string(), "--update-key", (dir / "k.key").string(),
                           "--offer-update", "2.0.0", "--status-code", "502", "--base-url",
                           "http://launcher.test:1234"});
  // Moves both switches away from their start values first. A reset to built-in defaults instead
  // of the start options would then answer /status with 200 and the feed with 204.
  server.control("status_code=0&offer_update=0");
  server.control("reset=1");
  auto client = server.client();
  EXPECT_EQ(client.Get("/status")->status, 502);
  auto feed = json::parse(client.Get("/update/windows/x86_64/1.0.0")->body);
  EXPECT_EQ(feed["version"], "2.0.0");
  std::string url = feed["platforms"]["windows-x86_64"]["url"];
  // The given base address is used in the feed in place of the one the server listens on. Nothing
  // answers at that name, so the download below takes the path alone and asks the running server.
  EXPECT_TRUE(url.starts_with("http://launcher.test:1234/update/files/")) << url;

  // Signed with the key minisign made.
  write_file(dir / "setup.exe", client.Get(path_of(url))->body);
  // The name matters: without -x, minisign looks for the signature beside the checked file, under
  // its name with .minisig added.
  write_file(dir / "setup.exe.minisig",
             *base64_decode(feed["platforms"]["windows-x86_64"]["signature"].get<std::string>()));
  auto verified =
      run_command({minisign, "-V", "-p", (dir / "k.pub").string(), "-m", (dir / "setup.exe").string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.output;
}

// The Windows suites give the devserver their own programs: the game stand-in for the package, and the
// real installer for the update, which a tampered download must no longer match.
TEST(DevServerProgram, GivenProgramsBecomeThePackagesGameAndTheOfferedInstaller) {
  TempDir dir;
  // The control bytes show whether the programs pass through unchanged as binary data.
  const std::string game = "MZ game stand-in \x01\x02", installer = "MZ real installer \x03\x04\x05";
  write_file(dir / "game.exe", game);
  write_file(dir / "setup.exe", installer);
  auto made =
      run_command({minisign, "-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  DevServerProcess server({"--data-dir", (dir / "data").string(), "--update-key", (dir / "k.key").string(),
                           "--game-program", (dir / "game.exe").string(), "--update-installer",
                           (dir / "setup.exe").string(), "--offer-update", "1.1.0"});

  Published p = fetch_release(server);
  auto entries = read_zip(p.package);
  auto shipped = std::ranges::find(entries, std::string("Multi Theft Auto.exe"), &test::ZipEntry::name);
  ASSERT_NE(shipped, entries.end());
  // The given program has to arrive byte for byte under the usual name in the package.
  EXPECT_EQ(shipped->content, game);

  auto client = server.client();
  auto feed = json::parse(client.Get("/update/windows/x86_64/1.0.0")->body);
  std::string url = path_of(feed["platforms"]["windows-x86_64"]["url"]);
  // Read once, before any tampering, and used for both rounds, because tampering changes the
  // download and not the signature in the feed.
  write_file(dir / "offered.exe.minisig",
             *base64_decode(feed["platforms"]["windows-x86_64"]["signature"].get<std::string>()));
  for (bool tampered : {false, true}) {
    server.control(tampered ? "tamper_update=1" : "tamper_update=0");
    std::string body = client.Get(url)->body;
    // The sizes stay equal in both rounds, so the content and the signature check are what tell a
    // tampered installer from the real one.
    EXPECT_EQ(body == installer, !tampered);
    EXPECT_EQ(body.size(), installer.size());
    write_file(dir / "offered.exe", body);
    auto verified =
        run_command({minisign, "-V", "-p", (dir / "k.pub").string(), "-m", (dir / "offered.exe").string()});
    EXPECT_EQ(verified.exit_code == 0, !tampered) << verified.output;
  }
}

TEST(DevServerProgram, BadStartsFailClearly) {
  TempDir dir;
  // A key file in the usual two lines but with far too little key data. Its text also serves as a
  // marker, searched for in the output below.
  write_file(dir / "broken.key", "untrusted comment: x\nRWQAAEIy\n");
  write_file(dir / "file", "x");
  // Holds its port for the whole test, so that the case asking for the same port cannot listen.
  DevServerProcess running({"--data-dir", (dir / "running").string()});
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  // Exit code 2 stands for a wrong command line, 1 for options that are well formed but cannot be
  // carried out. Cases that get past the options have a data folder of their own, so one attempt
  // cannot affect the next.
  const Case cases[] = {
      {{"--bogus"}, 2, "unknown option --bogus"},
      {{"--port", "-1"}, 2, "--port"},
      {{"--print-pubkey"}, 2, "needs the --data-dir or --update-key"},
      {{"--changed-file", "no/such/file", "--data-dir", (dir / "d1").string()},
       1,
       "no file \"no/such/file\""},
      {{"--update-key", (dir / "broken.key").string(), "--data-dir", (dir / "d2").string()}, 1, "broken.key"},
      {{"--data-dir", (dir / "file").string()}, 1, "data folder"},
      {{"--game-record", (dir / "missing" / "r.jsonl").string(), "--data-dir", (dir / "d3").string()},
       1,
       "does not exist"},
      {{"--port", std::to_string(running.port()), "--data-dir", (dir / "d4").string()}, 1, "cannot listen"},
      {{"--game-program", (dir / "no-game.exe").string(), "--data-dir", (dir / "d5").string()},
       1,
       "--game-program"},
      {{"--update-installer", (dir / "no-setup.exe").string(), "--data-dir", (dir / "d6").string()},
       1,
       "--update-installer"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {DEVSERVER_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = run_command(argv);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args[0] << ": " << result.output;
    // A part of the message is enough, usually the option or file at fault, so the wording around
    // it may change.
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    // Checked for all cases, because an error about a key file must name the file without quoting
    // its content.
    EXPECT_EQ(result.output.find("RWQAAEIy"), std::string::npos) << "key text leaked";
  }
  auto help = run_command({DEVSERVER_EXE, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.output.starts_with("Usage: valdren-devserver")) << help.output;
}

}  // namespace
}  // namespace devserver
