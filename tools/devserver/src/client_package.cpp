/*
 * Makes up a game client and packs it into a release zip for the development server. The catalog
 * fixes its list of paths at construction, and its methods do not change it afterwards. Each
 * file's bytes are worked out on demand from its path and revision, so nothing is stored and
 * raising one revision changes only that file. A build walks the list, generates and hashes each
 * file, hands the entries to the packer and finally hashes the zip. The random draws are seeded
 * from path and revision, so changing their order or number changes file contents and checksums.
 */
#include "client_package.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

#include "crypto.h"
#include "packer.h"

namespace devserver {
namespace {

// splitmix64: fast, and the same bytes on every machine.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // The state is only a counter that advances by a fixed step; the shifts and multiplications
  // scramble a copy of it. Any seed works, zero included, and the unsigned arithmetic wraps by
  // definition.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Both ends are included: between(512, 6144) takes the remainder by 5633, which is 0 to 5632,
  // and adds 512. low must not exceed high; with high one below low the divisor would be zero.
  std::size_t between(std::size_t low, std::size_t high) { return low + next() % (high - low + 1); }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[next() % N];
  }

 private:
  std::uint64_t state_;
};

// Passing an earlier result as hash carries on from it, so fnv1a("3", fnv1a("a.lua")) equals
// fnv1a("a.lua3"). The loop reads unsigned char so that bytes above 127, as in accented names, are
// not sign-extended into the upper bits.
std::uint64_t fnv1a(std::string_view text, std::uint64_t hash = 0xcbf29ce484222325ULL) {
  for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ULL;
  return hash;
}

// Returns what follows the last dot, so "CGUI.is.xml" gives "xml". A path without a dot gives an
// empty string.
std::string extension_of(const std::string& path) {
  auto dot = path.rfind('.');
  return dot == std::string::npos ? "" : path.substr(dot + 1);
}

bool is_text(const std::string& path) {
  std::string ext = extension_of(path);
  return ext == "lua" || ext == "xml" || ext == "txt";
}

// Within single quotes the shell takes everything literally except the quote itself, so each quote
// closes the string, adds an escaped one and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// A POSIX shell script standing in for the game: it appends one JSON line with its arguments and
// working folder to the record file, then exits. awk does the JSON escaping, since sh cannot.
std::string game_program_script(const std::filesystem::path& record, int revision) {
  return "#!/bin/sh\n"
         "# Multi Theft Auto stand-in of the Valdren devserver (revision " +
         std::to_string(revision) +
         ").\n"
         "# Records how it was started and exits.\n"
         "record=" +
         shell_quote(record.string()) +
         "\n"
         "stamp=$(date -u +%Y-%m-%dT%H:%M:%SZ)\n"
         "exec awk '\n"
         "function esc(s,    out, i, c) {\n"
         "  out = \"\"\n"
         "  for (i = 1; i <= length(s); i++) {\n"
         "    c = substr(s, i, 1)\n"
         "    if (c == \"\\\\\") out = out \"\\\\\\\\\"\n"
         "    else if (c == \"\\\"\") out = out \"\\\\\\\"\"\n"
         "    else if (c in control) out = out sprintf(\"\\\\u%04x\", control[c])\n"
         "    else out = out c\n"
         "  }\n"
         "  return out\n"
         "}\n"
         "BEGIN {\n"
         "  for (i = 1; i < 32; i++) control[sprintf(\"%c\", i)] = i\n"
         "  control[sprintf(\"%c\", 127)] = 127\n"
         "  line = \"{\\\"args\\\":[\"\n"
         "  for (i = 4; i < ARGC; i++) line = line (i > 4 ? \",\" : \"\") \"\\\"\" esc(ARGV[i]) "
         "\"\\\"\"\n"
         "  line = line \"],\\\"cwd\\\":\\\"\" esc(ARGV[2]) \"\\\",\\\"time\\\":\\\"\" ARGV[3] "
         "\"\\\"}\"\n"
         "  print line >> ARGV[1]\n"
         "  close(ARGV[1])\n"
         "  exit 0\n"
         "}' \"$record\" \"$(pwd)\" \"$stamp\" \"$@\"\n";
}

