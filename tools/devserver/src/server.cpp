/*
 * Runs the HTTP server: it publishes client packages and signed update offers, answers the routes
 * and misbehaves as the switches say. create comes first, since it publishes build 1 and installs
 * the routes; then bind, run, and stop from another thread. Handlers run on several threads and
 * work from snapshot(), a copy of the shared state taken under state_mutex_. A /__control request
 * is what changes that state later, and control_mutex_ keeps two such requests apart. Releases and
 * offers are immutable and shared by pointer, so a download goes on with its bytes whatever is
 * published meanwhile.
 */
#include "server.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace devserver {
namespace {

using namespace std::chrono_literals;
using httplib::Request;
using httplib::Response;

constexpr std::size_t kept_releases = 4;  // older packages stay downloadable for a while
// Upper limit of one write to a client. The switches are read again between writes, so a smaller
// part makes a running download react sooner to a change.
constexpr std::size_t full_speed_part = 64 * 1024;

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view data) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closed by hand because the last bytes may be written out only now; the destructor would drop
  // the error of a full disk.
  if (out) out.close();
  if (!out) return std::unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
  return {};
}

void send_json(Response& res, const nlohmann::json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void send_error(Response& res, int status, const std::string& message) {
  send_json(res, {{"error", message}}, status);
}

// The client's Host header ends up in URLs inside manifests and feeds, so just the characters of
// host names, IP addresses, brackets and a port are let through; base_url falls back to the bound
// address otherwise.
bool valid_host_header(std::string_view host) {
  return !host.empty() && host.size() <= 255 && std::ranges::all_of(host, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' ||
           c == ']';
  });
}

