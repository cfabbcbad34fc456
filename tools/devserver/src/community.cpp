/*
 * Builds sample content for a community site once, from a start time, and answers read-only
 * queries about it afterwards. The constructor fills a newest-first news list, the event and a map
 * from URL path to asset, using the generators above it for SVG pictures, a PDF and HTML pages.
 * Stored texts and image paths carry no server address, so the query methods insert the caller's
 * `base` on each call. Player numbers are not stored: they are computed from the time passed in
 * plus a hash, so count, peak, average and chart rest on the same function and repeat exactly for
 * the same instant.
 */
#include "community.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <numbers>

namespace devserver {
namespace {

using namespace std::chrono_literals;

// The community lives in Budapest; its evenings are what the curve follows. Daylight saving is
// left out: an hour of difference does not matter for sample data.
constexpr auto local_offset = 2h;

// Formats to whole seconds with a literal Z, so `t` must not have been shifted to local time
// first. The text takes 20 characters plus the terminator.
std::string iso_utc(Clock::time_point t) {
  std::time_t seconds = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Shifts the instant by the local offset and splits it as if it were UTC, so the fields read as
// local wall time. 23:30 UTC on a Friday comes out as 01:30 on Saturday, with tm_wday already 6.
// Don't convert the result back as UTC without taking the offset off again.
std::tm local_tm(Clock::time_point t) {
  std::time_t seconds = Clock::to_time_t(t + local_offset);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return tm;
}

// Month and day without the year, such as "július 4.", for the local date. tm_mon counts from 0
// and so indexes the table directly.
std::string hungarian_date(Clock::time_point t) {
  static const char* months[] = {"január", "február",   "március",    "április", "május",    "június",
                                 "július", "augusztus", "szeptember", "október", "november", "december"};
  std::tm tm = local_tm(t);
  return std::string(months[tm.tm_mon]) + " " + std::to_string(tm.tm_mday) + ".";
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: an empty match is found at every position and the loop
// would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Works byte by byte, which leaves UTF-8 intact because the four escaped characters are ASCII.
// Apostrophes pass through, so attribute values built with this must stay in double quotes; the
// smiley :'D relies on that.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Spreads a small change of the input over all 64 bits, with no state, so the same input gives the
// same sample data on every run. Each step can be inverted, so different inputs never collide. 0
// maps to 0.
std::uint64_t mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// --- pictures -------------------------------------------------------------------------------

struct Palette {
  const char* from;
  const char* to;
};
constexpr Palette palettes[] = {{"#1e3a8a", "#417ad3"}, {"#7c2d12", "#f59e0b"}, {"#064e3b", "#10b981"},
                                {"#4c1d95", "#a855f7"}, {"#7f1d1d", "#ef4444"}, {"#0f172a", "#0ea5e9"}};

// A city skyline over a gradient sky, with a caption unless it is empty: looks like a banner and costs
// a few KB.
std::string banner_svg(int width, int height, std::uint64_t seed, std::string_view caption,
                       std::string_view subtitle) {
  // The seed alone picks the colours: news id 157 gives 157 % 6 = 1, the second palette.
  const Palette& palette = palettes[seed % std::size(palettes)];
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                    "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) +
                    " " + std::to_string(height) + "\">\n";
  svg +=
      "<defs><linearGradient id=\"sky\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">"
      "<stop offset=\"0\" stop-color=\"" +
      std::string(palette.from) + "\"/><stop offset=\"1\" stop-color=\"" + palette.to +
      "\"/></linearGradient></defs>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"url(#sky)\"/>\n";
  svg += "<circle cx=\"" + std::to_string(width * 4 / 5) + "\" cy=\"" + std::to_string(height / 4) +
         "\" r=\"" + std::to_string(height / 9) + "\" fill=\"#fff\" fill-opacity=\"0.35\"/>\n";
  // The skyline is a chain of hashes that starts at the seed, so a given seed and size redraw the
  // same picture. Adding 1 before each mix keeps a seed of 0 from staying at 0.
  std::uint64_t r = seed;
  int x = 0;
  svg += "<g fill=\"#0b1020\" fill-opacity=\"0.8\">";
  while (x < width) {
    r = mix(r + 1);
    // Width, height and gap come from different bits of one hash, so they vary independently. At a
    // height of 400 a building is 20 to 69 wide and 66 to 265 high, with a gap of 0 to 5. `height`
    // must be at least 2, or the modulo below would divide by zero.
    int w = 20 + static_cast<int>(r % 50);
    int h = height / 6 + static_cast<int>((r >> 8) % static_cast<std::uint64_t>(height / 2));
    svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(height - h) + "\" width=\"" +
           std::to_string(w) + "\" height=\"" + std::to_string(h) + "\"/>";
    // Moves on by at least 20, which guarantees that the loop ends. The last building may reach
    // past the right edge, where the picture's bounds cut it off.
    x += w + static_cast<int>((r >> 16) % 6);
  }
  svg += "</g>\n";
  // Only when both texts are empty are the text elements left out; with one of them empty, its
  // element is still written, without content.
  if (caption.empty() && subtitle.empty()) return svg + "</svg>\n";
  svg += "<text x=\"32\" y=\"" + std::to_string(height / 2) + "\" font-family=\"sans-serif\" font-size=\"" +
         std::to_string(height / 9) + "\" font-weight=\"bold\" fill=\"#fff\">" + xml_escape(caption) +
         "</text>\n";
  svg += "<text x=\"32\" y=\"" + std::to_string(height / 2 + height / 8) +
         "\" font-family=\"sans-serif\" font-size=\"" + std::to_string(height / 16) +
         "\" fill=\"#fff\" fill-opacity=\"0.85\">" + xml_escape(subtitle) + "</text>\n";
  return svg + "</svg>\n";
}

struct Emoji {
  const char* code;  // file name, as the forum names them
  const char* text;  // what the player typed
  const char* title;
};
// The order matters: news_text() turns @EMOJI0@ into the first entry, @EMOJI1@ into the second and
// so on, and takes the last one by index. A new code also needs its own branch in emoji_svg(), or
// it gets the plain smile.
constexpr Emoji emojis[] = {{"1f642", ":)", "Mosoly"},
                            {"1f609", ";)", "Kacsintás"},
                            {"1f602", ":'D", "Sírva nevetés"},
                            {"2764", "<3", "Szív"},
                            {"1f622", ":(", "Szomorú"}};

std::string emoji_svg(std::string_view code) {
  // Holds the head and the left eye only. The left eye must stay last, because the wink cuts the
  // string off there; each face adds its own right eye and mouth.
  std::string face =
      "<circle cx=\"32\" cy=\"32\" r=\"30\" fill=\"#ffcc4d\"/>"
      "<circle cx=\"22\" cy=\"25\" r=\"4\" fill=\"#664500\"/>";
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\" "
      "viewBox=\"0 0 64 64\">";
  if (code == "2764") {
    svg +=
        "<path d=\"M32 56 C8 40 4 28 10 18 C16 8 28 10 32 20 C36 10 48 8 54 18 C60 28 56 40 "
        "32 56Z\" fill=\"#dd2e44\"/>";
  } else if (code == "1f609") {
    // Keeps the head and drops everything from the left eye on, to draw a closed eye in its place.
    svg += face.substr(0, face.find("<circle cx=\"22\"")) +
           "<path d=\"M17 26 h10\" stroke=\"#664500\" stroke-width=\"3\"/>"
           "<circle cx=\"42\" cy=\"25\" r=\"4\" fill=\"#664500\"/>"
           "<path d=\"M20 40 Q32 50 44 40\" stroke=\"#664500\" stroke-width=\"3\" fill=\"none\"/>";
  } else if (code == "1f602") {
    svg += face +
           "<circle cx=\"42\" cy=\"25\" r=\"4\" fill=\"#664500\"/>"
           "<path d=\"M16 36 Q32 58 48 36Z\" fill=\"#664500\"/>"
           "<ellipse cx=\"12\" cy=\"34\" rx=\"4\" ry=\"7\" fill=\"#5dadec\"/>"
           "<ellipse cx=\"52\" cy=\"34\" rx=\"4\" ry=\"7\" fill=\"#5dadec\"/>";
  } else if (code == "1f622") {
    svg += face +
           "<circle cx=\"42\" cy=\"25\" r=\"4\" fill=\"#664500\"/>"
           "<path d=\"M20 46 Q32 36 44 46\" stroke=\"#664500\" stroke-width=\"3\" fill=\"none\"/>"
           "<ellipse cx=\"20\" cy=\"36\" rx=\"3\" ry=\"6\" fill=\"#5dadec\"/>";
  } else {
    svg += face +
           "<circle cx=\"42\" cy=\"25\" r=\"4\" fill=\"#664500\"/>"
           "<path d=\"M20 40 Q32 50 44 40\" stroke=\"#664500\" stroke-width=\"3\" fill=\"none\"/>";
  }
  return svg + "</svg>\n";
}

// The address keeps the @BASE@ mark, which news_page() replaces when the item is served. The path
// must match the key under which the constructor stores the picture. Texts are escaped since "<3"
// would otherwise open a tag.
std::string emoji_html(const Emoji& emoji) {
  return "<img src=\"@BASE@/img/emoji/" + std::string(emoji.code) +
         ".svg\" class=\"smilie smilie--emoji\" loading=\"lazy\" width=\"64\" height=\"64\" alt=\"" +
         xml_escape(emoji.text) + "\" title=\"" + xml_escape(emoji.title) + "    " + xml_escape(emoji.text) +
         "\" data-shortname=\"" + xml_escape(emoji.text) + "\" />";
}

// --- the terms document as a one-page PDF ---------------------------------------------------

// Helvetica's WinAnsi encoding has á, é, í, ó, ö, ú, ü but not ő and ű; their nearest
// letters stand in, as on many printed Hungarian forms.
std::string win_ansi(std::string_view utf8) {
  // Turns UTF-8 into one byte per character. For example á, the bytes c3 a1, becomes 3 << 6 | 0x21
  // = 0xe1.
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    char32_t cp = c;
    std::size_t length = 1;
    if (c >= 0xc0 && c < 0xe0 && i + 1 < utf8.size()) {
      cp = (c & 0x1fU) << 6 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3fU);
      length = 2;
    } else if (c >= 0xe0) {
      // Sequences of three or four bytes lie outside the one-byte range, so each becomes a single
      // question mark and is skipped whole. If the text ends early, `i` passes the end and the
      // loop stops.
      cp = '?';
      length = c >= 0xf0 ? 4 : 3;
    }
    i += length;
    // These substitutions must come before the range check below, which would turn the four
    // letters into question marks.
    if (cp == U'ő') cp = U'ö';
    if (cp == U'Ő') cp = U'Ö';
    if (cp == U'ű') cp = U'ü';
    if (cp == U'Ű') cp = U'Ü';
    if (cp > 0xff) cp = '?';
    // Parentheses delimit a string in a PDF content stream and the backslash escapes, so all three
    // need a backslash in front.
    if (cp == '(' || cp == ')' || cp == '\\') out += '\\';
    out += static_cast<char>(cp);
  }
  return out;
}

std::string terms_pdf() {
  static const char* lines[] = {
      "Valdren - Általános Szerződési Feltételek",
      "",
      "1. A Valdren közösségi szerver használata ingyenes. A játékhoz a Valdren Launcher",
      "   és egy eredeti Grand Theft Auto: San Andreas példány szükséges.",
      "2. A játékos felel a fiókja biztonságáért; jelszavát senkinek nem adhatja át.",
      "3. Tilos a csalás, a hibák kihasználása és mások zaklatása. A szabályszegőket",
      "   az adminisztrátorok ideiglenesen vagy véglegesen kitilthatják.",
      "4. A szerveren szerzett javak (pénz, járművek, ingatlanok) nem válthatók valódi pénzre.",
      "5. A launcher a játék indításakor ellenőrzi a kliens fájljait, és csak ép telepítéssel",
      "   indítja el a játékot.",
      "6. A közösség a feltételeket előzetes értesítés mellett módosíthatja; a változásokról",
      "   a hírek között tájékoztat.",
      "",
      "Budapest, 2025. január 1.",
  };
  // Sets the font, the start position and a line spacing of 18. The ' operator used below moves
  // down one line before it shows its text, so the title sits at 762 and the last of the 14 lines
  // at 528, well within the page height of 842. Text does not wrap: long sentences must be split
  // in the table by hand.
  std::string stream = "BT /F1 16 Tf 56 780 Td 18 TL\n";
  bool first = true;
  for (const char* line : lines) {
    stream += '(';
    stream += win_ansi(line);
    stream += ") '\n";
    // The title is already written in size 16 at this point; the smaller font applies from the
    // second line on.
    if (first) {
      stream += "/F1 11 Tf\n";
      first = false;
    }
  }
  stream += "ET\n";

  // An object's number is its position here plus one, and the "n 0 R" references inside rely on
  // it, so reordering means renumbering them. The stream must be finished before this point,
  // because its size goes into /Length.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> "
      ">> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream",
  };
  // The four bytes above 127 in the second line are a comment that tells transfer tools to treat
  // the file as binary.
  std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The cross-reference table needs the byte offset of each object from the start of the file,
    // so it is taken just before the object is appended.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  // One entry more than there are objects, because entry 0 is the head of the free list.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char entry[24];
    // Readers find entries by multiplication, so each must be exactly 20 bytes: 10 digits, a
    // space, 5 digits, a space, the letter n, a space and the newline.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Title and body go in unescaped, so both must already be valid HTML.
std::string simple_page(std::string_view title, std::string_view body) {
  return "<!doctype html>\n<html lang=\"hu\"><head><meta charset=\"utf-8\"><title>" + std::string(title) +
         "</title><style>body{font-family:sans-serif;background:#151f2c;color:#e6e7e9;"
         "max-width:720px;margin:48px auto;padding:0 16px}a{color:#6ea8fe}</style></head>\n"
         "<body><h1>" +
         std::string(title) + "</h1>\n" + std::string(body) + "\n</body></html>\n";
}

// --- news -----------------------------------------------------------------------------------

struct NewsTemplate {
  const char* title;
  const char* badge_color;
  const char* badge_title;
  const char* lead;
};

// The constructor cycles through this table, so its length also decides from which item on titles
// get the "(archív)" suffix.
constexpr NewsTemplate news_templates[] = {
    {"Megérkezett a nyári frissítés", "blue", "Frissítés",
     "Új munkák, átdolgozott járműkezelés és több tucat javítás érkezett a szerverre."},
    {"Karbantartás szombat reggel", "orange", "Karbantartás",
     "Szombaton 6:00 és 8:00 között a szerver nem lesz elérhető a tervezett karbantartás miatt."},
    {"Dupla fizetés hétvége", "green", "Esemény",
     "A hétvégén minden munkáért dupla fizetés jár. Hívd a barátaidat is!"},
    {"Toborzás: rendőrség", "azure", "Frakció",
     "A Valdreni Rendőrkapitányság új tagokat keres. Jelentkezni a fórumon lehet."},
    {"Valdren Kupa - autóverseny", "purple", "Verseny",
     "Vasárnap este rendezzük a szezon első autóversenyét a reptéri pályán."},
    {"Új ingatlanok a belvárosban", "teal", "Újdonság",
     "Tizenkét új ház és két üzlethelyiség vár gazdára a belvárosban."},
    {"Szabályzat módosítás", "red", "Közlemény",
     "Pontosítottuk a szerepjáték-szabályzat harmadik és hetedik pontját."},
    {"Benzinkutak átalakítása", "yellow", "Frissítés",
     "A benzinkutakon mostantól kártyával is lehet fizetni, és javítottunk a tankolás hibáin."},
    {"Mentőszolgálat: új járművek", "azure", "Frakció",
     "A mentők két új esetkocsit és egy helikoptert kaptak."},
    {"Halloween esemény", "orange", "Esemény",
     "Tökök a város minden pontján: aki a legtöbbet gyűjti, különleges járművet nyer."},
    {"Telefon alkalmazás frissítése", "blue", "Frissítés",
     "A játékbeli telefon új üzenetküldőt és banki alkalmazást kapott."},
    {"Elérhető a Launcher", "green", "Közlemény",
     "Mostantól a Valdren Launcherrel egy kattintással telepítheted és indíthatod a játékot."},
};

// The @EMOJIn@ marks are expanded by news_text(); n must be a valid index into `emojis`, or the
// mark stays visible in the text.
const char* extra_paragraphs[] = {
    "<p>A változások részletes listáját a <a href=\"https://forum.valdren.hu\">fórumon</a> "
    "találod. Ha hibát észlelsz, jelezd a <strong>hibabejelentő</strong> szekcióban.</p>",
    "<p>Köszönjük, hogy velünk játszol! @EMOJI0@</p>",
    "<ul><li>Javítottuk a járművek ütközését.</li><li>Gyorsabb lett a bejelentkezés.</li>"
    "<li>Új ruhák a boltokban.</li></ul>",
    "<p><em>Fontos:</em> a frissítés után a launcher automatikusan ellenőrzi a fájljaidat, "
    "ezért az első indítás kicsit tovább tarthat. @EMOJI1@</p>",
    "<p>A legjobbak értékes jutalmakat kapnak @EMOJI3@ - a részvétel ingyenes.</p>",
    "<blockquote>„Ilyen jó hangulatú estét rég láttunk a szerveren!” - a moderátorok "
    "@EMOJI2@</blockquote>",
};

std::string news_text(int index, const NewsTemplate& t) {
  std::string text = "<p><strong>" + std::string(t.lead) + "</strong></p>";
  // One to three extra paragraphs, chosen by index so that neighbouring items differ. Index 2
  // takes three, starting at 4: paragraphs 4, 5 and, wrapping around, 0.
  int count = 1 + index % 3;
  for (int i = 0; i < count; ++i) text += extra_paragraphs[(index * 2 + i) % std::size(extra_paragraphs)];
  for (std::size_t e = 0; e < std::size(emojis); ++e)
    text = replace_all(text, "@EMOJI" + std::to_string(e) + "@", emoji_html(emojis[e]));
  if (index % 5 == 4)
    text += "<p>Ez a hír korábban megjelent, és még mindig érvényes. " + emoji_html(emojis[4]) + "</p>";
  return text;
}

// --- players --------------------------------------------------------------------------------

// Players on the game server at time t, constant within each 5-minute slot.
int players_at(Clock::time_point t) {
  // The number of the 5-minute slot since the epoch, used as the hash input for the jitter.
  auto slot = std::chrono::duration_cast<std::chrono::minutes>(t.time_since_epoch()).count() / 5;
  std::tm tm = local_tm(t);
  double hour = tm.tm_hour + tm.tm_min / 60.0;
  // Quietest at 5:00, busiest at 21:00.
  double level = hour >= 5 && hour < 21
                     ? 0.5 - 0.5 * std::cos(std::numbers::pi * (hour - 5) / 16)
                     : 0.5 + 0.5 * std::cos(std::numbers::pi * std::fmod(hour + 3, 24) / 8);
  // `level` runs from 0 at 5:00 to 1 at 21:00 and back, and both cosine branches agree at those
  // two hours. The curve thus spans 18 to 140 players. The exponent pulls middle values down: at
  // 13:00 the level is 0.5, which gives about 68 instead of 79.
  double players = 18 + 122 * std::pow(level, 1.3);
  // Fridays and Saturdays by local date, which lifts the evening maximum from 140 to 161.
  if (tm.tm_wday == 5 || tm.tm_wday == 6) players *= 1.15;
  // Adds a jitter of -6 to +6.
  players += static_cast<double>(mix(static_cast<std::uint64_t>(slot)) % 13) - 6;
  return std::max(0, static_cast<int>(std::lround(players)));
}

// About 7 % of the game server's players, rounded down, plus 0 to 4: 120 players give 8 to 12. The
// XOR changes the hash input, so that this jitter does not move in step with the one in
// players_at().
int connect_players_at(Clock::time_point t) {
  auto slot = std::chrono::duration_cast<std::chrono::minutes>(t.time_since_epoch()).count() / 5;
  return static_cast<int>(players_at(t) * 0.07) +
         static_cast<int>(mix(static_cast<std::uint64_t>(slot) ^ 0x5a5a) % 5);
}

// Steps are counted from the epoch, so 6-hour and 24-hour steps align to UTC and not to local
// time. It rounds down only for times from 1970 on.
Clock::time_point floor_to(Clock::time_point t, Clock::duration step) {
  auto since = t.time_since_epoch();
  return Clock::time_point(since - since % step);
}

}  // namespace

Community::Community(Clock::time_point start) {
  // Ids fall while dates go back, so news_ is ordered newest first; news_page() and
  // latest_news_id() depend on that order.
  std::int64_t id = 157;
  for (int i = 0; i < 23; ++i) {
    const NewsTemplate& t = news_templates[i % std::size(news_templates)];
    std::string title = t.title;
    if (i >= static_cast<int>(std::size(news_templates))) title += " (archív)";
    // Each item is older than the one before: 0 days, then 4 days and 1 hour, then 6 days and 2
    // hours. The dates count from the start time and do not move while the server runs.
    auto date = floor_to(start, 1h) - std::chrono::days(i * 3 + i % 2) - std::chrono::hours(i % 7);
    news_.push_back({id, title, iso_utc(date), t.badge_color, t.badge_title, news_text(i, t)});
    assets_["/img/news/" + std::to_string(id) + ".svg"] = {
        banner_svg(712, 400, static_cast<std::uint64_t>(id), t.badge_title, title), "image/svg+xml"};
    // Gives 157, 156, 155, 153, 152 and so on.
    id -= i % 4 == 2 ? 2 : 1;  // deleted items leave gaps in the ids
  }
  for (const auto& emoji : emojis)
    assets_["/img/emoji/" + std::string(emoji.code) + ".svg"] = {emoji_svg(emoji.code), "image/svg+xml"};

  // The next weekend's event.
  std::tm today = local_tm(start);
  // Days until Friday, 0 to 6. A start on Friday gives 0 and on Sunday 5; a Saturday start gives
  // 6, which skips the weekend already running.
  auto friday = start + std::chrono::days((5 - today.tm_wday + 7) % 7);
  auto sunday = friday + std::chrono::days(2);
  event_ = {{"title", "Dupla fizetés hétvége"},
            {"dateText", hungarian_date(friday) + " 18:00 - " + hungarian_date(sunday) + " 23:59"},
            {"imgUrl", "/img/event/dupla-fizetes.svg"}};
  // Without a caption: the Home view writes the event's title and dates over the picture itself.
  assets_["/img/event/dupla-fizetes.svg"] = {banner_svg(1200, 400, 2, "", ""), "image/svg+xml"};

  assets_["/aszf.pdf"] = {terms_pdf(), "application/pdf"};
  assets_["/"] = {simple_page("Valdren - Dokumentáció",
                              "<p>Itt találod a közösség szabályait és jogi dokumentumait.</p>\n"
                              "<ul><li><a href=\"/aszf.pdf\">Általános Szerződési Feltételek</a></li>"
                              "<li><a href=\"/forum\">Fórum</a></li><li><a href=\"/discord\">Discord</a></li>"
                              "</ul>"),
                  "text/html; charset=utf-8"};
  assets_["/discord"] = {
      simple_page("Valdren Discord",
                  "<p>Ez a közösség Discord-meghívójának helyi megfelelője. Az igazi meghívó a "
                  "Discord alkalmazásban nyílna meg.</p>"),
      "text/html; charset=utf-8"};
  assets_["/forum"] = {simple_page("Valdren Fórum",
                                   "<p>A közösség weboldalának helyi megfelelője: hírek, szabályzat, "
                                   "hibabejelentés.</p>"),
                       "text/html; charset=utf-8"};
}

// Pages count from 1. With 23 items and 5 per page, page 5 holds the last three. A page past the
// end, or page 0, whose start index wraps to a huge number, returns no items but the same totals.
nlohmann::json Community::news_page(int page, const std::string& base) const {
  // Created as an array so that an empty page is sent as [] and not as null.
  nlohmann::json data = nlohmann::json::array();
  std::size_t first = static_cast<std::size_t>(page - 1) * static_cast<std::size_t>(news_per_page());
  for (std::size_t i = first; i < news_.size() && i < first + news_per_page(); ++i) {
    const NewsItem& item = news_[i];
    data.push_back({{"id", item.id},
                    {"title", item.title},
                    {"date", item.date},
                    {"imgUrl", base + "/img/news/" + std::to_string(item.id) + ".svg"},
                    {"badgeColor", item.badge_color},
                    {"badgeTitle", item.badge_title},
                    {"text", replace_all(item.text, "@BASE@", base)}});
  }
  return {{"data", data}, {"allCount", news_.size()}, {"perPage", news_per_page()}, {"currPage", page}};
}

// The front item has the highest id. The constructor fills the list, so it is not empty here.
std::int64_t Community::latest_news_id() const {
  return news_.front().id;
}

nlohmann::json Community::event(const std::string& base) const {
  // Works on a copy: event_ must keep its relative path, or each call would add another address in
  // front.
  nlohmann::json out = event_;
  out["imgUrl"] = base + out["imgUrl"].get<std::string>();
  return out;
}

int Community::player_count(Clock::time_point now) const {
  return players_at(now);
}

// Starts from the value at `now`, because the 5-minute steps from midnight rarely land on it; the
// peak is therefore never below player_count() for the same time.
int Community::player_peak(Clock::time_point now) const {
  // Shifts to local time, cuts to the day and shifts back. 23:30 UTC is 01:30 local, so the day
  // began at 22:00 UTC.
  auto midnight = floor_to(now + local_offset, 24h) - local_offset;
  int peak = players_at(now);
  for (auto t = midnight; t <= now; t += 5min) peak = std::max(peak, players_at(t));
  return peak;
}

double Community::player_average(Clock::time_point now) const {
  double sum = 0;
  int count = 0;
  // Both ends are included, which makes 289 samples, so the division below never meets a zero
  // count.
  for (auto t = now - 24h; t <= now; t += 5min, ++count) sum += players_at(t);
  // Rounds to one decimal.
  return std::round(sum / count * 10) / 10;
}

nlohmann::json Community::chart(ChartRange range, Clock::time_point now) const {
  Clock::duration step = range == ChartRange::day    ? Clock::duration(15min)
                         : range == ChartRange::week ? Clock::duration(1h)
                                                     : Clock::duration(6h);
  Clock::duration span = range == ChartRange::day    ? Clock::duration(24h)
                         : range == ChartRange::week ? Clock::duration(std::chrono::days(7))
                                                     : Clock::duration(std::chrono::days(30));
  // The connect server was down for a few hours two days ago: a gap in its series.
  auto outage_end = floor_to(now, 1h) - std::chrono::days(2);
  // The gap includes its start but not its end. At 14:20 it covers 11:00 up to 14:00 two days
  // earlier, so the week chart lacks three samples, the month chart at most one and the day chart
  // none.
  auto outage_start = outage_end - 3h;

  nlohmann::json server = nlohmann::json::array();
  nlohmann::json connect = nlohmann::json::array();
  auto last = floor_to(now, step);
  // Both ends are included: 97 samples for a day, 169 for a week and 121 for a month. `last` is
  // rounded down to the step, so the newest sample can differ from player_count().
  for (auto t = last - span; t <= last; t += step) {
    std::string date = iso_utc(t);
    server.push_back({{"date", date}, {"players", players_at(t)}});
    // Samples in the gap are left out, not sent as zero, so the two series can differ in length
    // and must be matched by date, not by index.
    if (t < outage_start || t >= outage_end)
      connect.push_back({{"date", date}, {"players", connect_players_at(t)}});
  }
  return {{"server", server}, {"connect", connect}};
}

// Matches the whole path exactly and returns null for an unknown one. The pointer refers into
// assets_, so it must not outlive this object.
const Asset* Community::asset(const std::string& path) const {
  auto it = assets_.find(path);
  return it == assets_.end() ? nullptr : &it->second;
}

}  // namespace devserver