// The result is never shorter than magic, so the file header is always whole.
std::string binary_content(Random& random, std::size_t size, std::string_view magic) {
  // The 8 spare bytes let the loop write whole 64-bit values without running over the end. For
  // size 10 the buffer is 18 bytes, the writes start at 0 and 8 and end at 16, and the resize
  // below cuts it back to 10.
  std::string out(std::max(size, magic.size()) + 8, '\0');
  for (std::size_t at = 0; at < out.size() - 8; at += 8) {
    std::uint64_t v = random.next();
    std::memcpy(out.data() + at, &v, 8);  // byte order does not matter for filler
  }
  out.replace(0, magic.size(), magic);
  out.resize(std::max(size, magic.size()));
  return out;
}

// Adds whole functions until size is reached, so the result is at least size and may run over by
// part of one function.
std::string lua_content(Random& random, const std::string& path, int revision, std::size_t size) {
  static const char* comments[] = {
      "-- A játékos adatai a szerverről érkeznek", "-- Ne módosítsd, a szerver ellenőrzi",
      "-- Valdren: kliensoldali segédfüggvények",  "-- Frissítve a legutóbbi javítással",
      "-- Járművek és munkák beállításai",         "-- Felület skálázása a képernyőhöz"};
  static const char* names[] = {"jatekos", "jarmu",  "penz",   "munka", "frakcio",
                                "hazszam", "uzenet", "terkep", "ido",   "pont"};
  std::string out = "-- " + path + " (revízió " + std::to_string(revision) + ")\n";
  while (out.size() < size) {
    // The name, the number and the comment are drawn in separate statements, which fixes the order
    // of the draws.
    std::string name = random.pick(names);
    std::string n = std::to_string(random.next() % 1000);
    out += std::string(random.pick(comments)) + "\n";
    out += "local function " + name + "_" + n + "(ertek)\n";
    out += "    if not ertek then return false end\n";
    out += "    triggerServerEvent(\"valdren:" + name + "\", localPlayer, ertek * " + n + ")\n";
    out += "    return true\nend\n\n";
  }
  return out;
}

std::string xml_content(Random& random, const std::string& path, int revision, std::size_t size) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- " + path + ", revision " +
                    std::to_string(revision) + " -->\n<settings>\n";
  // The 12 is the length of the closing "</settings>" line with its newline, so the finished file
  // just reaches size or runs over by part of one setting.
  while (out.size() + 12 < size) {
    out += "  <setting name=\"valdren." + std::to_string(random.next() % 10000) + "\" value=\"" +
           std::to_string(random.next() % 256) + "\"/>\n";
  }
  return out + "</settings>\n";
}

struct FileTree {
  std::vector<std::string> files;
  // Duplicates are not filtered. A path added twice would be packed twice but have only one
  // checksum.
  void add(std::string path) { files.push_back(std::move(path)); }
};

