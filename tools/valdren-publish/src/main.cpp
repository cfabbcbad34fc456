// valdren-publish: makes the files the community's servers publish (see --help).
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "client_site.h"
#include "command/command.h"
#include "launcher_feed.h"
#include "platform/platform.h"

namespace {

using namespace valdren::publish;
using valdren::Json;
namespace fs = std::filesystem;

constexpr const char* kUsage = R"(usage:
  valdren-publish client (--files DIR | --from-version OLD) --version VERSION --base-url URL --site DIR
                         [--dry-run] [--json] [--wait SECONDS]
      Packs the client in DIR and writes into the site folder the package (files/), the version's
      checksum list (data/checksum/VERSION.json), the current list (data/checksum.json), the release
      manifest (data/latest.json), whose package address is URL followed by the package's path, and the
      publish history (data/history.json). A package the site already holds is left as it is.
      --from-version publishes the package and list of the published version OLD as VERSION (a
      rollback). Everything that stops it is listed at once: names the launcher would skip or refuse,
      no "Multi Theft Auto.exe" at the top, a VERSION already published with other content. Prints
      what players of the newest published versions will fetch; --dry-run writes nothing and prints
      what would be written; --json answers in JSON. One run at a time per site folder: another waits
      up to --wait seconds (10) for the lock, then stops, naming the run that holds it.
  valdren-publish prune --keep N --site DIR [--dry-run] [--json] [--wait SECONDS]
      Removes the packages and version lists of all but the newest N versions of the history, never
      what the manifest names. Remove them from the server too.
  valdren-publish launcher [--target windows|linux] --installer FILE --version VERSION --url URL
                           --secret-key FILE (--notes TEXT | --notes-file FILE) [--public-key BASE64]
                           [--date RFC3339] [--require-authenticode] [--wait SECONDS] --site DIR
      Signs the installer with minisign (trusted comment "version:VERSION"; an encrypted key's password
      is asked on the terminal) and writes into the site folder the signature and the target's update
      feed (update/TARGET/latest.json) naming URL. The target is windows (the NSIS installer, by
      default) or linux (the Debian package, whose control Version must be VERSION). --public-key is
      the key the launcher was built with (VALDREN_UPDATE_PUBKEY); a signature it does not verify is
      refused. --require-authenticode refuses a Windows installer that carries no Authenticode
      signature (a build without -DVALDREN_SIGN=ON).
Upload what is written in the order printed: players then never meet a manifest or feed that names
something not yet there.
)";

int usage(const std::string& problem) {
  std::cerr << "valdren-publish: " << problem << "\n\n" << kUsage;
  return 2;
}

std::string megabytes(std::uint64_t bytes) {
  return std::to_string(bytes) + " bytes (" + std::to_string((bytes + (1 << 19)) >> 20) + " MiB)";
}

