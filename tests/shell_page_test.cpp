// Serving the embedded page and guarding the bridge: the path rule, content types, the archive the
// page is linked in as, the origin and key check of bridge messages, addresses and navigation.
#include <gtest/gtest.h>
#include <zip.h>

#include <map>

#include "host/shell/page_assets.h"
#include "host/shell/page_rules.h"
#include "support/temp_env.h"

namespace valdren::shell {
namespace {

using test::TempDir;

// A real ZIP archive, made with libzip the way the build packs the page.
std::string make_archive(const std::map<std::string, std::string>& files, int method = ZIP_CM_DEFLATE) {
  // The archive goes through a real file because libzip writes it there on close; the caller gets
  // the file's raw bytes back as a string.
  TempDir dir;
  auto path = dir / "page.zip";
  int error = 0;
  zip_t* archive = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const auto& [name, body] : files) {
    // A name with a trailing slash becomes a directory entry and its body is ignored, so "assets/"
    // in the map adds a folder and no file.
    if (name.ends_with('/')) {
      zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // The source only points at the map's string, and the last argument 0 tells libzip not to free
    // it. libzip reads that data when the archive is closed, so the files map must stay unchanged
    // until then.
    zip_source_t* source = zip_source_buffer(archive, body.data(), body.size(), 0);
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0) << name;
    // The method is set per entry, by the index that adding it returned. The final 0 selects the
    // method's default level.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), method, 0);
  }
  // Closing is the step that compresses the entries and writes the archive, so the file has to be
  // read after it.
  EXPECT_EQ(zip_close(archive), 0);
  return test::read_file(path);
}

// Gives a view without copying, so the string must outlive every use of the span. That is why the
// tests keep their archives in named locals.
std::span<const std::byte> bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// The names cover the branches of the path rule: a plain file, a page reached without its ".html",
// a folder index, a name with a space and an upper-case extension. The webp body is built with an
// explicit length of 12, because its zero bytes would otherwise end the string after "RIFF".
const std::map<std::string, std::string> kPage = {
    {"index.html", "<!doctype html><title>Valdren</title>"},
    {"assets/", ""},
    {"assets/index-B0lvpyAD.js", "console.log('page')"},
    {"assets/index-CeCZ4E5I.css", "body{}"},
    {"news.html", "news page"},
    {"docs/index.html", "docs index"},
    {"banner/1.webp", std::string("RIFF\0\0\0\0WEBP", 12)},
    {"a b.txt", "spaced"},
    {"fonts/Roboto.WOFF2", "font"},
};

TEST(PageAssets, EachPathGetsTheFirstAssetOfThePathRule) {
  const std::string archive = make_archive(kPage);
  auto assets = PageAssets::open(bytes(archive));
  ASSERT_TRUE(assets) << assets.error();
  // The map has nine entries, and the folder "assets/" is the one that must not be counted.
  EXPECT_EQ(assets->size(), 8u) << "folders are not assets";

  // Each pair is a request path and the asset it must reach. "/docs" matches neither "docs" nor
  // "docs.html", so it ends at "docs/index.html"; "/news/3" matches nothing and gets the document.
  // A miss is therefore no error as long as index.html exists, even for a script such as
  // "/assets/missing.js".
  const std::pair<const char*, const char*> cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/assets/index-B0lvpyAD.js", "assets/index-B0lvpyAD.js"},
      {"/news", "news.html"},  // the path + ".html"
      {"/news.html", "news.html"},
      {"/docs", "docs/index.html"},  // the path + "/index.html"
      {"/docs/", "docs/index.html"},
      {"/settings", "index.html"},  // unknown paths get the document, for the page's router
      {"/news/3", "index.html"},
      {"/assets/", "index.html"},
      {"/assets/missing.js", "index.html"},
      {"/a%20b.txt", "a b.txt"},  // escapes are decoded
      {"/a%2", "index.html"},     // a broken escape names no asset
      {"/%00index.html", "index.html"},
      {"//index.html", "index.html"},
  };
  for (const auto& [path, name] : cases) {
    auto served = assets->serve(path);
    ASSERT_TRUE(served) << path << ": " << served.error();
    EXPECT_EQ(served->name, name) << path;
    // The expected body is looked up by the expected name, so that name has to be a key of kPage;
    // at() throws otherwise.
    EXPECT_EQ(served->body, kPage.at(name)) << path;
  }
}