std::string url_host(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

// The parameter has been moved from by the time the other members are built, so they read config_,
// which therefore has to be declared before them in the class.
DevServer::DevServer(ServerConfig config)
    : config_(std::move(config)),
      catalog_(config_.game_record, config_.game_program),
      community_(Clock::now()),
      switches_(config_.switches) {}

// Builds a server that is ready for bind. Switches given at start get the checks that
// serve_control makes for later ones, here because parse_options knows neither the package's files
// nor the signing key.
std::expected<std::unique_ptr<DevServer>, std::string> DevServer::create(ServerConfig config) {
  std::unique_ptr<DevServer> server(new DevServer(std::move(config)));
  const Switches& initial = server->config_.switches;
  if (!initial.changed_file.empty() && !server->catalog_.has_file(initial.changed_file))
    return std::unexpected("changed_file: the package has no file \"" + initial.changed_file + "\"");
  auto release = server->publish(1, {});
  if (!release) return std::unexpected(release.error());
  server->changed_digest_ = server->next_digest(**release, initial.changed_file);
  if (!initial.offer_update.empty()) {
    auto offer = server->offer_for(initial.offer_update);
    if (!offer) return std::unexpected(offer.error());
  }
  server->install_routes();
  return server;
}

std::expected<std::shared_ptr<const ClientRelease>, std::string> DevServer::publish(int build,
                                                                                    Revisions revisions) {
  auto release = catalog_.build_release(build, std::move(revisions));
  if (!release) return std::unexpected("building the client package: " + release.error());
  // File first, list second: a package that cannot be written is not announced. Building and
  // writing take place outside the lock, so requests are not held up meanwhile.
  auto written = write_file(config_.data_dir / "client" / release->file_name, release->zip);
  if (!written) return std::unexpected(written.error());
  auto shared = std::make_shared<const ClientRelease>(std::move(*release));
  std::lock_guard lock(state_mutex_);
  releases_.push_back(shared);
  // The fifth release pushes out the first. Its file stays on disk, and a running download keeps
  // the bytes through its own shared_ptr.
  if (releases_.size() > kept_releases) releases_.erase(releases_.begin());
  return shared;
}

// Makes the offer of a version once and then reuses it, so repeated requests see the same
// signature and installer. The lock is let go while signing; calls do not overlap, because create
// runs before the server is handed out and serve_control holds control_mutex_.
std::expected<std::shared_ptr<const UpdateOffer>, std::string> DevServer::offer_for(
    const std::string& version) {
  {
    std::lock_guard lock(state_mutex_);
    if (auto it = offers_.find(version); it != offers_.end()) return it->second;
  }
  auto offer = make_update_offer(config_.update_key, version, Clock::now(), config_.update_installer);
  if (!offer) return std::unexpected("signing the update: " + offer.error());
  // Kept on disk too, for checking by hand with `minisign -V`.
  auto folder = config_.data_dir / "update";
  if (auto w = write_file(folder / offer->file_name, offer->installer); !w) return std::unexpected(w.error());
  if (auto w = write_file(folder / (offer->file_name + ".minisig"), offer->signature_file); !w)
    return std::unexpected(w.error());
  auto shared = std::make_shared<const UpdateOffer>(std::move(*offer));
  std::lock_guard lock(state_mutex_);
  offers_[version] = shared;
  return shared;
}

// Digest the file will have after its next change. Listing it makes the current package look
// outdated, and a bump then publishes exactly that revision. An empty path, meaning no
// changed_file, gives an empty digest.
std::string DevServer::next_digest(const ClientRelease& release, const std::string& path) const {
  if (path.empty()) return "";
  return sha256_hex(catalog_.content(path, revision_of(release.revisions, path) + 1));
}

DevServer::Snapshot DevServer::snapshot() const {
  std::lock_guard lock(state_mutex_);
  Snapshot s{switches_, releases_.back(), changed_digest_, nullptr};
  if (auto it = offers_.find(switches_.offer_update); it != offers_.end()) s.offer = it->second;
  return s;
}

std::string DevServer::client_version() const {
  return snapshot().release->version;
}

nlohmann::json DevServer::state_json() const {
  Snapshot s = snapshot();
  return {{"switches", to_json(s.switches)},
          {"client",
           {{"version", s.release->version},
            {"package", s.release->file_name},
            {"sha256", s.release->sha256},
            {"files", s.release->checksums.size()}}}};
}

std::string DevServer::base_url(const Request& req) const {
  // A configured address wins, then the Host header, which is the name the client itself used;
  // last comes the bound address, with bound_port_ because config_.port may be 0.
  if (!config_.base_url.empty()) return config_.base_url;
  std::string host = req.get_header_value("Host");
  if (valid_host_header(host)) return "http://" + host;
  return "http://" + url_host(config_.host) + ":" + std::to_string(bound_port_);
}

void DevServer::pause(std::chrono::microseconds duration) const {
  auto end = std::chrono::steady_clock::now() + duration;
  // Sleeps in slices of at most 20 ms so that stop() ends a long delay soon instead of waiting it
  // out.
  while (!stopping_ && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(20ms, end - std::chrono::steady_clock::now()));
}

std::expected<int, std::string> DevServer::bind() {
  errno = 0;
  int port = config_.port == 0 ? http_.bind_to_any_port(config_.host)
                               : (http_.bind_to_port(config_.host, config_.port) ? config_.port : -1);
  if (port < 0)
    return std::unexpected("cannot listen on " + url_host(config_.host) + ":" + std::to_string(config_.port) +
                           (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
  bound_port_ = port;
  return port;
}

bool DevServer::run() {
  return http_.listen_after_bind();
}

void DevServer::stop() {
  // Set before http_.stop(): pauses and stalled downloads watch it, and run() returns after
  // httplib's workers have finished.
  stopping_ = true;
  http_.stop();
}

void DevServer::install_routes() {
  // cpp-httplib's default SO_REUSEPORT would let a second devserver share the port and take
  // half of the requests; SO_REUSEADDR alone still allows a quick restart.
  http_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The page reads the community API from its own origin.
  http_.set_default_headers({{"Access-Control-Allow-Origin", "*"}});
  http_.Options(".*", [](const Request&, Response& res) {
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "*");
  });
  http_.set_error_handler(httplib::Server::HandlerWithResponse([](const Request& req, Response& res) {
    // Only answers that have no body of their own get one.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    send_error(res, res.status, "HTTP " + std::to_string(res.status) + ": " + req.path);
    return httplib::Server::HandlerResponse::Handled;
  }));
  http_.set_exception_handler([](const Request&, Response& res, std::exception_ptr error) {
    std::string what = "internal error";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what += std::string(": ") + e.what();
    } catch (...) {
    }
    send_error(res, 500, what);
  });
  http_.set_pre_routing_handler([this](const Request& req, Response&) {
    // The control route skips the delay, so a long delay_ms can be turned off without sitting
    // through it.
    if (req.path != "/__control") {
      unsigned delay = snapshot().switches.delay_ms;
      if (delay > 0) pause(std::chrono::milliseconds(delay));
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  if (!config_.quiet) {
    http_.set_logger([](const Request& req, const Response& res) {
      std::string line = req.method + " " + req.target + " -> " + std::to_string(res.status) + "\n";
      std::fputs(line.c_str(), stderr);
    });
  }

  // Community API.
  http_.Get("/status", [this](const Request&, Response& res) {
    Switches s = snapshot().switches;
    // status_code wins over status_json when both are set, and the code goes out both as the HTTP
    // status and in the body. With neither, the body is the JSON string "ok", quotes included.
    if (s.status_code != 0)
      send_json(res, {{"status", s.status_code}}, s.status_code);
    else if (s.status_json)
      send_json(res, {{"status", *s.status_json}});
    else
      send_json(res, "ok");
  });
  http_.Get("/lastnews",
            [this](const Request&, Response& res) { send_json(res, community_.latest_news_id()); });
  http_.Get("/playercount",
            [this](const Request&, Response& res) { send_json(res, community_.player_count(Clock::now())); });
  http_.Get("/playerpeak",
            [this](const Request&, Response& res) { send_json(res, community_.player_peak(Clock::now())); });
  http_.Get("/playeraverage", [this](const Request&, Response& res) {
    send_json(res, community_.player_average(Clock::now()));
  });
  http_.Get("/event", [this](const Request& req, Response& res) {
    if (snapshot().switches.no_event)
      send_json(res, nullptr);
    else
      send_json(res, community_.event(base_url(req)));
  });
  http_.Get("/news/([^/]*)", [this](const Request& req, Response& res) {
    std::string text = req.matches[1];
    int page = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), page);
    if (ec != std::errc() || end != text.data() + text.size() || page < 1 || page > 100000)
      return send_error(res, 400, "a page number counted from 1 was expected, not \"" + text + "\"");
    send_json(res, community_.news_page(page, base_url(req)));
  });
  http_.Get("/chart(/day|/week|/month)?", [this](const Request& req, Response& res) {
    std::string range = req.matches[1];
    // Only the explicit /chart/day can be made to fail; plain /chart has an empty match and still
    // answers with the day chart.
    if (range == "/day" && snapshot().switches.chart_day_404)
      return send_error(res, 404, "Not Found: /chart/day");
    ChartRange r = range == "/week"    ? ChartRange::week
                   : range == "/month" ? ChartRange::month
                                       : ChartRange::day;
    send_json(res, community_.chart(r, Clock::now()));
  });
  http_.Get("/|/discord|/forum|/aszf\\.pdf|/img/.+", [this](const Request& req, Response& res) {
    const Asset* asset = community_.asset(req.path);
    if (!asset) return send_error(res, 404, "Not Found: " + req.path);
    res.set_content(asset->body, asset->content_type);
  });

  // Client download server.
  http_.Get("/data/latest.json", [this](const Request& req, Response& res) {
    auto release = snapshot().release;
    nlohmann::json manifest = {{"version", release->version},
                               {"url", base_url(req) + "/data/client/" + release->file_name},
                               {"sha256", release->sha256}};
    res.set_content(manifest.dump(2) + "\n", "application/json");
  });
  http_.Get("/data/checksum.json", [this](const Request&, Response& res) {
    Snapshot s = snapshot();
    nlohmann::json list(s.release->checksums);
    if (!s.switches.changed_file.empty()) list[s.switches.changed_file] = s.changed_digest;
    res.set_content(list.dump(2) + "\n", "application/json");
  });
  http_.Get("/data/client/([^/]+)", [this](const Request& req, Response& res) { serve_package(req, res); });

  // Update feed.
  http_.Get("/update/files/([^/]+)", [this](const Request& req, Response& res) {
    std::string name = req.matches[1];
    std::shared_ptr<const UpdateOffer> offer;
    {
      // Looks through the offers made so far, not just the current one, so a link from an earlier
      // feed still works after offer_update changes.
      std::lock_guard lock(state_mutex_);
      for (const auto& [version, o] : offers_)
        if (o->file_name == name) offer = o;
    }
    if (!offer) return send_error(res, 404, "Not Found: " + req.path);
    std::string bytes = offer->installer;
    if (snapshot().switches.tamper_update && !bytes.empty()) bytes.back() ^= 0x5a;
    res.set_content(bytes, "application/octet-stream");
  });
  http_.Get("/update/([^/]+)/([^/]+)/([^/]+)", [this](const Request& req, Response& res) {
    auto offer = snapshot().offer;
    if (!offer) {
      res.status = 204;
      return;
    }
    // /update/linux/x86_64/1.0.0 gives "linux-x86_64". The third part, the caller's version, is
    // not compared with the offer.
    std::string platform = std::string(req.matches[1]) + "-" + std::string(req.matches[2]);
    send_json(res, feed_document(*offer, base_url(req), platform));
  });

  http_.Get("/__control", [this](const Request& req, Response& res) { serve_control(req, res); });
}

void DevServer::serve_control(const Request& req, Response& res) {
  // Held for the whole request: it reads the state, works on a copy and writes it back, and a
  // change made by a second request in between would be lost. state_mutex_ is taken inside it for
  // short moments, never the other way round.
  std::lock_guard control(control_mutex_);
  Snapshot current = snapshot();
  std::vector<std::string> errors;
  bool bump = false;
  bool reset = false;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [raw_key, value] : req.params) {
    std::string key = raw_key;
    std::ranges::replace(key, '-', '_');
    if (key == "bump" || key == "reset") {
      auto on = parse_on_off(value);
      if (!on)
        errors.push_back(key + ": " + on.error() + " (got \"" + value + "\")");
      else
        (key == "bump" ? bump : reset) = *on;
    } else {
      pairs.emplace_back(key, value);
    }
  }
  // bump and reset were picked out first, so their place in the query does not matter:
  // reset=1&status_code=503 starts from the initial switches and then sets the code.
  Switches next = reset ? config_.switches : current.switches;
  for (const auto& [key, value] : pairs)
    if (auto ok = apply_switch(next, key, value); !ok) errors.push_back(ok.error());
  if (!next.changed_file.empty() && !catalog_.has_file(next.changed_file))
    errors.push_back("changed_file: the package has no file \"" + next.changed_file + "\"");
  if (!errors.empty()) {
    std::string message;
    for (const auto& e : errors) message += (message.empty() ? "" : "; ") + e;
    return send_error(res, 400, message);
  }

  // Work that can fail comes before the switches are stored, so an error here or in publish leaves
  // them as they were. The offer must exist by then, since snapshot() only looks it up.
  if (!next.offer_update.empty()) {
    if (auto offer = offer_for(next.offer_update); !offer) return send_error(res, 500, offer.error());
  }
  auto release = current.release;
  if (bump) {
    Revisions revisions = release->revisions;
    if (!next.changed_file.empty())
      revisions[next.changed_file] = revision_of(revisions, next.changed_file) + 1;
    next.changed_file.clear();  // the new package matches the list again
    auto published = publish(release->build + 1, std::move(revisions));
    if (!published) return send_error(res, 500, published.error());
    release = *published;
  }
  std::string changed_digest = next_digest(*release, next.changed_file);
  {
    // Both change under one lock, or a checksum request could pair the new file name with the old
    // digest.
    std::lock_guard lock(state_mutex_);
    switches_ = next;
    changed_digest_ = changed_digest;
  }
  send_json(res, state_json());
}

namespace {

// The bytes a package answer covers: the whole package, or one range of it.
struct Span {
  std::size_t first = 0, count = 0;
  bool partial = false;
  bool unsatisfiable = false;
};

// "bytes=A-B", "bytes=A-" and "bytes=-N" are served as one range. Anything else (several ranges, an
// unknown unit, nonsense) is ignored, as RFC 9110 allows: the whole package goes out.
Span span_of(std::string_view range, std::size_t size) {
  // With a size of 1000, "bytes=900-" and "bytes=-100" both give first 900 and count 100,
  // "bytes=900-5000" is cut to the same, "bytes=1000-" is unsatisfiable, and "bytes=500-100" is
  // ignored.
  Span whole{0, size, false, false};
  if (!range.starts_with("bytes=")) return whole;
  range.remove_prefix(6);
  auto dash = range.find('-');
  if (dash == std::string_view::npos || range.find(',') != std::string_view::npos) return whole;
  // Accepts digits and nothing else; an empty, signed or overflowing number gives nullopt, which
  // makes span_of ignore the whole header.
  auto number = [](std::string_view text) -> std::optional<std::size_t> {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
  };
  std::string_view a = range.substr(0, dash), b = range.substr(dash + 1);
  if (a.empty()) {
    auto n = number(b);
    if (!n) return whole;
    if (*n == 0) return {0, 0, true, true};
    std::size_t count = std::min(*n, size);
    return {size - count, count, true, size == 0};
  }
  auto first = number(a);
  if (!first) return whole;
  // Keeps size - 1 from wrapping round for an empty package; the first >= size test then reports
  // it unsatisfiable.
  std::size_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto end = number(b);
    if (!end || *end < *first) return whole;
    last = std::min(*end, last);
  }
  if (*first >= size) return {0, 0, true, true};
  return {*first, last - *first + 1, true, false};
}

}  // namespace

