/*
 * Checks a release feed for a newer launcher, downloads its installer, verifies it and starts it,
 * with one detached thread to an operation. A check stores what it found as a PendingUpdate in the
 * resource table and gives the page its rid. A download takes that rid, fetches and verifies the
 * bytes and stores them as a VerifiedDownload under a second rid; install needs both and refuses a
 * pair that does not belong together. The combined operation runs the same steps without putting
 * the bytes in the table. Failures travel as error text in std::expected, and run_guarded brings
 * standard exceptions into the same form.
 */
#include "host/updater/updater.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <thread>

#include "crypto/minisign.h"
#include "host/args.h"
#include "host/dispatcher.h"
#include "host/json_limits.h"
#include "host/updater/feed.h"
#include "net/http.h"
#include "platform/platform.h"
#include "state/settings.h"
#include "valdren/build_config.h"

namespace valdren {

UpdaterConfig default_updater_config() {
  UpdaterConfig config;
  config.endpoint = std::string(config::update_endpoint);
  config.pubkey = std::string(config::update_pubkey);
  config.current_version = std::string(config::version);
  // The NSIS installer records itself; a launcher started from elsewhere (a build folder) keeps the
  // kind it is delivered by.
  if (auto exe = platform::current_executable())
    if (auto kind = installer_kind_beside(exe->parent_path())) config.installer_kind = *kind;
  return config;
}

std::optional<std::string> installer_kind_beside(const std::filesystem::path& folder) {
  auto text = platform::read_file(folder / "installer-kind.txt");
  if (!text) return std::nullopt;
  // A view into the text just read, trimmed at the end only: "nsis\r\n" gives "nsis", while "
  // nsis" or "NSIS" gives nothing. The result is copied into a string because the text dies with
  // this function.
  std::string_view kind = *text;
  while (!kind.empty() && (kind.back() == '\n' || kind.back() == '\r' || kind.back() == ' ')) kind.remove_suffix(1);
  if (kind == "nsis" || kind == "msi") return std::string(kind);
  return std::nullopt;
}

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using updater::Identity;
using updater::PlatformEntry;
using updater::Release;

constexpr std::string_view kUserAgent = "valdren-updater/1.0.0";
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// What the check found, kept for the page under a rid until it installs it or lets it go.
struct PendingUpdate {
  // Filled in completely by check before it enters the table, and handed around as const or
  // read-only from then on, so an install acts on exactly what the check announced.
  Release release;
  std::string version;  // normalised release version
  PlatformEntry entry;
  Headers headers;  // the check's request headers, sent again with the download
};

// Downloaded bytes that passed the signature check for `update`; nothing else is ever installed.
struct VerifiedDownload {
  // Shared ownership keeps the update alive for as long as its bytes, and install compares this
  // very pointer to tell whether the bytes belong to the update it was given.
  std::shared_ptr<const PendingUpdate> update;
  std::string bytes;
};

// HTTP header names ignore case, so "accept" and "Accept" are one name. The casts matter:
// std::tolower is undefined for a negative char.
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

// Later headers replace earlier ones of the same name.
Headers merge_headers(Headers base, const Headers& overrides) {
  // With base X-A: 1 and override x-a: 2 the result holds just x-a: 2. A name repeated within the
  // overrides also ends up once, with its last value, because each round erases what an earlier
  // one added.
  for (const auto& h : overrides) {
    std::erase_if(base, [&](const auto& b) { return same_name(b.first, h.first); });
    base.push_back(h);
  }
  return base;
}

// Fills gaps only: a caller who sent "accept" keeps that value and gets no second Accept header.
Headers with_defaults(Headers headers, std::string_view accept) {
  if (!has_header(headers, "Accept")) headers.emplace_back("Accept", std::string(accept));
  if (!has_header(headers, "User-Agent")) headers.emplace_back("User-Agent", std::string(kUserAgent));
  return headers;
}

bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header line is built from these, so a line break in either would smuggle in headers of its own.
bool valid_header(const std::string& name, const std::string& value) {
  // The explicit length 3 is needed for the NUL to be part of the set; without it the literal
  // would end at that character and NUL would pass.
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char) &&
         value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// These say where the request goes and how its message is framed; the HTTP client sets them itself,
// and a caller's value would send the request elsewhere or split it in two.
bool reserved_header(std::string_view name) {
  for (std::string_view reserved : {"Host", "Content-Length", "Transfer-Encoding", "Connection"})
    if (same_name(name, reserved)) return true;
  return false;
}

// `headers`: an object of name → text, or a list of [name, text] pairs.
std::expected<Headers, std::string> headers_arg(std::string_view op, const Args& args) {
  Headers out;
  auto value = args.optional_any("headers");
  if (!value) return out;
  auto bad = [&](const std::string& why) { return std::unexpected(argument_error(op, "headers", why)); };
  // Stores the pair first and then checks it in place. A false return makes the caller give up
  // with an error, so a rejected pair left in the list does not reach a request.
  auto add = [&](const Json& name, const Json& text) -> bool {
    if (!name.is_string() || !text.is_string()) return false;
    out.emplace_back(name.get<std::string>(), text.get<std::string>());
    return valid_header(out.back().first, out.back().second);
  };
  if (value->is_object()) {
    for (const auto& [name, text] : value->items())
      if (!add(Json(name), text)) return bad("header \"" + name + "\" is not a valid header name and text");
  } else if (value->is_array()) {
    for (const auto& pair : *value)
      if (!pair.is_array() || pair.size() != 2 || !add(pair[0], pair[1]))
        return bad("expected [name, value] pairs of valid header texts, found " + pair.dump());
  } else {
    return bad(std::string("expected an object or a list of headers, found ") + value->type_name());
  }
  // Checked once here, after both input forms have been gathered, so the object and the list obey
  // the same rule.
  for (const auto& [name, text] : out)
    if (reserved_header(name)) return bad("the header \"" + name + "\" is set by the launcher, not by the caller");
  return out;
}

// The target names a platform in the feed address: a short token, so it cannot add path segments,
// a query or another host to the request.
std::expected<std::optional<std::string>, std::string> target_arg(std::string_view op, const Args& args) {
  auto target = args.optional_string("target");
  // Lets two cases through unchanged: the error of a value of the wrong type, and an absent
  // target, which is an empty optional and not an error.
  if (!target || !*target) return target;
  const std::string& t = **target;
  bool token = !t.empty() && t.size() <= 32 && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
  if (!token)
    return std::unexpected(argument_error(
        op, "target", "a target is 1 to 32 ASCII letters, digits, \"-\" or \"_\", found \"" + t + "\""));
  return target;
}

std::expected<std::optional<std::chrono::milliseconds>, std::string> timeout_arg(std::string_view op,
                                                                                 const Args& args) {
  // Two layers to keep apart: the outer one fails for a bad argument, the inner one is empty when
  // no time-out was given. Zero is refused and does not mean "no limit".
  auto ms = args.optional_int("timeout");
  if (!ms) return std::unexpected(ms.error());
  if (!*ms) return std::optional<std::chrono::milliseconds>();
  if (**ms <= 0)
    return std::unexpected(argument_error(op, "timeout", "a time-out is a positive number of milliseconds"));
  return std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(**ms));
}