void print_order(const std::vector<std::string>& order) {
  std::cout << "upload in this order, each one whole before the next:\n";
  for (std::size_t i = 0; i < order.size(); ++i) std::cout << "  " << i + 1 << ". " << order[i] << "\n";
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%", whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

void print_costs(const std::vector<UpdateCost>& costs) {
  if (costs.empty()) {
    std::cout << "no earlier version with its list on the site: every player downloads the whole package\n";
    return;
  }
  std::cout << "what a player fetches to update in place:\n";
  for (const auto& c : costs)
    std::cout << "  from " << c.from << ": " << megabytes(c.fetched) << ", " << percent(c.fetched, c.package)
              << " of the package; " << c.changed << " file(s) fetched, " << c.copied << " copied locally\n";
}

Json costs_json(const std::vector<UpdateCost>& costs) {
  Json out = Json::array();
  for (const auto& c : costs)
    out.push_back({{"from", c.from}, {"fetched", c.fetched}, {"package", c.package}, {"changed", c.changed},
                   {"copied", c.copied}});
  return out;
}

std::optional<std::chrono::milliseconds> seconds_option(const std::optional<std::string>& text) {
  if (!text) return std::chrono::milliseconds(10000);
  if (text->empty() || text->size() > 6 || text->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::chrono::milliseconds(std::stoul(*text) * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("a command is missing");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    std::cout << kUsage;
    return 0;
  }
  std::map<std::string, std::string> options;
  // The options without a value, by command.
  const std::map<std::string, std::set<std::string>> switches = {
      {"launcher", {"--require-authenticode"}}, {"client", {"--dry-run", "--json"}}, {"prune", {"--dry-run", "--json"}}};
  std::set<std::string> all_switches;
  for (const auto& [name, set] : switches) all_switches.insert(set.begin(), set.end());
  const auto& own = switches.contains(command) ? switches.at(command) : std::set<std::string>{};
  std::set<std::string> given;
  for (int i = 2; i < argc; i += 2) {
    std::string name = argv[i];
    if (own.contains(name)) {
      if (!given.insert(name).second) return usage("option given twice: " + name);
      --i;
      continue;
    }
    // A switch where a value belongs is a forgotten value, never the value.
    if (!name.starts_with("--") || i + 1 >= argc || all_switches.contains(argv[i + 1]))
      return usage("option without a value: " + name);
    if (!options.emplace(name.substr(2), argv[i + 1]).second) return usage("option given twice: " + name);
  }
  const bool require_authenticode = given.contains("--require-authenticode"), dry_run = given.contains("--dry-run"),
             json = given.contains("--json");
  auto take = [&](const std::string& name) -> std::optional<std::string> {
    auto at = options.find(name);
    if (at == options.end()) return std::nullopt;
    std::string value = at->second;
    options.erase(at);
    return value;
  };

  if (command == "client") {
    auto files = take("files"), from = take("from-version"), version = take("version"), base = take("base-url"),
         site = take("site");
    auto wait = seconds_option(take("wait"));
    if (files.has_value() == from.has_value() || !version || !base || !site)
      return usage("client needs one of --files, --from-version, and --version, --base-url and --site");
    if (!wait) return usage("--wait takes a whole number of seconds");
    if (!options.empty()) return usage("unknown option --" + options.begin()->first);
    ClientRequest request;
    request.files = files.value_or("");
    request.version = *version;
    request.base_url = *base;
    request.site = *site;
    request.from_version = from.value_or("");
    request.dry_run = dry_run;
    request.lock_wait = *wait;
    auto published = publish_client(request);
    if (!published) {
      std::cerr << "valdren-publish: " << published.error() << "\nnothing was written.\n";
      return 1;
    }
    if (json) {
      std::cout << Json{{"version", *version}, {"dry_run", dry_run}, {"files", published->files},
                        {"unpacked", published->unpacked}, {"packed", published->packed},
                        {"sha256", published->sha256}, {"url", published->url}, {"package", published->package},
                        {"package_kept", published->package_kept}, {"list", published->list},
                        {"written", published->written}, {"upload_order", published->upload_order},
                        {"costs", costs_json(published->costs)}}.dump(1)
                << "\n";
      return 0;
    }
    std::cout << (dry_run ? "dry run, nothing written: " : "") << "client " << *version << ": " << published->files
              << " files\n"
              << "  unpacked " << megabytes(published->unpacked) << "\n"
              << "  packed   " << megabytes(published->packed) << "\n"
              << "  sha256   " << published->sha256 << "\n"
              << "  address  " << published->url << "\n"
              << (published->package_kept ? "  the site holds this package already; it is left as it is\n" : "");
    std::cout << (dry_run ? "would write:\n" : "wrote:\n");
    for (const auto& path : published->written) std::cout << "  " << path << "\n";
    print_costs(published->costs);
    print_order(published->upload_order);
    return 0;
  }

  if (command == "prune") {
    auto keep = take("keep"), site = take("site");
    auto wait = seconds_option(take("wait"));
    if (!keep || !site) return usage("prune needs --keep and --site");
    if (keep->empty() || keep->size() > 6 || keep->find_first_not_of("0123456789") != std::string::npos)
      return usage("--keep takes a whole number of versions");
    if (!wait) return usage("--wait takes a whole number of seconds");
    if (!options.empty()) return usage("unknown option --" + options.begin()->first);
    auto removed = prune_site({*site, std::stoul(*keep), dry_run, *wait});
    if (!removed) {
      std::cerr << "valdren-publish: " << removed.error() << "\nnothing was removed.\n";
      return 1;
    }
    if (json) {
      std::cout << Json{{"dry_run", dry_run}, {"removed", *removed}}.dump(1) << "\n";
      return 0;
    }
    std::cout << (dry_run ? "would remove" : "removed") << " " << removed->size() << " file(s)"
              << (removed->empty() ? "" : ", remove them from the server too:") << "\n";
    for (const auto& path : *removed) std::cout << "  " << path << "\n";
    return 0;
  }

  if (command == "launcher") {
    LauncherRequest request;
    auto installer = take("installer"), version = take("version"), url = take("url"), key = take("secret-key"),
         site = take("site"), notes = take("notes"), notes_file = take("notes-file");
    if (!installer || !version || !url || !key || !site || notes.has_value() == notes_file.has_value())
      return usage("launcher needs --installer, --version, --url, --secret-key, --site and one of --notes, --notes-file");
    request.installer = *installer;
    request.version = *version;
    request.url = *url;
    request.secret_key = *key;
    request.site = *site;
    if (notes) {
      request.notes = *notes;
    } else {
      auto text = valdren::platform::read_file(*notes_file);
      if (!text) return usage("cannot read the notes: " + text.error());
      request.notes = std::move(*text);
    }
    request.target = take("target").value_or("windows");
    request.public_key = take("public-key").value_or("");
    request.pub_date = take("date").value_or("");
    request.require_authenticode = require_authenticode;
    auto wait = seconds_option(take("wait"));
    if (!wait) return usage("--wait takes a whole number of seconds");
    request.lock_wait = *wait;
    if (!options.empty()) return usage("unknown option --" + options.begin()->first);
    auto published = publish_launcher(request);
    if (!published) {
      std::cerr << "valdren-publish: " << published.error() << "\nnothing was written.\n";
      return 1;
    }
    std::cout << "launcher " << request.version << ": signed by key " << published->key_id << "\n"
              << "  feed      " << published->feed << "\n"
              << "  signature " << published->signature << "\n";
    print_order(published->upload_order);
    return 0;
  }
  return usage("unknown command " + command);
}