void DevServer::serve_package(const Request& req, Response& res) {
  Snapshot s = snapshot();
  std::string name = req.matches[1];
  std::shared_ptr<const ClientRelease> release;
  {
    std::lock_guard lock(state_mutex_);
    for (const auto& r : releases_)
      if (r->file_name == name) release = r;
  }
  if (!release) return send_error(res, 404, "Not Found: " + req.path);

  // Points at the zip but shares ownership of the release, so the bytes live as long as the
  // content provider that holds body, even if publish drops the release.
  std::shared_ptr<const std::string> body(release, &release->zip);
  std::string etag = release->sha256;
  if (s.switches.corrupt_package && !release->zip.empty()) {
    // The middle byte is changed in a copy. The copy gets an ETag of its own, so If-Range does not
    // join a damaged part to an intact one.
    auto damaged = std::make_shared<std::string>(release->zip);
    (*damaged)[damaged->size() / 2] ^= 0x5a;
    body = damaged;
    etag = sha256_hex(*damaged);
  }
  etag = "\"" + etag.substr(0, 32) + "\"";

  // httplib would cut the answer down to the Range it parsed whatever we decide, and it knows no
  // If-Range; ranges are answered here instead, so its parsed copy is dropped.
  const_cast<Request&>(req).ranges.clear();
  Span span{0, body->size(), false, false};
  if (!s.switches.no_ranges) {
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("ETag", etag);
    std::string if_range = req.get_header_value("If-Range");
    // If-Range has to equal the quoted ETag exactly; a different tag or a date sends the whole
    // package, because the part the client already has may belong to other bytes.
    if (req.has_header("Range") && (!req.has_header("If-Range") || if_range == etag))
      span = span_of(req.get_header_value("Range"), body->size());
  }
  if (span.unsatisfiable) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(body->size()));
    res.set_content("", "application/zip");
    return;
  }
  res.status = span.partial ? 206 : 200;
  if (span.partial)
    res.set_header("Content-Range", "bytes " + std::to_string(span.first) + "-" +
                                        std::to_string(span.first + span.count - 1) + "/" +
                                        std::to_string(body->size()));
  // end is exclusive: bytes 900-999 give 900 and 1000. The providers count offset from the start
  // of the answer, so first is added to get the place in the package.
  const std::size_t first = span.first, end = span.first + span.count;
  if (s.switches.no_length) {
    res.set_chunked_content_provider("application/zip",
                                     [this, body, first, end](std::size_t offset, httplib::DataSink& sink) {
                                       // Without a length, httplib cannot tell when the answer is
                                       // complete, so sink.done() ends it.
                                       if (first + offset >= end) {
                                         sink.done();
                                         return true;
                                       }
                                       return send_package_part(*body, first + offset, end - first - offset,
                                                                sink);
                                     });
  } else {
    res.set_content_provider(span.count, "application/zip",
                             [this, body, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return send_package_part(*body, first + offset, length, sink);
                             });
  }
}