std::expected<std::uint64_t, std::string> channel_arg(std::string_view op, const Args& args,
                                                      std::string_view key) {
  auto text = args.required_string(key);
  if (!text) return std::unexpected(text.error());
  std::string_view id(*text);
  std::uint64_t channel = 0;
  if (id.starts_with(kChannelPrefix)) {
    id.remove_prefix(kChannelPrefix.size());
    // The whole rest must be digits that fit 64 bits: "__CHANNEL__:7" gives 7, "__CHANNEL__:7x"
    // stops before the end and is refused, and 18446744073709551616 is refused as out of range.
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), channel);
    if (ec == std::errc() && end == id.data() + id.size() && !id.empty()) return channel;
  }
  return std::unexpected(
      argument_error(op, key, "expected a channel (\"__CHANNEL__:<id>\"), found \"" + *text + "\""));
}

template <typename T>
std::expected<std::shared_ptr<T>, std::string> resource_arg(const ResourceTable& resources, const Args& args,
                                                            std::string_view key) {
  auto rid = args.required_int(key);
  if (!rid) return std::unexpected(rid.error());
  std::shared_ptr<T> object;
  // The range is tested before the cast, since 4294967296 would otherwise wrap to 0 and name
  // another resource. The shared pointer returned keeps the object alive while the operation's
  // thread works on it.
  if (*rid >= 0 && *rid <= std::numeric_limits<std::uint32_t>::max())
    object = resources.get<T>(static_cast<std::uint32_t>(*rid));
  if (!object) return std::unexpected("resource " + std::to_string(*rid) + " not found");
  return object;
}