FileTree make_tree() {
  FileTree tree;
  tree.add(ClientCatalog::game_program);
  tree.add("readme.txt");
  tree.add(ClientCatalog::version_file);
  for (const char* dll : {"core.dll",        "game_sa.dll", "multiplayer_sa.dll",
                          "netc.dll",        "xmll.dll",    "cgui.dll",
                          "loader.dll",      "CEGUI.dll",   "CEGUIFalagardWRBase.dll",
                          "DirectXFont.dll", "bass.dll",    "bass_fx.dll",
                          "bass_aac.dll",    "bassmix.dll", "basswma.dll",
                          "tags.dll",        "sqlite3.dll", "libcurl.dll",
                          "pthread.dll",     "d3dx9_42.dll"})
    tree.add(std::string("MTA/") + dll);
  // Ten images in four states make 40 files; the empty state gives the plain name, such as
  // radar.png.
  for (const char* image : {"radar", "chat", "cursor", "serverbrowser", "settings", "loading", "logo",
                            "button", "checkbox", "scrollbar"})
    for (const char* state : {"", "_hover", "_pressed", "_disabled"})
      tree.add(std::string("MTA/cgui/images/") + image + state + ".png");
  for (const char* file : {"CGUI.is.xml", "CGUI.lnf.xml", "CGUI.imageset.xml", "unifont.ttf", "sans.ttf"})
    tree.add(std::string("MTA/cgui/") + file);
  for (const char* lang :
       {"ar", "bg", "cs", "da", "de", "el", "en_US", "es",    "et", "fi", "fr", "he", "hr", "hu", "it",
        "ja", "ko", "lt", "lv", "nb", "nl", "pl",    "pt_BR", "ro", "ru", "sk", "sl", "sv", "tr", "uk"})
    tree.add(std::string("MTA/locale/") + lang + "/client.mo");
  for (const char* font : {"tahoma.ttf", "tahomabd.ttf", "verdana.ttf", "pricedown.ttf", "bankgothic.ttf"})
    tree.add(std::string("MTA/data/fonts/") + font);
  for (const char* dll : {"client.dll", "deathmatch.dll", "lua5.1c.dll", "pcre3.dll"})
    tree.add(std::string("mods/deathmatch/") + dll);

  const std::string resources = "mods/deathmatch/resources/";
  for (const char* resource :
       {"valdren_hud", "valdren_chat", "valdren_bank", "valdren_munkak", "valdren_rendorseg",
        "valdren_mentok", "valdren_telefon", "valdren_inventory", "valdren_hazak", "valdren_benzinkut",
        "valdren_jarmuvek", "valdren_skinek", "valdren_terkep", "valdren_hangok"}) {
    std::string base = resources + resource + "/";
    for (const char* file : {"meta.xml", "c_main.lua", "c_gui.lua", "c_utils.lua", "files/icon.png",
                             "files/bg.png", "files/button.png"})
      tree.add(base + file);
  }
  // These two paths contain accented letters, so code that handles the list must cope with names
  // beyond ASCII.
  tree.add(resources + "valdren_hud/files/ikonok/jármű.png");
  tree.add(resources + "valdren_hud/files/ikonok/éhség.png");
  for (const char* vehicle :
       {"infernus", "sultan", "elegy", "banshee", "admiral", "police", "ambulan", "taxi"})
    for (const char* ext : {".txd", ".dff"}) tree.add(resources + "valdren_jarmuvek/models/" + vehicle + ext);
  for (int skin : {7, 71, 280, 274, 59, 150})
    for (const char* ext : {".txd", ".dff"})
      tree.add(resources + "valdren_skinek/models/skin" + std::to_string(skin) + ext);
  for (int i = 1; i <= 10; ++i)
    for (const char* ext : {".col", ".dff", ".txd"})
      tree.add(resources + "valdren_terkep/models/epulet" + std::to_string(i) + ext);
  for (const char* skin : {"Classic", "Default", "Lighter"})
    for (const char* file : {"CGUI.is.xml", "CGUI.lnf.xml", "CGUI.png", "CGUI.imageset.xml"})
      tree.add(std::string("skins/") + skin + "/" + file);
  return tree;
}

}  // namespace

std::string client_version(int build) {
  return "1.6." + std::to_string(build);
}

ClientCatalog::ClientCatalog(std::filesystem::path game_record, std::string game_program)
    : game_record_(std::move(game_record)),
      game_program_(std::move(game_program)),
      files_(make_tree().files) {}

// An exact, case-sensitive match on file paths; folders are not in the list.
bool ClientCatalog::has_file(const std::string& path) const {
  return std::ranges::find(files_, path) != files_.end();
}