// Sends the next part of a package; the slow and stall switches are read anew for every part,
// so flipping them affects downloads already running.
bool DevServer::send_package_part(const std::string& body, std::size_t offset, std::size_t length,
                                  httplib::DataSink& sink) {
  Switches s;
  for (;;) {
    if (stopping_) return false;
    s = snapshot().switches;
    // The limit is a place in the package, not an amount sent: with a limit of 500, a range
    // starting at 900 stalls at once. The wait ends when the switch changes or the server stops.
    if (!s.stall_download || offset < *s.stall_download) break;
    std::this_thread::sleep_for(20ms);
  }
  std::size_t part = full_speed_part;
  // A twentieth of the rate per part makes about 20 parts a second: at 64000 bytes a second a part
  // is 3200 bytes and the pause after it 50 ms. The lower bound 1 keeps a rate under 20 from
  // giving empty parts.
  if (s.slow_download > 0) part = std::clamp<std::size_t>(s.slow_download / 20, 1, full_speed_part);
  part = std::min(part, length);
  // Stops exactly at the limit: with 1000 as limit and offset 900, at most 100 bytes go out. The
  // loop above left offset below the limit, so the difference cannot wrap.
  if (s.stall_download) part = std::min<std::size_t>(part, *s.stall_download - offset);
  if (!sink.write(body.data() + offset, part)) return false;
  if (s.slow_download > 0) pause(std::chrono::microseconds(part * 1000000 / s.slow_download));
  return true;
}

}  // namespace devserver
