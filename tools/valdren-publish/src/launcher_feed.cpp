#include "launcher_feed.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>

#include "client/update_check.h"
#include "crypto/base64.h"
#include "crypto/minisign.h"
#include "updater/feed.h"
#include "updater/installer.h"
#include "updater/updater.h"
#include "platform/platform.h"
#include "client_site.h"
#include "site_files.h"
#include "site_history.h"

extern char** environ;

namespace valdren::publish {
namespace fs = std::filesystem;

namespace {

// A program with its arguments as they are, no shell between; its terminal stays the operator's, so
// minisign asks for the key's password there and the password never passes through this tool.
std::expected<void, std::string> run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0)
    return std::unexpected("cannot start " + args[0] + " (scripts/setup installs it)");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(args[0] + " " + args[1] + " failed");
  return {};
}

// A folder only this user can enter, removed again with what is in it.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "valdren-publish-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~PrivateFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The program's standard output, which goes to `out` (a file in a private folder) on the way.
std::expected<std::string, std::string> output_of(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected("cannot start " + args[0] + " (scripts/setup installs it)");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(args[0] + " " + args[1] + " failed");
  auto text = platform::read_file(out);
  if (!text) return std::unexpected(text.error());
  return *text;
}

// The package must be the launcher's, for this architecture, at the version the feed announces: players
// are told to install it with apt, which would take whatever it is.
std::expected<void, std::string> check_debian_package(const LauncherRequest& request, std::string_view bytes,
                                                      const fs::path& copy, const fs::path& scratch) {
  // An ar archive whose first member is "debian-binary", as dpkg-deb writes it.
  if (!bytes.starts_with("!<arch>\n") || bytes.substr(8, 13) != "debian-binary")
    return std::unexpected(request.installer.string() + " is not a Debian package (.deb)");
  auto fields = output_of({request.dpkg_deb, "--field", copy.string(), "Package", "Version", "Architecture"},
                          scratch / "control");
  if (!fields) return std::unexpected("cannot read the package's control fields: " + fields.error());
  std::map<std::string, std::string> control;
  std::string_view rest = *fields;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (auto colon = line.find(": "); colon != std::string_view::npos)
      control[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 2));
  }
  const std::pair<const char*, std::string> expected[] = {
      {"Package", "valdren-launcher"}, {"Version", request.version}, {"Architecture", "amd64"}};
  for (const auto& [field, value] : expected) {
    auto at = control.find(field);
    std::string found = at == control.end() ? "missing" : "\"" + at->second + "\"";
    if (at == control.end() || at->second != value)
      return std::unexpected("the package's control field " + std::string(field) + " is " + found + ", not \"" +
                             value + "\"");
  }
  return {};
}

std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

std::string feed_path(std::string_view target) { return "update/" + std::string(target) + "/latest.json"; }

std::string platform_key(std::string_view target) { return std::string(target) + "-x86_64"; }

std::expected<void, std::string> check_authenticode_present(std::string_view pe) {
  // Offsets as Microsoft documents the PE/COFF format; every read is checked against the file's end first.
  const auto fits = [&](std::uint64_t at, std::uint64_t length) {
    return at <= pe.size() && length <= pe.size() - at;
  };
  if (!fits(0, 0x40) || !pe.starts_with("MZ"))
    return std::unexpected(std::string("it is not a Windows executable"));
  const std::uint64_t header = little_endian(pe, 0x3c, 4);
  if (!fits(header, 24) || pe.substr(header, 4) != std::string_view("PE\0\0", 4))
    return std::unexpected(std::string("it has no PE header"));
  const std::uint64_t optional = header + 24, optional_size = little_endian(pe, header + 20, 2);
  if (!fits(optional, optional_size) || optional_size < 2)
    return std::unexpected(std::string("its optional header is cut off"));
  std::uint64_t directories = 0;
  switch (little_endian(pe, optional, 2)) {
    case 0x10b: directories = 96; break;   // PE32
    case 0x20b: directories = 112; break;  // PE32+
    default: return std::unexpected(std::string("its optional header is of an unknown kind"));
  }
  constexpr std::uint64_t kSecurity = 4;  // IMAGE_DIRECTORY_ENTRY_SECURITY
  const std::uint64_t entry = directories + kSecurity * 8;
  if (entry + 8 > optional_size || little_endian(pe, optional + directories - 4, 4) <= kSecurity)
    return std::unexpected(std::string("it has no certificate table"));
  // The one data directory whose address is a file offset, not a virtual address.
  const std::uint64_t table = little_endian(pe, optional + entry, 4),
                      table_size = little_endian(pe, optional + entry + 4, 4);
  if (table == 0 || table_size == 0) return std::unexpected(std::string("its certificate table is empty"));
  if (!fits(table, table_size) || table_size < 8)
    return std::unexpected(std::string("its certificate table lies outside the file"));
  // WIN_CERTIFICATE: length, revision 2.0, type PKCS_SIGNED_DATA.
  const std::uint64_t length = little_endian(pe, table, 4);
  if (length < 8 || length > table_size || little_endian(pe, table + 4, 2) != 0x0200 ||
      little_endian(pe, table + 6, 2) != 0x0002)
    return std::unexpected(std::string("its certificate table holds no Authenticode signature"));
  return {};
}

