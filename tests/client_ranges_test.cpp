// Updates as small as what changed: the range planner, the strict reading of multipart/byteranges
// answers, servers that answer several ranges otherwise, and files copied on the disk instead of fetched.
#include <gtest/gtest.h>

#include "client/install.h"
#include "client/range_plan.h"
#include "command/dispatcher.h"
#include "fixtures/client/client_versions.h"
#include "fixtures/client/digests.h"
#include "fixtures/client/package_server.h"
#include "support/temp_env.h"

namespace valdren::test {
namespace {

using client::ByteSpan;
using Spans = std::vector<ByteSpan>;

// Spans are half-open, so the gap between two is the next start minus the previous end. With 10
// allowed, {0, 10} and {20, 30} lie 10 apart and join to {0, 30}; {21, 30} lies 11 away and stays
// on its own. The input need not be sorted, the result is, and a span inside an earlier one must
// not pull the joined end back: {0, 100} with {10, 20} still ends at 100.
TEST(RangePlan, NeighboursJoinWithinTheGap) {
  struct Case {
    const char* name;
    Spans in;
    std::uint64_t gap;
    Spans out;
  } cases[] = {
      {"none", {}, 10, {}},
      {"touching", {{0, 10}, {10, 20}}, 0, {{0, 20}}},
      {"overlapping, out of order", {{15, 30}, {0, 20}}, 0, {{0, 30}}},
      {"inside another", {{0, 100}, {10, 20}}, 0, {{0, 100}}},
      {"a gap as wide as allowed", {{0, 10}, {20, 30}}, 10, {{0, 30}}},
      {"a gap one byte wider", {{0, 10}, {21, 30}}, 10, {{0, 10}, {21, 30}}},
      {"empty spans go", {{5, 5}, {7, 9}}, 0, {{7, 9}}},
  };
  for (const auto& k : cases) EXPECT_EQ(client::merge_spans(k.in, k.gap), k.out) << k.name;
}

// In the limits given here the second number bounds the ranges of one request, the third the
// length of its header value. Whichever is reached first starts the next request.
TEST(RangePlan, RequestsHoldAtMostTheirRangesAndHeaderBytes) {
  Spans spans;
  // Each span is 10 bytes long and 990 bytes from the next, so with no gap allowed none of them
  // join and the counts below depend on the limits alone.
  for (std::uint64_t i = 0; i < 10; ++i) spans.push_back({i * 1000, i * 1000 + 10});
  auto by_count = client::plan_requests(spans, {0, 4, 4000});
  // Ten spans at four a request split as 4, 4 and 2.
  ASSERT_EQ(by_count.size(), 3u);
  EXPECT_EQ(by_count[0].size(), 4u);
  EXPECT_EQ(by_count[2].size(), 2u);
  // The header's last byte is inclusive where a span's end is not: {8000, 8010} is written
  // 8000-8009.
  EXPECT_EQ(client::range_value(by_count[2]), "bytes=8000-8009,9000-9009");
  // "bytes=0-9,1000-1009,2000-2009" is 29 bytes; a fourth range would pass 30.
  auto by_bytes = client::plan_requests(spans, {0, 100, 30});
  // The length counts the "bytes=" prefix too. After the first request two ranges such as
  // "bytes=3000-3009,4000-4009" take 25 bytes and a third would make 35, so the later requests
  // hold two at most.
  for (const auto& r : by_bytes) EXPECT_LE(client::range_value(r).size(), 30u) << client::range_value(r);
  EXPECT_EQ(by_bytes.front().size(), 3u);
  // The sum shows that no span is lost or asked twice where one request ends and the next begins.
  std::size_t total = 0;
  for (const auto& r : by_bytes) total += r.size();
  EXPECT_EQ(total, spans.size());
  // A limit of one range turns every span into a request of its own, the form a server without
  // multipart answers needs.
  EXPECT_EQ(client::plan_requests(spans, {0, 1, 4000}).size(), spans.size());
}

// The media type and the parameter name match in any letter case, other parameters may come first,
// and quotes are taken off the value. A boundary has 1 to 70 characters from a fixed set, so 71
// letters, an empty value and a brace are refused rather than cut or repaired.
TEST(RangePlan, BoundaryOfAMultipartAnswer) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"multipart/byteranges; boundary=00000000000000000001", "00000000000000000001"},
      {"Multipart/ByteRanges;Boundary=\"a b'c\"", "a b'c"},
      {"multipart/byteranges; charset=x; boundary=THIS_STRING_SEPARATES", "THIS_STRING_SEPARATES"},
      {"multipart/byteranges", std::nullopt},
      {"multipart/byteranges; boundary=", std::nullopt},
      {"multipart/byteranges; boundary=\"unclosed", std::nullopt},
      {"multipart/byteranges; boundary=" + std::string(71, 'a'), std::nullopt},
      {"multipart/byteranges; boundary=a{b", std::nullopt},
      {"multipart/mixed; boundary=x", std::nullopt},
      {"application/zip", std::nullopt},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(client::byteranges_boundary(type), want) << type;
}