TEST(PageAssets, StoredAndDeflatedEntriesReadTheSame) {
  for (int method : {ZIP_CM_STORE, ZIP_CM_DEFLATE}) {
    std::string big(300000, 'x');
    // Every seventh byte becomes a letter: offsets 0, 7, 14, 21 and 28 give a, h, o, v and c. The
    // pattern repeats after 182 bytes, so the body still deflates well, yet misplaced data would
    // show in the comparison.
    for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
    const std::string archive = make_archive({{"index.html", big}, {"empty.txt", ""}}, method);
    auto assets = PageAssets::open(bytes(archive));
    ASSERT_TRUE(assets) << assets.error();
    // A failed read turns into an empty string here, which cannot equal the big body, so the check
    // fails instead of touching a missing value.
    EXPECT_EQ(assets->read("index.html").value_or(""), big) << method;
    // An empty file must read as a success with an empty body. The result is checked before its
    // value, since a fallback to "" would hide an error.
    auto empty = assets->read("empty.txt");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, "");
  }
}

TEST(PageAssets, BrokenArchivesAndMissingDocumentGiveClearErrors) {
  auto not_zip = PageAssets::open(bytes(std::string("definitely not a zip archive")));
  ASSERT_FALSE(not_zip);
  EXPECT_TRUE(not_zip.error().starts_with("the embedded page cannot be read: ")) << not_zip.error();

  // An archive without index.html still opens. The lack shows only when a path falls back to the
  // document, as "/settings" does here.
  const std::string no_index = make_archive({{"assets/app.js", "x"}});
  auto assets = PageAssets::open(bytes(no_index));
  ASSERT_TRUE(assets);
  auto served = assets->serve("/settings");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), "the embedded page has no index.html");
  EXPECT_EQ(assets->read("nope.js").error(), "no embedded asset nope.js");

  // A damaged entry is an error, not a short or garbled body.
  std::string damaged = make_archive({{"index.html", std::string(5000, 'v')}}, ZIP_CM_STORE);
  // Stored data lies in the archive byte for byte, so a run of 64 v's can only be the body, not a
  // header or the entry name.
  auto at = damaged.find(std::string(64, 'v'));
  ASSERT_NE(at, std::string::npos);
  // Changing one byte in place keeps every size and offset valid. Only the checksum recorded for
  // the entry disagrees now, so opening succeeds and the read must notice.
  damaged[at + 10] = 'w';
  auto reopened = PageAssets::open(bytes(damaged));
  ASSERT_TRUE(reopened);
  auto read = reopened->read("index.html");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("embedded asset index.html is damaged")) << read.error();
}

