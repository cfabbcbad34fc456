#include <array>
#include <string_view>

#include "client/game_start.h"
#include "client/program_header.h"
#include "client/wine_lookup.h"
#include "log/log.h"
#include "valdren/build_config.h"

namespace valdren::client {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// The watch of a start: the seconds the launcher waits before it ends anyway; while the prefix is new,
// Wine first builds it (seconds on a fast machine, a minute on a slow one) and only then fails or runs
// the game.
constexpr auto kWatch = 3s;
constexpr auto kNewPrefixWatch = 60s;

// Enough of Wine's output to show why it stopped, few enough for one look in the log.
constexpr std::size_t kKeptLines = 20;

std::string end_text(const platform::ProcessEnd& end) {
  return end.signal != 0 ? "jelzes: " + std::to_string(end.signal)
                         : "kilepesi kod: " + std::to_string(end.exit_code);
}

const std::string kInstallWine32 =
    "sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install wine wine32:i386";

std::expected<fs::path, std::string> launcher_prefix() {
  auto data = platform::user_data_root();
  if (!data) return std::unexpected(data.error());
  return *data / std::string(config::identifier) / "wine-prefix";
}

}  // namespace

std::expected<fs::path, std::string> find_wine(const state::Settings& settings) {
  if (settings.wine_path) {
    // Taken only as the player wrote it: a bare name would be looked for on the search path, and a
    // relative one in whatever folder the launcher was started from.
    fs::path wine = platform::path_from_utf8(*settings.wine_path);
    if (!wine.is_absolute() || !platform::is_executable_file(wine))
      return std::unexpected("A beallitott Wine nem futtathato: " + *settings.wine_path);
    return wine;
  }
  for (auto name : kWinePrograms)
    if (auto found = platform::find_program_on_path(name)) return *found;
  return std::unexpected("Nem talalhato a Wine: a jatek inditasahoz Wine szukseges. Telepitsd (Debianon es "
                         "Ubuntun): " + kInstallWine32);
}

std::expected<fs::path, std::string> find_prefix(const state::Settings& settings) {
  if (settings.wine_prefix) {
    fs::path prefix = platform::path_from_utf8(*settings.wine_prefix);
    std::error_code ec;
    // Wine would take a relative prefix from the install folder, where the game starts.
    if (!prefix.is_absolute() || (fs::exists(prefix, ec) && !fs::is_directory(prefix, ec)))
      return std::unexpected("A beallitott Wine-elotag nem hasznalhato: " + *settings.wine_prefix);
    return prefix;
  }
  return launcher_prefix();
}

namespace {

std::optional<Machine> machine_of(const fs::path& file) {
  auto head = read_program_head(file);
  return head ? linux_program_machine(*head) : std::nullopt;
}

// Whether a Wine can run 32-bit Windows programs, told from its files alone: starting Wine to ask would
// take seconds and could build a prefix on the way.
enum class Wine32 { yes, no, unknown };

// A 64-bit Wine loader runs a 32-bit program through its 32-bit loader beside it, named as it is
// without "64" (Debian's /usr/lib/wine/wine from wine32:i386; the bin/wine of Lutris' and Proton-GE's
// builds), or in WoW64 mode, which needs the 32-bit ntdll.dll in its own library tree.
Wine32 loader64_runs_32bit(const fs::path& loader) {
  const std::string name = loader.filename().string();
  if (name.ends_with("64") && machine_of(loader.parent_path() / name.substr(0, name.size() - 2)) == Machine::i386)
    return Wine32::yes;
  const fs::path up = loader.parent_path().parent_path();
  for (const fs::path& lib : {up / "lib" / "wine", up / "lib64" / "wine", up / "x86_64-linux-gnu" / "wine",
                              up / "lib" / "x86_64-linux-gnu" / "wine"}) {
    std::error_code ec;
    if (fs::is_regular_file(lib / "i386-windows" / "ntdll.dll", ec)) return Wine32::yes;
  }
  return Wine32::no;
}

Wine32 runs_32bit(const fs::path& wine) {
  std::error_code ec;
  const fs::path real = fs::canonical(wine, ec);
  if (ec) return Wine32::unknown;
  auto head = read_program_head(real);
  if (!head) return Wine32::unknown;
  if (auto machine = linux_program_machine(*head)) {
    if (*machine == Machine::i386) return Wine32::yes;
    if (*machine == Machine::amd64) return loader64_runs_32bit(real);
    return Wine32::unknown;
  }
  if (!head->starts_with("#!")) return Wine32::unknown;
  // A script in a bin folder with the loaders in lib/wine beside it is Debian's and Ubuntu's wine, which
  // takes the 32-bit loader when it is there and the 64-bit one otherwise.
  const fs::path loaders = real.parent_path().parent_path() / "lib" / "wine";
  if (machine_of(loaders / "wine") == Machine::i386) return Wine32::yes;
  if (machine_of(loaders / "wine64") == Machine::amd64) return loader64_runs_32bit(loaders / "wine64");
  return Wine32::unknown;
}

// Refuses a Wine that cannot run the game's program, when both can be told.
std::expected<void, std::string> check_wine_for(const fs::path& wine, const fs::path& program) {
  std::string why;
  auto head = read_program_head(program, &why);
  auto machine = head ? windows_program_machine(*head) : std::nullopt;
  if (!machine) {
    log::write("client verify: the game's program is not a Windows program the launcher can read (" +
               (head ? std::string("no PE header") : why) + "), so Wine's 32-bit support is not checked");
    return {};
  }
  if (*machine != Machine::i386) return {};
  switch (runs_32bit(wine)) {
    case Wine32::yes:
      log::write("client verify: the game is a 32-bit program and this Wine runs 32-bit programs");
      return {};
    case Wine32::unknown:
      log::write("client verify: the game is a 32-bit program; whether this Wine runs one cannot be told "
                 "from its files, so the start will tell");
      return {};
    case Wine32::no:
      break;
  }
  return std::unexpected("A Wine nem tud 32 bites programot futtatni: " + platform::path_to_utf8(wine) +
                         ". Telepitsd a 32 bites Wine-t (Debianon es Ubuntun): " + kInstallWine32);
}

}  // namespace