// A file of 100 bytes, the asked ranges 10-19 and 50-54, answered as nginx answers them.
struct Multipart {
  std::string file = noise(100, 7);
  Spans asked{{10, 20}, {50, 55}};
  // `end` is exclusive: part(file, 10, 20) announces "bytes 10-19/100" and carries ten bytes. The
  // line break before the delimiter belongs to the delimiter, so parts can be joined as they are.
  // `headers` takes the place of the Content-Range line alone and must bring its own line ends.
  static std::string part(const std::string& file, std::uint64_t first, std::uint64_t end,
                          const std::string& headers = "") {
    return "\r\n--B\r\nContent-Type: application/zip\r\n" +
           (headers.empty() ? "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(end - 1) + "/100\r\n"
                            : headers) +
           "\r\n" + file.substr(first, end - first);
  }
  std::string good() const { return part(file, 10, 20) + part(file, 50, 55) + "\r\n--B--\r\n"; }
};

// `fed` turns false at the first piece the reader refuses; `complete` is the reader's own word at
// the end. An answer is accepted only when both hold.
struct Read {
  bool fed = true, complete = false;
  std::string image = std::string(100, '.');  // what the parts wrote where
};
// Feeds the body in pieces of `step` bytes, which must not be zero or the loop would never
// advance. The last piece may be shorter, and a step longer than the body hands it over in one go.
Read read_multipart(const Multipart& m, const std::string& body, std::size_t step) {
  Read r;
  client::ByterangesReader reader("B", m.asked, 100, [&](std::uint64_t at, std::string_view bytes) {
    // Replacing past the end would lengthen the image or throw, so such a write is refused through
    // the sink's return value instead.
    if (at + bytes.size() > r.image.size()) return false;
    r.image.replace(at, bytes.size(), bytes);
    return true;
  });
  for (std::size_t at = 0; at < body.size() && r.fed; at += step) r.fed = reader.feed(body.substr(at, step));
  r.complete = reader.complete();
  return r;
}

// Pieces of one byte split each delimiter, header and line break, so the reader has to keep its
// state between calls; 10000 bytes bring a whole answer at once.
TEST(ByterangesReader, TakesTheAskedPartsInAnyPieces) {
  const Multipart m;
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{10000}}) {
    // The third body has the parts in reverse order and no line break after the closing delimiter;
    // both are accepted.
    for (const std::string& body : {m.good(), m.good().substr(2),  // without nginx's leading line break
                                    Multipart::part(m.file, 50, 55) + Multipart::part(m.file, 10, 20) + "\r\n--B--"}) {
      Read r = read_multipart(m, body, step);
      EXPECT_TRUE(r.fed && r.complete) << step;
      // The dots left outside the asked ranges make a stray write show up as well as a wrong or
      // missing one.
      std::string want(100, '.');
      want.replace(10, 10, m.file.substr(10, 10));
      want.replace(50, 5, m.file.substr(50, 5));
      EXPECT_TRUE(r.image == want) << step;
    }
  }
}

// The merged part 10-54 covers both asked ranges yet equals neither, so covering them is not
// enough: a part has to match an asked range exactly, and only once.
TEST(ByterangesReader, RefusesWhatWasNotAsked) {
  const Multipart m;
  const std::string& f = m.file;
  const std::string close = "\r\n--B--\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"a part one byte longer", Multipart::part(f, 10, 21) + Multipart::part(f, 50, 55) + close},
      {"a part not asked", Multipart::part(f, 10, 20) + Multipart::part(f, 60, 65) + close},
      {"both parts merged into one", Multipart::part(f, 10, 55) + close},
      {"a part twice", Multipart::part(f, 10, 20) + Multipart::part(f, 10, 20) + Multipart::part(f, 50, 55) + close},
      {"another file's size", Multipart::part(f, 10, 20, "Content-Range: bytes 10-19/101\r\n") +
                                  Multipart::part(f, 50, 55) + close},
      {"two ranges in a part", Multipart::part(f, 10, 20, "Content-Range: bytes 10-19/100\r\nContent-Range: bytes 10-19/100\r\n") +
                                   Multipart::part(f, 50, 55) + close},
      {"no range", Multipart::part(f, 10, 20, "X-Other: 1\r\n") + Multipart::part(f, 50, 55) + close},
      {"a folded header line", Multipart::part(f, 10, 20, "Content-Range: bytes 10-19/100\r\n  more\r\n") + close},
      {"headers past the bound", Multipart::part(f, 10, 20, "X-Pad: " + std::string(3000, 'x') + "\r\n"
                                                                "Content-Range: bytes 10-19/100\r\n") + close},
      {"text before the first delimiter", "preamble" + m.good()},
      {"text where a delimiter belongs", Multipart::part(f, 10, 20) + "xx" + Multipart::part(f, 50, 55) + close},
      {"another boundary", "\r\n--C\r\nContent-Range: bytes 10-19/100\r\n\r\n" + f.substr(10, 10) + close},
  };
  for (const auto& [name, body] : cases)
    for (std::size_t step : {std::size_t{1}, std::size_t{10000}}) {
      Read r = read_multipart(m, body, step);
      // Either outcome counts as a refusal: a piece turned down on the way, or an answer that
      // never becomes complete.
      EXPECT_FALSE(r.fed && r.complete) << name << ", in pieces of " << step;
    }
  // Cut short: every byte that came is right, but the answer is not complete.
  for (std::size_t cut : {std::size_t{5}, m.good().size() / 2, m.good().size() - 4}) {
    Read r = read_multipart(m, m.good().substr(0, cut), 10000);
    EXPECT_FALSE(r.complete) << cut;
  }
}