// A "version:" field of the trusted comment must name the release the feed announced.
std::expected<void, std::string> check_signed_version(const crypto::MinisignSignature& signature,
                                                      const PendingUpdate& update) {
  std::string_view comment = signature.trusted_comment;
  while (true) {
    // The trusted comment is a list of fields separated by tabs. In "timestamp:1\tversion:1.2.0"
    // the first round skips the timestamp and the second compares 1.2.0. The first version field
    // decides; later ones are not read.
    auto tab = comment.find('\t');
    std::string_view field = comment.substr(0, tab);
    if (field.starts_with("version:")) {
      std::string_view value = field.substr(8);
      while (!value.empty() && (value.front() == ' ')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ')) value.remove_suffix(1);
      auto signed_version = updater::parse_version(updater::without_v_prefix(value));
      // Parsed versions are compared first, so a different spelling of the same version still
      // matches; the plain text comparison covers a value equal to the normalised version string.
      bool same = (signed_version && *signed_version == update.release.version) || value == update.version;
      if (!same)
        return std::unexpected("the update was signed for version " + std::string(value) +
                               ", not for the announced " + update.version);
      return {};
    }
    if (tab == std::string_view::npos) return {};
    comment.remove_prefix(tab + 1);
  }
}

std::expected<std::string, std::string> random_suffix() {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  if (auto ok = platform::random_bytes(bytes, sizeof bytes); !ok) return std::unexpected(ok.error());
  std::string out;
  for (unsigned char b : bytes) out += kChars[b % kChars.size()];
  return out;
}

// Runs the updater operations on detached threads that use this object and the resource table
// directly, so both must stay alive until those threads have answered.
class UpdaterGroup final : public ShellGroup {
 public:
  UpdaterGroup(ResourceTable& resources, UpdaterConfig config)
      : resources_(resources), config_(std::move(config)) {}

  void invoke(std::string_view operation, const Json& args, CommandContext& ctx, Reply reply) override {
    // The thread outlives this call, so it gets its own copies of the operation name, the
    // arguments and the reply. An unknown operation is answered right here, on the caller's
    // thread, with no task counted.
    std::string op(operation);
    if (op != "check" && op != "download" && op != "install" && op != "download_and_install")
      return reply(std::unexpected(unknown_command_error("plugin:updater|" + op)));
    TaskTracker& tasks = ctx.tasks();
    Host& host = ctx.host();
    // Counted before the thread exists, so the tracker has no moment where work runs uncounted.
    // Each started() is paired with one finished(): after the reply on the thread, or in the
    // handler below when the thread could not be created.
    tasks.started();
    try {
      std::thread([this, op, args, reply, &tasks, &host] {
        reply(run_guarded(op, args, host));
        tasks.finished();
      }).detach();
    } catch (const std::system_error& e) {
      tasks.finished();
      reply(std::unexpected(std::string(e.what())));
    }
  }

 private:
  // An exception leaving a detached thread would end the process, so the operations run inside
  // this guard. std::bad_alloc has to be caught before its base std::exception; it is a realistic
  // case here, as a whole installer is held in memory.
  Answer run_guarded(const std::string& op, const Json& args, Host& host) {
    try {
      if (op == "check") return check(args);
      if (op == "download") return download(args, host);
      if (op == "install") return install(args, host);
      return download_and_install(args, host);
    } catch (const std::bad_alloc&) {
      return std::unexpected(std::string("not enough memory for the update"));
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

  Identity identity(const std::optional<std::string>& target) const {
    Identity who;
    // Without a target from the caller, Identity keeps its own default; the installer kind comes
    // from the configuration in either case.
    if (target) who.target = *target;
    who.installer_kind = config_.installer_kind;
    return who;
  }

  net::Request request(std::string url, Headers headers,
                       std::optional<std::chrono::milliseconds> timeout) const {
    net::Request r;
    r.url = std::move(url);
    r.headers = std::move(headers);
    // The caller's time-out goes into the stall limit and does not set a limit for the whole
    // transfer. When it is absent, the default in net::Request stays.
    if (timeout) r.stall_timeout = *timeout;
    r.ca_file = config_.ca_file;
    return r;
  }

  // Answers with a record for a newer release, null when there is nothing to install, or an error.
  // Arguments, key, own version and endpoint scheme are all checked before the request, so a bad
  // setting fails without touching the network.
  Answer check(const Json& json) {
    Args args("check", json);
    auto headers = headers_arg("check", args);
    if (!headers) return std::unexpected(headers.error());
    auto timeout = timeout_arg("check", args);
    if (!timeout) return std::unexpected(timeout.error());
    auto proxy = args.optional_string("proxy");
    if (!proxy) return std::unexpected(proxy.error());
    if (*proxy)
      return std::unexpected(argument_error("check", "proxy", "update requests cannot go through a proxy"));
    auto target = target_arg("check", args);
    if (!target) return std::unexpected(target.error());

    // Without a usable key no update could ever be trusted, so there is nothing to check for.
    if (auto key = crypto::decode_public_key(config_.pubkey); !key) return std::unexpected(key.error());
    auto current = updater::parse_version(updater::without_v_prefix(config_.current_version));
    if (!current) return std::unexpected(current.error());

    Identity who = identity(*target);
    std::string url = updater::build_update_url(config_.endpoint, config_.current_version, who);
    if (auto ok = updater::check_endpoint_scheme(url); !ok) return std::unexpected(ok.error());
    net::Request feed = request(url, with_defaults(*headers, "application/json"), *timeout);
    feed.max_body = kMaxFeedSize;
    auto response = net::get_all(feed);
    if (!response) return std::unexpected(response.error());
    long status = response->head.status;
    if (status < 200 || status > 299) return std::unexpected(std::string(updater::kNoValidRelease));
    // 204 lies inside the accepted range 200 to 299, so it needs its own test before the body,
    // which is empty, reaches the feed parser.
    if (status == 204) return Json(nullptr);

    auto release = updater::parse_feed(response->body);
    if (!release) return std::unexpected(release.error());
    // An equal or older release counts as no update: with 1.3.0 running, a feed announcing 1.3.0
    // or 1.2.9 gives null, and so the page gets no rid that could lead to a downgrade.
    if (release->version <= *current) return Json(nullptr);
    auto entry = updater::choose_platform(*release, who);
    if (!entry) return std::unexpected(entry.error());

    auto update = std::make_shared<PendingUpdate>();
    update->version = release->version.to_string();
    update->release = std::move(*release);
    update->entry = std::move(*entry);
    // The caller's own headers are kept, without the defaults added for the feed request. Had
    // "Accept: application/json" been stored, fetch would find an Accept header present and not
    // ask for application/octet-stream.
    update->headers = std::move(*headers);
    const Release& r = update->release;
    Json record = {{"rid", 0},
                   {"currentVersion", config_.current_version},
                   {"version", update->version},
                   {"date", r.date ? Json(*r.date) : Json(nullptr)},
                   {"body", r.notes ? Json(*r.notes) : Json(nullptr)},
                   {"rawJson", r.raw}};
    // The rid comes last because the record is read through the pointer that this call gives away;
    // the 0 above merely holds its place.
    record["rid"] = resources_.add<PendingUpdate>(std::move(update));
    return record;
  }

  // The whole installer in memory, with "Started", "Progress" and "Finished" sent as it arrives.
  std::expected<std::string, std::string> fetch(const PendingUpdate& update, const Headers& extra,
                                                std::optional<std::chrono::milliseconds> timeout,
                                                std::uint64_t channel, Host& host) {
    // Merge first, then defaults: headers given with the download override those of the check, and
    // defaults fill only what neither has set.
    Headers headers = with_defaults(merge_headers(update.headers, extra), "application/octet-stream");
    std::string body;
    std::optional<std::uint64_t> content_length;
    std::string status_error;
    bool started = false;
    auto on_head = [&](const net::ResponseHead& head) {
      if (head.status < 200 || head.status > 299) {
        // The standard phrase, whatever the server's status line said.
        std::string_view reason = net::canonical_reason(head.status);
        status_error = "Download request failed with status: " + std::to_string(head.status) + " " +
                       (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
        return false;
      }
      // Kept outside the callback because "Started" reports it later, with the first chunk; a
      // server that sends no length makes it null there.
      content_length = head.content_length;
      // One allocation of the announced size, which the HTTP client has already held to the installer
      // limit; a size that cannot be had is left to grow as parts arrive.
      if (content_length && *content_length <= config_.max_installer_size) {
        try {
          body.reserve(static_cast<std::size_t>(*content_length));
        } catch (const std::exception&) {
        }
      }
      return true;
    };
    auto on_chunk = [&](std::string_view chunk) {
      // "Started" waits for the first bytes, so a refused status sends no event, and an empty body
      // gives "Finished" without "Started". "Progress" carries the size of this chunk, not the
      // sum: two chunks of 1000 bytes report 1000 twice.
      if (!started) {
        started = true;
        host.deliver_channel_message(
            channel,
            Json{{"event", "Started"},
                 {"data", {{"contentLength", content_length ? Json(*content_length) : Json(nullptr)}}}});
      }
      body.append(chunk);
      host.deliver_channel_message(channel,
                                   Json{{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
      return true;
    };
    net::Request installer = request(update.entry.url, std::move(headers), timeout);
    installer.max_body = config_.max_installer_size;
    // The player's limit holds for the launcher's own download as for the client's.
    installer.max_bytes_per_second = state::download_limit_bytes();
    auto head = net::get(installer, on_head, on_chunk);
    // Looked at before the client's own result, because on_head stopped the transfer on purpose
    // and the status text says more than a report of a stopped transfer.
    if (!status_error.empty()) return std::unexpected(status_error);
    if (!head) return std::unexpected(head.error());
    // Marks the end of the transfer only. The signature has not been checked yet, so the operation
    // can still fail after this event.
    host.deliver_channel_message(channel, Json{{"event", "Finished"}});
    return body;
  }

  // The order matters: the version in the trusted comment is read for a decision only after the
  // signature has been verified over the bytes, since until then the comment is mere text from the
  // feed.
  std::expected<void, std::string> verify(const PendingUpdate& update, std::string_view bytes) const {
    auto key = crypto::decode_public_key(config_.pubkey);
    if (!key) return std::unexpected(key.error());
    auto signature = crypto::decode_signature(update.entry.signature);
    if (!signature) return std::unexpected(signature.error());
    if (auto ok = crypto::verify(*key, *signature, bytes); !ok) return std::unexpected(ok.error());
    return check_signed_version(*signature, update);
  }

  // Writes the verified installer into a new folder of its own and starts it; the launcher then ends so
  // that the installer can replace its files.
  std::expected<void, std::string> install_verified(const PendingUpdate& update, std::string_view bytes,
                                                    bool relaunch, Host& host) {
    auto installer = updater::recognise_installer(bytes);
    if (!installer) return std::unexpected(installer.error());
    // A view, not a copy: it points either into the extracted installer or into the caller's
    // bytes, so both must stay in place until the file is written.
    std::string_view content = installer->extracted ? std::string_view(*installer->extracted) : bytes;

    std::filesystem::path root = config_.temp_root.empty() ? platform::temp_root() : config_.temp_root;
    std::filesystem::path folder;
    // A name already taken leads to a new suffix, and another kind of failure returns at once.
    // Attempts run from 0 to 16, so the seventeenth taken name ends the loop with an error.
    for (int attempt = 0;; ++attempt) {
      auto suffix = random_suffix();
      if (!suffix) return std::unexpected(suffix.error());
      folder = root / updater::installer_folder_name(config::product_name, update.version, *suffix);
      auto created = platform::create_private_folder(folder);
      if (!created) return std::unexpected(created.error());
      if (*created) break;
      if (attempt == 16)
        return std::unexpected("could not create a new folder for the installer in " + platform::path_to_utf8(root));
    }
    // Removes the folder on the failure paths below. The error code is dropped so that a failed
    // clean-up neither throws nor hides the error being reported.
    auto discard = [&] {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    };
    std::filesystem::path file =
        folder / updater::installer_file_name(config::product_name, update.version, installer->kind);
    if (auto written = platform::write_file(file, content); !written) {
      discard();
      return std::unexpected(written.error());
    }
    updater::LaunchOptions options{config_.install_mode, relaunch, config_.launcher_args,
                                   config_.installer_args};
    updater::LaunchPlan plan;
    if (installer->kind == updater::InstallerKind::msi) {
      const char* system_root = std::getenv("SYSTEMROOT");
      plan = updater::msi_launch_plan(file, options,
                                      system_root ? std::optional<std::string>(system_root) : std::nullopt);
    } else {
      plan = updater::nsis_launch_plan(file, options);
    }
    // The folder is removed only when the start fails; after a successful start it has to stay,
    // because the installer runs from it.
    if (auto started = platform::shell_open(platform::path_from_utf8(plan.program), plan.parameters); !started) {
      discard();
      return std::unexpected(started.error());
    }
    // Reached only once the installer has been started, so a failed update leaves the launcher
    // running. A host may end the process inside this call, as StdioHost does, and then no answer
    // follows.
    host.request_exit(0);
    return {};
  }

  Answer download(const Json& json, Host& host) {
    Args args("download", json);
    auto update = resource_arg<PendingUpdate>(resources_, args, "rid");
    if (!update) return std::unexpected(update.error());
    auto channel = channel_arg("download", args, "onEvent");
    if (!channel) return std::unexpected(channel.error());
    auto headers = headers_arg("download", args);
    if (!headers) return std::unexpected(headers.error());
    auto timeout = timeout_arg("download", args);
    if (!timeout) return std::unexpected(timeout.error());

    // Decoded again before the transfer, although verify does the same afterwards: an unusable key
    // then fails at once and not after a long download.
    if (auto key = crypto::decode_public_key(config_.pubkey); !key) return std::unexpected(key.error());
    auto bytes = fetch(**update, *headers, *timeout, *channel, host);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto ok = verify(**update, *bytes); !ok) return std::unexpected(ok.error());
    // Made only after verify has succeeded, which is what install relies on. The same shared
    // pointer is stored, not a copy of the update, so that the comparison in install can match.
    auto verified = std::make_shared<VerifiedDownload>(VerifiedDownload{*update, std::move(*bytes)});
    return Json(resources_.add<VerifiedDownload>(std::move(verified)));
  }

  // Does not verify the signature again: the type VerifiedDownload stands for that check. The
  // installer is relaunched into the launcher unless the page passes false for
  // restartAfterInstall.
  Answer install(const Json& json, Host& host) {
    Args args("install", json);
    auto update = resource_arg<PendingUpdate>(resources_, args, "updateRid");
    if (!update) return std::unexpected(update.error());
    auto download = resource_arg<VerifiedDownload>(resources_, args, "bytesRid");
    if (!download) return std::unexpected(download.error());
    auto relaunch = args.optional_bool("restartAfterInstall");
    if (!relaunch) return std::unexpected(relaunch.error());
    // Compares pointers, not versions. Two checks that both found 1.4.0 made two updates, and
    // bytes downloaded for the first are refused with the rid of the second.
    if ((*download)->update != *update)
      return std::unexpected(
          std::string("the downloaded bytes belong to another update than the one to install"));
    if (auto ok = install_verified(**update, (*download)->bytes, relaunch->value_or(true), host); !ok)
      return std::unexpected(ok.error());
    return Json(nullptr);
  }

  // The steps of download and install in one operation; the verified bytes stay local to this call
  // and get no rid. The arguments, the relaunch choice included, are all read first, so a bad one
  // is reported before the transfer.
  Answer download_and_install(const Json& json, Host& host) {
    Args args("download_and_install", json);
    auto update = resource_arg<PendingUpdate>(resources_, args, "rid");
    if (!update) return std::unexpected(update.error());
    auto channel = channel_arg("download_and_install", args, "onEvent");
    if (!channel) return std::unexpected(channel.error());
    auto headers = headers_arg("download_and_install", args);
    if (!headers) return std::unexpected(headers.error());
    auto timeout = timeout_arg("download_and_install", args);
    if (!timeout) return std::unexpected(timeout.error());
    auto relaunch = args.optional_bool("restartAfterInstall");
    if (!relaunch) return std::unexpected(relaunch.error());

    if (auto key = crypto::decode_public_key(config_.pubkey); !key) return std::unexpected(key.error());
    auto bytes = fetch(**update, *headers, *timeout, *channel, host);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto ok = verify(**update, *bytes); !ok) return std::unexpected(ok.error());
    if (auto ok = install_verified(**update, *bytes, relaunch->value_or(true), host); !ok)
      return std::unexpected(ok.error());
    return Json(nullptr);
  }

  ResourceTable& resources_;
  // Constant after construction, so operations running at the same time read it without a lock.
  const UpdaterConfig config_;
};

}  // namespace

// The table is held by reference and must outlive the group; the configuration is moved in and
// owned by it.
std::unique_ptr<ShellGroup> make_updater_group(ResourceTable& resources, UpdaterConfig config) {
  return std::make_unique<UpdaterGroup>(resources, std::move(config));
}

}  // namespace valdren
