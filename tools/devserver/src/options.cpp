/*
 * Turns the command line into an Options value and writes the help text. parse_options walks the
 * arguments once from left to right; fixed options fill fields of Options directly, while another
 * name starting with "--" is looked up in switch_table and handed to apply_switch. usage_text
 * prints the same table, so a switch added there is recognised and documented without a change
 * here. Names have two spellings, --chart-day-404 on the command line and chart_day_404 in the
 * table, and two small helpers translate between them. The first error ends parsing and is
 * returned as text.
 */
#include "options.h"

#include <algorithm>
#include <charconv>

namespace devserver {
namespace {

std::string option_name(std::string_view switch_name) {
  std::string out = "--" + std::string(switch_name);
  std::ranges::replace(out, '_', '-');
  return out;
}

// The caller must pass a name that starts with "--", which is cut off. Underscores are left as
// they are, so --status_code finds the same switch as --status-code.
std::string switch_name(std::string_view option) {
  std::string out(option.substr(2));
  std::ranges::replace(out, '-', '_');
  return out;
}

}  // namespace

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    // Only the first '=' splits, so a value may contain more of them: --data-dir=a=b gives the
    // value a=b. An argument without the leading "--" is kept whole and appears complete in the
    // error below.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    // Gives the text after '=' or else consumes the next argument. That moves i, so an option may
    // call it once at most.
    auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return std::unexpected(std::string(name) + " needs a value");
      return args[++i];
    };
    auto no_value = [&]() -> std::expected<void, std::string> {
      if (inline_value) return std::unexpected(std::string(name) + " takes no value");
      return {};
    };

    std::expected<void, std::string> ok;
    if (name == "--help" || name == "-h") {
      ok = no_value();
      // Parsing goes on after --help, so a later bad argument is still reported instead of the
      // help text.
      options.help = true;
    } else if (name == "--print-pubkey") {
      ok = no_value();
      options.print_pubkey = true;
    } else if (name == "--quiet") {
      ok = no_value();
      options.quiet = true;
    } else if (name == "--host" || name == "--base-url" || name == "--data-dir" || name == "--game-record" ||
               name == "--game-program" || name == "--update-installer" || name == "--update-key" ||
               name == "--port") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      // An empty path or base_url means "use the default" in Options, so an empty value given on
      // purpose is refused instead of passing for an unset one.
      if (v->empty()) return std::unexpected(std::string(name) + " needs a non-empty value");
      if (name == "--host") options.host = *v;
      if (name == "--base-url") {
        // Trailing slashes are dropped because the server appends paths that begin with one, and
        // the address would otherwise hold a double slash.
        options.base_url = *v;
        while (options.base_url.ends_with('/')) options.base_url.pop_back();
        if (!options.base_url.starts_with("http://") && !options.base_url.starts_with("https://"))
          return std::unexpected("--base-url must start with http:// or https://");
      }
      if (name == "--data-dir") options.data_dir = *v;
      if (name == "--game-record") options.game_record = *v;
      if (name == "--game-program") options.game_program = *v;
      if (name == "--update-installer") options.update_installer = *v;
      if (name == "--update-key") options.update_key = *v;
      if (name == "--port") {
        int port = -1;
        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
        // from_chars stops at the first character that is no digit, so the end test rejects "80x";
        // the range test rejects 65536, and an overflowing number shows up in ec.
        if (ec != std::errc() || end != v->data() + v->size() || port < 0 || port > 65535)
          return std::unexpected("--port needs a number from 0 to 65535, not \"" + std::string(*v) + "\"");
        options.port = port;
      }
    } else if (name.starts_with("--")) {
      std::string key = switch_name(name);
      auto info = std::ranges::find_if(switch_table(), [&](const SwitchInfo& s) { return s.name == key; });
      if (info == switch_table().end())
        return std::unexpected("unknown option " + std::string(name) + " (see --help)");
      std::string_view v = "1";
      // A switch with no value text in the table counts as 1 when given bare, without taking the
      // next argument; with '=' its own value goes to apply_switch, which decides whether it is
      // valid.
      if (!info->value.empty() || inline_value) {
        auto given = value();
        if (!given) return std::unexpected(given.error());
        v = *given;
      }
      ok = apply_switch(options.switches, key, v);
    } else {
      return std::unexpected("unexpected argument \"" + std::string(arg) + "\" (see --help)");
    }
    if (!ok) return std::unexpected(ok.error());
  }
  return options;
}