std::expected<GameStart, std::string> prepare_game_start(const state::Settings& settings, const fs::path& program) {
  auto wine = find_wine(settings);
  if (!wine) return std::unexpected(wine.error());
  if (auto usable = check_wine_for(*wine, program); !usable) return std::unexpected(usable.error());
  auto prefix = find_prefix(settings);
  if (!prefix) return std::unexpected(prefix.error());
  // Wine makes the prefix itself on its first start, but not the folders above it.
  if (auto made = platform::create_directories(prefix->parent_path()); !made)
    return std::unexpected("A Wine-elotag mappaja nem hozhato letre: " + made.error());
  // Wine writes the registry of a prefix it made when it stops: until then the prefix is being built.
  std::error_code ec;
  const bool new_prefix = !fs::exists(*prefix / "system.reg", ec);
  log::write("client verify: the game starts through " + platform::path_to_utf8(*wine) + " in the prefix " +
             platform::path_to_utf8(*prefix) + (new_prefix ? " (new)" : ""));
  return GameStart{*wine, {{"WINEPREFIX", platform::path_to_utf8(*prefix)}}, new_prefix ? kNewPrefixWatch : kWatch};
}

std::expected<void, std::string> start_game(const GameStart& how, const fs::path& program,
                                            const std::vector<std::string>& args, const fs::path& working_dir) {
  if (!how.runner) return platform::spawn_detached(program, args, working_dir, how.environment);
  // Wine opens the program, and later the game's DLLs, by their paths: nothing held here keeps a file
  // hashed before from being swapped before Wine reads it. The folder check before the start is what keeps
  // other accounts out; the player's own account could still swap a file, as it could run anything.
  std::vector<std::string> runner_args{platform::path_to_utf8(program)};
  runner_args.insert(runner_args.end(), args.begin(), args.end());
  if (how.watch.count() == 0) return platform::spawn_detached(*how.runner, runner_args, working_dir, how.environment);

  auto started = platform::spawn_watched(*how.runner, runner_args, working_dir, how.environment, kKeptLines);
  if (!started) return std::unexpected(started.error());
  auto end = started->wait_for(how.watch);
  if (!end) {
    log::write("client verify: the game still runs after " + std::to_string(how.watch.count()) + " ms");
    return {};
  }
  // Ended within the watch: what Wine said is what a helper needs, whether it failed or not.
  const std::string runner = platform::path_to_utf8(how.runner->filename());
  log::write("client verify: " + runner + " ended within the watch (" + end_text(*end) + ")");
  for (const auto& line : started->last_lines()) log::write(runner + ": " + line);
  if (end->failed()) return std::unexpected("a Wine hibaval leallt (" + end_text(*end) + ")");
  return {};
}

std::optional<fs::path> own_game_start_data(const state::Settings& settings) {
  auto own = launcher_prefix();
  if (!own) return std::nullopt;
  if (settings.wine_prefix) {
    // The player's own prefix may be this very folder, named in the settings: then it is theirs.
    std::error_code ec;
    const fs::path chosen = platform::path_from_utf8(*settings.wine_prefix);
    if (chosen.lexically_normal() == own->lexically_normal() || fs::equivalent(chosen, *own, ec)) return std::nullopt;
  }
  return *own;
}

bool uninstall_removes_empty_install_folder() { return true; }

}  // namespace valdren::client
