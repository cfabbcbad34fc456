#pragma once

#include <httplib.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "client_package.h"
#include "community.h"
#include "minisign.h"
#include "switches.h"
#include "update_offer.h"

namespace devserver {

struct ServerConfig {
  std::string host = "127.0.0.1";
  int port = 0;
  std::filesystem::path data_dir;     // existing folder; client packages and installers go here
  std::filesystem::path game_record;  // absolute
  std::string game_program;           // the game program's bytes; empty: the shell-script stand-in
  std::string update_installer;       // an offered update's installer; empty: a generated stand-in
  std::string base_url;               // empty: from the request's Host header
  bool quiet = false;
  Switches switches;
  SigningKey update_key;
};

class DevServer {
 public:
  // Builds the first client release and any update offered at start.
  static std::expected<std::unique_ptr<DevServer>, std::string> create(ServerConfig config);

  // Returns the bound port.
  std::expected<int, std::string> bind();
  // Serves until stop() is called from another thread.
  bool run();
  void stop();

  std::string client_version() const;

 private:
  explicit DevServer(ServerConfig config);

  struct Snapshot {
    Switches switches;
    std::shared_ptr<const ClientRelease> release;
    std::string changed_digest;
    std::shared_ptr<const UpdateOffer> offer;
  };
  Snapshot snapshot() const;

  std::expected<std::shared_ptr<const ClientRelease>, std::string> publish(int build, Revisions revisions);
  std::expected<std::shared_ptr<const UpdateOffer>, std::string> offer_for(const std::string& version);
  // Digest of the next revision of `path` after `release`; empty for no path.
  std::string next_digest(const ClientRelease& release, const std::string& path) const;
  nlohmann::json state_json() const;
  std::string base_url(const httplib::Request& req) const;

  void install_routes();
  void serve_control(const httplib::Request& req, httplib::Response& res);
  void serve_package(const httplib::Request& req, httplib::Response& res);
  bool send_package_part(const std::string& body, std::size_t offset, std::size_t length,
                         httplib::DataSink& sink);
  void pause(std::chrono::microseconds duration) const;

  ServerConfig config_;
  ClientCatalog catalog_;
  Community community_;
  httplib::Server http_;
  int bound_port_ = 0;
  std::atomic<bool> stopping_{false};

  std::mutex control_mutex_;  // one control request at a time: a bump takes a moment
  mutable std::mutex state_mutex_;
  Switches switches_;
  std::vector<std::shared_ptr<const ClientRelease>> releases_;  // newest last
  std::string changed_digest_;
  std::map<std::string, std::shared_ptr<const UpdateOffer>> offers_;  // by version
};

}  // namespace devserver