TEST(PageRules, ContentTypesFollowTheExtension) {
  // Upper-case extensions count the same as lower-case ones, and only the last one matters:
  // "archive.tar.gz" is judged by "gz". Names with no extension, an unknown one, or a dot only in
  // a folder name get the generic binary type.
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html"},
      {"assets/index-B0lvpyAD.js", "text/javascript"},
      {"assets/index-CeCZ4E5I.css", "text/css"},
      {"assets/roboto-condensed-latin-400-normal-BICmKrXV.woff2", "font/woff2"},
      {"fonts/Roboto.WOFF2", "font/woff2"},
      {"banner/1.webp", "image/webp"},
      {"logo.svg", "image/svg+xml"},
      {"icon.PNG", "image/png"},
      {"photo.jpeg", "image/jpeg"},
      {"data.json", "application/json"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"LICENSE", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"dir.v2/file", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST(PageRules, OpenableAddresses) {
  for (const char* ok : {"http://127.0.0.1:47800/forum", "https://discord.gg/valdren",
                         "mailto:info@valdren.hu", "tel:+3612345678"})
    EXPECT_TRUE(is_openable_address(ok)) << ok;
  // The match is exact: an upper-case scheme, a leading space, or "https:" without the slashes is
  // enough to be refused.
  for (const char* refused :
       {"file:///etc/passwd", "javascript:alert(1)", "valdren://localhost/", "ftp://x", "HTTPS://x",
        " https://x", "", "https:", "smb://server/share", "/usr/bin/xterm"})
    EXPECT_FALSE(is_openable_address(refused)) << refused;
}

TEST(PageRules, NavigationStaysOnTheAppOrigin) {
  // The origin must be followed by the end of the address or by a path, so a longer host or an
  // added port does not pass. Other http and https addresses go to the browser and the rest is
  // refused, including mailto, although is_openable_address accepts it.
  const std::pair<const char*, Navigation> cases[] = {
      {"valdren://localhost/", Navigation::allow},
      {"valdren://localhost", Navigation::allow},
      {"valdren://localhost/settings", Navigation::allow},
      {"valdren://localhost/?x=1#top", Navigation::allow},
      {"valdren://localhost.evil.example/", Navigation::refuse},
      {"valdren://localhost:80/", Navigation::refuse},
      {"valdren://other/", Navigation::refuse},
      {"https://valdren.hu/", Navigation::open_in_browser},
      {"http://127.0.0.1:47800/forum", Navigation::open_in_browser},
      {"file:///etc/passwd", Navigation::refuse},
      {"about:blank", Navigation::refuse},
      {"data:text/html,<script>1</script>", Navigation::refuse},
      {"javascript:alert(1)", Navigation::refuse},
      {"mailto:info@valdren.hu", Navigation::refuse},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(navigation_for(uri), expected) << uri;
}

// The Windows window serves the page from an https origin of its own; the custom-scheme origin and
// look-alike hosts are foreign there.
TEST(PageRules, TheHttpsOriginIsAnOriginOfItsOwn) {
  constexpr std::string_view origin = kHttpsAppOrigin;
  // Look-alike hosts and other ports go to the browser here, not to a refusal as with the custom
  // scheme, because they are ordinary web addresses once they fail to match the origin.
  const std::pair<const char*, Navigation> cases[] = {
      {"https://valdren.localhost/", Navigation::allow},
      {"https://valdren.localhost/news?page=2#top", Navigation::allow},
      {"https://valdren.localhost", Navigation::allow},
      {"https://valdren.localhost.evil.example/", Navigation::open_in_browser},
      {"https://valdren.localhost:8443/", Navigation::open_in_browser},
      {"http://valdren.localhost/", Navigation::open_in_browser},
      {"valdren://localhost/", Navigation::refuse},
      {"file:///C:/Windows/win.ini", Navigation::refuse},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(navigation_for(uri, origin), expected) << uri;

  const std::string key = "00010a107f80abcdefff123456789abc";
  const std::string message = Json({{"key", key}, {"id", 1}, {"cmd", "has_flag"}}).dump();
  EXPECT_TRUE(accept_page_request("https://valdren.localhost/settings", message, key, origin));
  EXPECT_FALSE(accept_page_request("valdren://localhost/", message, key, origin));
  // Without the last argument the custom-scheme origin applies, so the https page is refused even
  // with the right key.
  EXPECT_FALSE(accept_page_request("https://valdren.localhost/", message, key));
}

TEST(PageRules, TheKeyIs32HexDigitsOfTheRandomBytes) {
  // The bytes include values below 0x10, which must keep their leading zero, and values from 0x80
  // up, which must not be sign-extended. Sixteen bytes at two lower-case digits each give 32.
  const unsigned char raw[16] = {0x00, 0x01, 0x0a, 0x10, 0x7f, 0x80, 0xab, 0xcd,
                                 0xef, 0xff, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
  EXPECT_EQ(key_from_bytes(raw), "00010a107f80abcdefff123456789abc");
}

TEST(PageRules, OnlyOurPageWithThisRunsKeyReachesTheDispatcher) {
  const std::string key = "00010a107f80abcdefff123456789abc";
  const std::string page = "valdren://localhost/";
  auto message = [&](Json fields) { return fields.dump(); };
  const Json good = {{"key", key}, {"id", 7}, {"cmd", "has_flag"}, {"args", {{"name", "accepted_tos"}}}};

  auto accepted = accept_page_request(page, message(good), key);
  ASSERT_TRUE(accepted) << accepted.error().text;
  EXPECT_EQ(accepted->id, 7u);
  EXPECT_EQ(accepted->cmd, "has_flag");
  EXPECT_EQ(accepted->args, Json({{"name", "accepted_tos"}}));

  // Arguments are optional: a request without them is accepted and carries an empty object. The
  // page address here also has a path, so the origin is compared and not the whole address.
  auto without_args = good;
  without_args.erase("args");
  EXPECT_EQ(accept_page_request("valdren://localhost/settings", message(without_args), key)->args,
            Json::object());

  struct Foreign {
    const char* why;
    std::string uri;
    std::string text;
  };
  // Builds the text of the good request with a single member changed or removed, so each case
  // below fails for one reason only. It works on a copy, leaving good intact for the next case.
  auto with = [&](const char* member, Json value) {
    Json m = good;
    // A discarded value marks removal. Null could not serve as the marker, since it is a value
    // that JSON can carry.
    if (value.is_discarded())
      m.erase(member);
    else
      m[member] = value;
    return m.dump();
  };
  const Json drop = Json(Json::value_t::discarded);
  // The wrong key differs from the real one in its last digit alone, and the short key is its
  // first 31 digits. The large id is 2^53, one above the largest integer a JavaScript number holds
  // without ambiguity. The array contains the right key, but not as a member named "key".
  const Foreign foreign[] = {
      {"another origin", "http://127.0.0.1:47800/", message(good)},
      {"a look-alike host", "valdren://localhost.evil/", message(good)},
      {"a blank page", "about:blank", message(good)},
      {"no page yet", "", message(good)},
      {"a wrong key", page, with("key", "00010a107f80abcdefff123456789abd")},
      {"a short key", page, with("key", key.substr(0, 31))},
      {"an empty key", page, with("key", "")},
      {"a key that is not a string", page, with("key", 42)},
      {"no key", page, with("key", drop)},
      {"no id", page, with("id", drop)},
      {"a negative id", page, with("id", -1)},
      {"a fractional id", page, with("id", 1.5)},
      {"a string id", page, with("id", "7")},
      {"an id beyond what a page number holds", page, with("id", 9007199254740992ULL)},
      {"not JSON", page, "{\"key\":"},
      {"a JSON array", page, Json::array({key, 1, "has_flag"}).dump()},
  };
  for (const auto& f : foreign) {
    auto refused = accept_page_request(f.uri, f.text, key);
    ASSERT_FALSE(refused) << f.why;
    EXPECT_EQ(refused.error().kind, RefusedRequest::Kind::foreign) << f.why;
    // No id is handed back even when the message had a usable one, as in the other-origin cases,
    // which carry id 7.
    EXPECT_FALSE(refused.error().id) << f.why;
  }

  // From our page, with the key, but not a request we can run: answered with an error under its id.
  const std::pair<std::string, std::string> malformed[] = {
      {with("cmd", drop), "invalid request: the command name is not a string"},
      {with("cmd", 3), "invalid request: the command name is not a string"},
      {with("args", Json::array({1})), "invalid request: the arguments of has_flag are not a JSON object"},
      {with("args", "name=x"), "invalid request: the arguments of has_flag are not a JSON object"},
  };
  // These requests keep the right origin, key and id, so the refusal returns id 7 from good and
  // the page can match the error to its call. "name=x" is valid JSON as a string, but arguments
  // have to be an object.
  for (const auto& [text, error] : malformed) {
    auto refused = accept_page_request(page, text, key);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().kind, RefusedRequest::Kind::malformed) << text;
    EXPECT_EQ(refused.error().id, 7u);
    EXPECT_EQ(refused.error().text, error);
  }
}

}  // namespace
}  // namespace valdren::shell