class SmallUpdateTest : public IsolatedHome {
 protected:
  // Each version needs its own ETag: it guards the ranged requests, and a server without a
  // validator gets asked for the whole package.
  Route route(const Client& c, const std::string& etag) {
    Route r;
    r.body = c.zip;
    r.ranges = true;
    r.etag = etag;
    return r;
  }
  // The manifest's digest, the checksum list and the package must describe the same client, or the
  // update falls back to a whole download. Putting the package route also starts its request and
  // byte counts again, so what a test reads afterwards belongs to the run after the last publish.
  void publish(const Route& package, const Client& c, const std::string& version) {
    server.put("/files/client.zip", package);
    server.put("/data/latest.json", manifest_json(version, server.url("/files/client.zip"), sha256_hex(c.zip)));
    server.put("/data/checksum.json", list_of(c));
  }
  Json run() {
    // A fresh host for each run keeps the events of the first install out of the checks on the
    // update. It is a member because the tests read its events after run() has returned.
    host = std::make_unique<RecordingHost>();
    Dispatcher dispatcher(*host);
    auto got = call(dispatcher, "download_client",
                    Json{{"manifestUrl", server.url("/data/latest.json")}, {"targetDir", target.string()}});
    EXPECT_TRUE(got.has_value()) << got.error();
    return got ? *got : Json();
  }
  void expect_installed(const Client& c) {
    for (const auto& [name, content] : c.files) EXPECT_TRUE(read_file(target / name) == content) << name;
  }
  // One entry for each request in the order they came; an empty string is a request without a
  // range, which means the whole package.
  std::vector<std::string> asked() { return server.ranges_asked("/files/client.zip"); }

  std::unique_ptr<RecordingHost> host;
  PackageServer server;
  TempDir dir;
  // Built from `dir`, so it has to stay declared after it.
  fs::path target = dir / "Valdren";
};