namespace {

// One block of a version resource: wLength, wValueLength, wType, a UTF-16 key, its value and its children,
// each starting on a 32-bit boundary of the resource.
struct VersionBlock {
  std::string key;  // the key's ASCII characters
  std::size_t value = 0, value_bytes = 0, children = 0, end = 0;
  bool text = false;
};

std::optional<VersionBlock> version_block(std::string_view res, std::size_t at) {
  auto align = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
  if (at + 6 > res.size()) return std::nullopt;
  VersionBlock b;
  const std::size_t length = little_endian(res, at, 2), value_length = little_endian(res, at + 2, 2);
  b.text = little_endian(res, at + 4, 2) == 1;
  if (length < 6 || at + length > res.size()) return std::nullopt;
  b.end = at + length;
  std::size_t p = at + 6;
  for (; p + 2 <= b.end; p += 2) {
    const std::uint32_t c = little_endian(res, p, 2);
    if (c == 0) break;
    b.key += c < 0x80 ? static_cast<char>(c) : '?';
  }
  p = align(p + 2);
  b.value = p;
  b.value_bytes = b.text ? value_length * 2 : value_length;
  if (p + b.value_bytes > b.end) b.value_bytes = p <= b.end ? b.end - p : 0;
  b.children = std::min(align(p + b.value_bytes), b.end);
  return b;
}

// The "ProductVersion" string below `block`, depth first.
std::optional<std::string> product_version_string(std::string_view res, const VersionBlock& block, int depth) {
  if (depth > 4) return std::nullopt;
  for (std::size_t at = block.children; at < block.end;) {
    auto child = version_block(res, at);
    if (!child) return std::nullopt;
    if (child->key == "ProductVersion" && child->text) {
      std::string out;
      for (std::size_t p = child->value; p + 2 <= child->value + child->value_bytes; p += 2) {
        const std::uint32_t c = little_endian(res, p, 2);
        if (c == 0) break;
        out += c < 0x80 ? static_cast<char>(c) : '?';
      }
      return out;
    }
    if (auto found = product_version_string(res, *child, depth + 1)) return found;
    at = (child->end + 3) & ~std::size_t{3};
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> pe_product_version(std::string_view pe) {
  const auto fits = [&](std::uint64_t at, std::uint64_t length) { return at <= pe.size() && length <= pe.size() - at; };
  if (!fits(0, 0x40) || !pe.starts_with("MZ")) return std::unexpected(std::string("it is not a Windows executable"));
  const std::uint64_t header = little_endian(pe, 0x3c, 4);
  if (!fits(header, 24) || pe.substr(header, 4) != std::string_view("PE\0\0", 4))
    return std::unexpected(std::string("it has no PE header"));
  const std::uint64_t sections = little_endian(pe, header + 6, 2), optional = header + 24,
                      optional_size = little_endian(pe, header + 20, 2);
  if (!fits(optional, optional_size) || optional_size < 2) return std::unexpected(std::string("its optional header is cut off"));
  std::uint64_t directories = 0;
  switch (little_endian(pe, optional, 2)) {
    case 0x10b: directories = 96; break;
    case 0x20b: directories = 112; break;
    default: return std::unexpected(std::string("its optional header is of an unknown kind"));
  }
  constexpr std::uint64_t kResources = 2;  // IMAGE_DIRECTORY_ENTRY_RESOURCE
  if (directories + kResources * 8 + 8 > optional_size || little_endian(pe, optional + directories - 4, 4) <= kResources)
    return std::optional<std::string>();
  const std::uint64_t root_rva = little_endian(pe, optional + directories + kResources * 8, 4);
  if (root_rva == 0) return std::optional<std::string>();
  // Virtual addresses to file offsets through the section table.
  const std::uint64_t table = optional + optional_size;
  if (!fits(table, sections * 40)) return std::unexpected(std::string("its section table is cut off"));
  auto offset_of = [&](std::uint64_t rva, std::uint64_t length) -> std::optional<std::uint64_t> {
    for (std::uint64_t i = 0; i < sections; ++i) {
      const std::uint64_t s = table + i * 40, va = little_endian(pe, s + 12, 4), raw = little_endian(pe, s + 16, 4),
                          pointer = little_endian(pe, s + 20, 4);
      if (rva >= va && rva - va + length <= raw && fits(pointer + (rva - va), length)) return pointer + (rva - va);
    }
    return std::nullopt;
  };
  const std::string broken = "its resources cannot be read";
  // Type RT_VERSION (16), then its first name and first language: a subdirectory each, then the data.
  std::uint64_t directory = 0;
  for (int level = 0; level < 3; ++level) {
    auto at = offset_of(root_rva + directory, 16);
    if (!at) return std::unexpected(broken);
    const std::uint64_t count = little_endian(pe, *at + 12, 2) + little_endian(pe, *at + 14, 2);
    auto entries = offset_of(root_rva + directory + 16, count * 8);
    if (!entries) return std::unexpected(broken);
    std::optional<std::uint64_t> next;
    for (std::uint64_t i = 0; i < count && !next; ++i) {
      const std::uint64_t id = little_endian(pe, *entries + i * 8, 4), target = little_endian(pe, *entries + i * 8 + 4, 4);
      if (level == 0 && id != 16) continue;
      next = target;
    }
    if (!next) return std::optional<std::string>();
    if (level < 2) {
      if ((*next & 0x80000000u) == 0) return std::unexpected(broken);
      directory = *next & 0x7fffffffu;
    } else {
      if ((*next & 0x80000000u) != 0) return std::unexpected(broken);
      directory = *next;
    }
  }
  auto data = offset_of(root_rva + directory, 16);
  if (!data) return std::unexpected(broken);
  const std::uint64_t data_rva = little_endian(pe, *data, 4), data_size = little_endian(pe, *data + 4, 4);
  auto at = offset_of(data_rva, data_size);
  if (!at) return std::unexpected(broken);
  const std::string_view res = pe.substr(*at, data_size);
  auto root = version_block(res, 0);
  if (!root || root->key != "VS_VERSION_INFO") return std::unexpected(std::string("its version resource cannot be read"));
  if (auto text = product_version_string(res, *root, 0)) return std::optional<std::string>(*text);
  if (root->value_bytes < 52 || little_endian(res, root->value, 4) != 0xFEEF04BDu) return std::optional<std::string>();
  const std::uint32_t ms = little_endian(res, root->value + 16, 4), ls = little_endian(res, root->value + 20, 4);
  return std::optional<std::string>(std::to_string(ms >> 16) + "." + std::to_string(ms & 0xffff) + "." +
                                    std::to_string(ls >> 16) + "." + std::to_string(ls & 0xffff));
}

std::expected<PublishedLauncher, std::string> publish_launcher(const LauncherRequest& request) {
  const bool linux = request.target == "linux";
  if (!linux && request.target != "windows")
    return std::unexpected("the target " + request.target + " is none of windows, linux");
  if (linux && request.require_authenticode)
    return std::unexpected(std::string("--require-authenticode is for the Windows installer, not the Debian package"));
  if (auto ok = check_version_text(request.version); !ok) return std::unexpected(ok.error());
  if (auto v = updater::parse_version(updater::without_v_prefix(request.version)); !v)
    return std::unexpected("the version " + request.version + " is not one the launcher compares: " + v.error());
  if (!client::is_valid_utf8(request.notes)) return std::unexpected(std::string("the release notes are not UTF-8 text"));
  auto url = check_base_url(request.url);
  if (!url) return std::unexpected("the installer's address: " + url.error());
  std::string pub_date = request.pub_date.empty() ? utc_now() : request.pub_date;
  if (auto date = updater::normalize_rfc3339(pub_date); !date)
    return std::unexpected("the date " + pub_date + ": " + date.error());

  std::error_code ec;
  auto size = fs::file_size(request.installer, ec);
  if (ec) return std::unexpected("cannot read the installer " + request.installer.string() + ": " + ec.message());
  if (size > kMaxInstallerSize)
    return std::unexpected("the installer has " + std::to_string(size) + " bytes; the launcher takes at most " +
                           std::to_string(kMaxInstallerSize));
  auto installer = platform::read_file(request.installer);
  if (!installer) return std::unexpected("cannot read the installer: " + installer.error());
  if (!linux) {
    if (auto kind = updater::recognise_installer(*installer); !kind)
      return std::unexpected("the launcher would not start " + request.installer.string() + ": " + kind.error());
    // An installer built for another version would be announced as this one, and offered again and again.
    if (installer->starts_with("MZ")) {
      // One whose resources cannot be read states nothing; Windows starts it all the same.
      auto stated = pe_product_version(*installer);
      if (stated && *stated && **stated != request.version && **stated != request.version + ".0" &&
          **stated != request.version + ".0.0")
        return std::unexpected("the installer " + request.installer.string() + " says it is version " + **stated +
                               " (its version resource), not " + request.version);
    }
  }
  // Checked on the bytes minisign signs below, so the update signature covers the Authenticode one.
  if (request.require_authenticode) {
    if (auto signed_pe = check_authenticode_present(*installer); !signed_pe)
      return std::unexpected("the installer " + request.installer.string() + " is not Authenticode-signed (" +
                             signed_pe.error() + "); build it with -DVALDREN_SIGN=ON");
  }

  PrivateFolder scratch;
  if (scratch.path().empty()) return std::unexpected(std::string("cannot create a private temporary folder"));
  // The bytes checked below are the ones read above, so a file changed meanwhile fails the check.
  const fs::path signed_copy = scratch.path() / "installer", signature_file = scratch.path() / "installer.minisig";
  if (auto written = platform::write_file(signed_copy, *installer); !written)
    return std::unexpected("cannot copy the installer: " + written.error());
  if (linux) {
    if (auto ok = check_debian_package(request, *installer, signed_copy, scratch.path()); !ok)
      return std::unexpected(ok.error());
  }
  if (auto signed_ok = run({request.minisign, "-S", "-s", request.secret_key.string(), "-m", signed_copy.string(),
                            "-x", signature_file.string(), "-t", "version:" + request.version});
      !signed_ok)
    return std::unexpected(signed_ok.error());
  auto signature_text = platform::read_file(signature_file);
  if (!signature_text) return std::unexpected("minisign wrote no signature: " + signature_text.error());

  std::string public_key = request.public_key;
  if (public_key.empty()) {
    const fs::path recreated = scratch.path() / "key.pub";
    if (auto made = run({request.minisign, "-R", "-s", request.secret_key.string(), "-p", recreated.string()});
        !made)
      return std::unexpected(made.error());
    auto text = platform::read_file(recreated);
    if (!text) return std::unexpected("minisign wrote no public key: " + text.error());
    public_key = crypto::base64_encode(*text);
  }

  // What the launcher will do with it: its own decoding and check, and the version the comment names.
  const std::string signature = crypto::base64_encode(*signature_text);
  auto key = crypto::decode_public_key(public_key);
  if (!key) return std::unexpected("the public key: " + key.error());
  auto decoded = crypto::decode_signature(signature);
  if (!decoded) return std::unexpected("the signature minisign wrote: " + decoded.error());
  if (auto ok = crypto::verify(*key, *decoded, *installer); !ok)
    return std::unexpected("the signature does not verify with the public key " + crypto::key_id_text(key->key_id) +
                           " (the secret key's is " + crypto::key_id_text(decoded->key_id) + "): " + ok.error());
  if (decoded->trusted_comment != "version:" + request.version)
    return std::unexpected("the signature's trusted comment is \"" + decoded->trusted_comment + "\"");

  Json feed = {{"version", request.version},
               {"notes", request.notes},
               {"pub_date", pub_date},
               {"platforms", {{platform_key(request.target), {{"url", *url}, {"signature", signature}}}}}};
  const std::string feed_text = feed.dump(1) + "\n";
  auto release = updater::parse_feed(feed_text);
  if (!release) return std::unexpected("the launcher would not read the feed: " + release.error());
  // Every launcher of the target takes this entry, whatever installer kind it names.
  for (std::string kind : linux ? std::vector<std::string>{"deb", "unknown"} : std::vector<std::string>{"nsis", "msi"}) {
    auto entry = updater::choose_platform(*release, updater::Identity{request.target, "x86_64", kind});
    if (!entry || entry->url != *url || entry->signature != signature)
      return std::unexpected("the launcher would not read the feed: " +
                             (entry ? std::string("another entry") : entry.error()));
  }

  PublishedLauncher out;
  out.feed = feed_path(request.target);
  const std::string folder = "update/" + request.target;
  out.signature = folder + "/valdren-launcher-" + request.version + ".minisig";
  out.key_id = crypto::key_id_text(key->key_id);
  fs::create_directories(request.site / folder, ec);
  if (ec) return std::unexpected("cannot create " + (request.site / folder).string() + ": " + ec.message());
  auto lock = SiteLock::take(request.site, request.lock_wait);
  if (!lock) return std::unexpected(lock.error());
  if (auto put = write_site_file(request.site / out.signature, *signature_text); !put) return std::unexpected(put.error());
  if (auto put = write_site_file(request.site / out.feed, feed_text); !put) return std::unexpected(put.error());
  out.upload_order = {*url, out.signature, out.feed};
  return out;
}

}  // namespace valdren::publish