// Does not check that the path is in the catalog. An unknown extension, or none, falls through to
// XML content, so a caller that cares must ask has_file first.
std::string ClientCatalog::content(const std::string& path, int revision) const {
  // Two similar names: game_program is the program's path in the client, while game_program_ holds
  // the bytes to serve for it. When those are empty, the recording script is served instead.
  if (path == game_program)
    return game_program_.empty() ? game_program_script(game_record_, revision) : game_program_;
  if (path == version_file) return client_version(revision) + "\n";
  if (path == "readme.txt")
    return "Valdren kliens - Multi Theft Auto: San Andreas\n"
           "Az indításhoz használd a Valdren Launchert. (revízió " +
           std::to_string(revision) + ")\n";

  // Mixing in the revision gives each revision of a file its own stream, and the same pair gives
  // the same stream again.
  Random random(fnv1a(std::to_string(revision), fnv1a(path)));
  std::string ext = extension_of(path);
  struct Kind {
    const char* ext;
    std::size_t low, high;
    std::string_view magic;
  };
  // Sizes are in bytes, so 16 << 10 is 16384. The ttf magic needs its explicit length because it
  // starts with a zero byte, and a view made from the bare literal would be empty.
  static const Kind kinds[] = {
      {"dll", 16 << 10, 120 << 10, "MZ\x90"},
      {"png", 1 << 10, 12 << 10, "\x89PNG\r\n\x1a\n"},
      {"txd", 8 << 10, 48 << 10, ""},
      {"dff", 4 << 10, 24 << 10, ""},
      {"col", 1 << 10, 6 << 10, "COL3"},
      {"ttf", 24 << 10, 80 << 10, std::string_view("\0\1\0\0", 4)},
      {"mo", 8 << 10, 32 << 10, "\xde\x12\x04\x95"},
  };
  for (const auto& kind : kinds)
    if (ext == kind.ext) return binary_content(random, random.between(kind.low, kind.high), kind.magic);
  if (ext == "lua") return lua_content(random, path, revision, random.between(1 << 10, 12 << 10));
  return xml_content(random, path, revision, random.between(512, 6 << 10));
}

// revisions is taken by value because it is altered here and then moved into the release. Entry
// times move on by 86400 seconds, one day, per build.
std::expected<ClientRelease, std::string> ClientCatalog::build_release(int build, Revisions revisions) const {
  // Overrides whatever the caller passed, so the version file inside the zip always agrees with
  // release.version.
  revisions[version_file] = build;
  ClientRelease release;
  release.build = build;
  release.version = client_version(build);
  release.file_name = "valdren-client-" + release.version + ".zip";

  std::vector<valdren::publish::PackEntry> entries;
  std::set<std::string> folders;
  for (const auto& path : files_) {
    // Visits each parent folder from the outside in: "MTA/cgui/sans.ttf" gives "MTA/" and then
    // "MTA/cgui/". A folder's entry thus comes before its contents, and the set keeps it from
    // being added again for the next file.
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      std::string folder = path.substr(0, slash + 1);
      if (folders.insert(folder).second) entries.push_back(valdren::publish::PackEntry::folder(folder));
    }
    std::string data = content(path, revision_of(revisions, path));
    // Must come before the entry below, which moves data away.
    release.checksums[path] = sha256_hex(data);
    entries.push_back(
        valdren::publish::PackEntry::file(path, std::move(data), path == game_program, is_text(path)));
  }
  // Fixed times keep a build's bytes, and so its digest, the same on every start.
  auto zip =
      valdren::publish::pack_in_memory(std::move(entries), 1735732800 + 86400 * static_cast<time_t>(build));
  if (!zip) return std::unexpected(zip.error());
  release.zip = std::move(*zip);
  // Hashes release.zip and not *zip, which the line above has emptied by moving.
  release.sha256 = sha256_hex(release.zip);
  // Moved only now, because the loop above still looks revisions up for each file.
  release.revisions = std::move(revisions);
  return release;
}

}  // namespace devserver