// Scattered small changes: few requests where several ranges are answered, single ranges from the
// first answer that shows they are not; the install ends right either way.
TEST_F(SmallUpdateTest, ScatteredChangesWhateverTheServerDoesWithSeveralRanges) {
  const Client old = many_files(300, 1);
  const Client next = scattered_changes(old, 300, 7);
  std::uint64_t changed_bytes = 0;
  // A changed file counts with its full new size. Looking the name up with at() relies on both
  // versions having the same names.
  for (const auto& [name, content] : next.files) changed_bytes += content != old.files.at(name) ? content.size() : 0;
  struct Case {
    const char* name;
    Route::Several several;
    bool stretch = false;
  } cases[] = {
      {"parts, as nginx answers", Route::Several::parts},
      {"the whole file, as a server that ignores them", Route::Several::whole},
      {"the first range alone", Route::Several::first},
      {"a part other than asked", Route::Several::parts, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Without this the second case would start from files already at version 2.0 and have nothing
    // to update.
    fs::remove_all(target);
    publish(route(old, "\"v1\""), old, "1.0");
    ASSERT_EQ(run()["success"], true);
    Route r = route(next, "\"v2\"");
    r.several = k.several;
    r.stretch_a_part = k.stretch;
    publish(r, next, "2.0");
    Json got = run();
    EXPECT_EQ(got["success"], true) << got.dump();
    expect_installed(next);
    const auto ranges = asked();
    std::size_t several = 0;
    for (const auto& range : ranges) {
      EXPECT_FALSE(range.empty()) << "the whole package was fetched";
      // A comma in the header value marks a request for several ranges.
      if (range.find(',') != std::string::npos) ++several;
    }
    const std::size_t sent = server.bytes_sent("/files/client.zip");
    if (k.several == Route::Several::parts && !k.stretch) {
      EXPECT_LE(ranges.size(), 3u) << Json(ranges).dump();
      // The changed entries with their headers, the directory and the parts' framing.
      EXPECT_LT(sent, changed_bytes * 3 / 2 + 64 * 1024) << sent << " for " << changed_bytes;
    } else {
      // Exactly one: the refusal is remembered for the rest of the run, not discovered again with
      // each request.
      EXPECT_EQ(several, 1u) << "several ranges asked once, single ranges after that: " << Json(ranges).dump();
    }
    const auto downloads = [&] {
      std::vector<Json> out;
      for (const auto& [name, payload] : host->events())
        if (payload.value("type", "") == "download") out.push_back(payload);
      return out;
    }();
    ASSERT_FALSE(downloads.empty());
    // The total has to hold even when the transfer changed over to single ranges halfway.
    EXPECT_EQ(downloads.back()["downloaded"], downloads.back()["total"]);
  }
}

// A multipart answer that breaks off is a broken transfer, not a server without several ranges: the
// whole package comes, and its digest decides.
TEST_F(SmallUpdateTest, AMultipartAnswerCutShortFetchesTheWholePackage) {
  const Client old = many_files(300, 5);
  const Client next = scattered_changes(old, 300, 7);
  publish(route(old, "\"v1\""), old, "1.0");
  ASSERT_EQ(run()["success"], true);
  Route cut = route(next, "\"v2\"");
  cut.cut_after = 20 * 1024;
  publish(route(next, "\"v2\""), next, "2.0");
  // The number is how many requests are answered before the route changes: the first gets the
  // directory intact, the second is cut after 20 KiB, and the third meets the sound route again.
  server.replace_after("/files/client.zip", 1, cut);
  server.replace_after("/files/client.zip", 2, route(next, "\"v2\""));
  Json got = run();
  EXPECT_EQ(got["success"], true) << got.dump();
  expect_installed(next);
  const auto ranges = asked();
  ASSERT_EQ(ranges.size(), 3u) << Json(ranges).dump();
  EXPECT_NE(ranges[1].find(','), std::string::npos) << "several ranges asked";
  EXPECT_EQ(ranges[2], "") << "then the whole package, not single ranges";
}

// A renamed folder and a copied file cost nothing but the directory; a dropped file of the same size
// but other content is no source.
TEST_F(SmallUpdateTest, RenamesAndCopiesComeFromTheDisk) {
  const Client old = many_files(66, 2, "skins/Classic");
  Client next;
  for (const auto& [name, content] : old.files) {
    std::string renamed = name;
    // 13 is the length of "skins/Classic", so the slash after it stays and the rest of the path is
    // kept.
    if (renamed.starts_with("skins/Classic/")) renamed.replace(0, 13, "skins/Klasszikus");
    next.files[renamed] = content;
  }
  next.files["copies/first.lua"] = old.files.at("skins/Classic/1000.lua");
  // Matching by size alone would take the old 1001.lua for this file; only the content tells them
  // apart.
  const std::string fresh = noise(old.files.at("skins/Classic/1001.lua").size(), 99);  // same size, other bytes
  next.files["copies/fresh.lua"] = fresh;
  // The files were filled in by hand, so the package has to be built from them before publish()
  // serves and hashes it.
  next = rebuilt(next);
  publish(route(old, "\"v1\""), old, "1.0");
  ASSERT_EQ(run()["success"], true);
  publish(route(next, "\"v2\""), next, "2.0");
  Json got = run();
  EXPECT_EQ(got["success"], true) << got.dump();
  expect_installed(next);
  EXPECT_FALSE(fs::exists(target / "skins/Classic")) << "the old folder went with its files";
  const auto ranges = asked();
  ASSERT_EQ(ranges.size(), 2u) << "the directory, then the one new file: " << Json(ranges).dump();
  // One new file needs one range, so no multipart answer is involved.
  EXPECT_EQ(ranges[1].find(','), std::string::npos);
  // 64 KiB allow for the directory and 4096 bytes for what surrounds the new entry. Fetching the
  // renamed files as well would have to fit in the same allowance.
  EXPECT_LT(server.bytes_sent("/files/client.zip"), 64 * 1024 + fresh.size() + 4096);
  std::size_t extracts = 0;
  // The comparison adds 1 for each extract event. Files copied on the disk report one too, which
  // is why the count is 66 + 2 although a single entry was fetched.
  for (const auto& [name, payload] : host->events()) extracts += payload.value("type", "") == "extract";
  EXPECT_EQ(extracts, 68u) << "66 renamed and two new files written";
}

}  // namespace
}  // namespace valdren::test