std::string usage_text() {
  std::string text = R"(Usage: valdren-devserver [OPTIONS]

Serves, on loopback, everything the Valdren Launcher talks to: the community API, the
client download server and the launcher's update feed. Its first line on standard output is
"listening on http://HOST:PORT"; requests are logged to standard error. Ctrl+C stops it.

Options:
  --host HOST          address to listen on (default 127.0.0.1)
  --port N             port (default 47800); 0 picks a free one
  --data-dir DIR       folder for what the server writes: client packages, the game start
                       record, the update signing key; made if missing
                       (default: a new temporary folder, kept after exit)
  --game-record FILE   where the "Multi Theft Auto.exe" stand-in appends one JSON line per
                       start: {"args":[...],"cwd":"...","time":"..."}
                       (default: game-start.jsonl in the data folder)
  --game-program FILE  the package's "Multi Theft Auto.exe" is this file (the Windows suites'
                       own game stand-in, which keeps its own record); default: a shell script
                       that writes the --game-record
  --update-key FILE    minisign secret key signing the update feed; an unencrypted key made by
                       `minisign -G -W` works. Made (mode 0600) when the file does not exist.
                       (default: update.key in the data folder)
  --update-installer FILE
                       offered launcher updates are this installer (a real one of the Windows
                       build), signed; default: a generated stand-in
  --print-pubkey       print the update public key the launcher embeds (base64 of the whole
                       minisign public-key file) and exit; give it the same --data-dir or
                       --update-key as the server
  --base-url URL       address written into manifests, news and feeds
                       (default: http:// and the Host header of each request)
  --quiet              do not log requests
  -h, --help           show this text

Misbehaving on request (each is also a run-time switch, see below):
)";
  for (const auto& s : switch_table()) {
    std::string left = "  ";
    left += option_name(s.name);
    if (!s.value.empty()) {
      left += ' ';
      left += s.value;
    }
    // The left column is 28 wide and needs a space before the help text, so 27 characters, indent
    // included, still share the line with it, while 28 send the help to the next line.
    if (left.size() < 28)
      left.resize(28, ' ');
    else
      left += "\n" + std::string(28, ' ');
    text += left;
    // Wrap the help text at 96 columns.
    std::size_t column = 28;
    bool line_start = true;
    std::string_view help = s.help;
    while (!help.empty()) {
      auto space = help.find(' ');
      std::string_view word = help.substr(0, space);
      help.remove_prefix(space == std::string_view::npos ? help.size() : space + 1);
      // The 1 stands for the space before the word: at column 90 a word of 5 ends at 96 and stays,
      // a word of 6 wraps. line_start lets an overlong word stand alone instead of leaving an
      // empty line before it.
      if (!line_start && column + 1 + word.size() > 96) {
        text += "\n" + std::string(28, ' ');
        column = 28;
        line_start = true;
      }
      if (!line_start) {
        text += ' ';
        ++column;
      }
      text += word;
      column += word.size();
      line_start = false;
    }
    text += "\n";
  }
  text += R"(
Run-time switches: GET /__control?NAME=VALUE&... with the names above written with "_"
(status_code=503, chart_day_404=1, offer_update=1.1.0, slow_download=64k, stall_download=off).
Every pair is checked first; one bad pair answers 400 and changes nothing. The answer is the
current state as JSON. Besides the switches:
  bump=1     publish the next client version (its package matches the checksum list again, so
             it repairs a file listed by changed_file, and turns changed_file off)
  reset=1    put every switch back to its value at start (published versions stay)

Routes:
  community API   /status /lastnews /playercount /playerpeak /playeraverage /event /news/N
                  /chart/day /chart/week /chart/month /chart /img/...
  outside pages   / /discord /forum /aszf.pdf
  client          /data/latest.json /data/checksum.json /data/client/<package>.zip
  update feed     /update/TARGET/ARCH/CURRENT_VERSION  (204, or the offered release)
                  /update/files/<installer>
Every answer carries Access-Control-Allow-Origin: *.
)";
  return text;
}

}  // namespace devserver
