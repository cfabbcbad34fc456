#pragma once
// `valdren-publish client`: a folder of client files becomes the site the launcher installs from: the
// package, the checksum list beside the release manifest, and the manifest, in the launcher's formats.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "update_cost.h"

namespace valdren::publish {

// Where published files go below the site folder.
inline constexpr const char* kManifestPath = "data/latest.json";
inline constexpr const char* kChecksumListPath = "data/checksum.json";

struct ClientRequest {
  std::filesystem::path files;  // the client as it is installed
  std::string version;          // what the launcher writes to the version marker
  std::string base_url;         // where the site folder is served from
  std::filesystem::path site;
  // Called once the folder has been walked, before any file is read: where a test changes the tree
  // behind the walk's back.
  std::function<void()> after_walk;
  // Instead of `files`: the package and list of this published version, published as `version`.
  std::string from_version;
  bool dry_run = false;  // nothing is written; the answer says what would be
  std::chrono::milliseconds lock_wait{10000};
  std::size_t report_versions = 5;  // how many of the newest published versions the cost report covers
};

// A name the launcher would skip, refuse, or install otherwise than it is in the folder.
struct Refusal {
  std::string name;
  std::string reason;
};

// A file as the walk saw it: what is packed later must still be this very file.
struct ClientFile {
  std::string name;  // relative, "/" separators
  platform::FileIdentity identity;
  std::uint64_t size = 0;
  bool executable = false;
  std::filesystem::file_time_type modified;
};

// The walked folder, held open, with the files in it and every folder below it by name.
struct ClientTree {
  platform::Folder root;
  std::vector<ClientFile> files;  // by name
  std::map<std::string, platform::FileIdentity> folders;
};

// Every regular file below `folder`, by name, walked through folders opened without following links;
// or every name that cannot go into a package, by name.
std::expected<ClientTree, std::vector<Refusal>> collect_client_files(const std::filesystem::path& folder);

// Checks of the command line's values, shared with the launcher command.
std::expected<void, std::string> check_version_text(const std::string& version);
// An absolute https address (http only to this computer) without query, fragment, or characters a
// browser would rewrite; answered without a trailing "/".
std::expected<std::string, std::string> check_base_url(const std::string& url);

// A client version's text: opaque, but it names files (through version_file_name), goes into
// documents, and is compared with a trimmed marker, so no control characters and no surrounding blanks.
std::expected<void, std::string> check_client_version(const std::string& version);

struct PublishedClient {
  std::string package;  // below the site: "files/valdren-client-<version name>-<digest prefix>.zip"
  std::string list;     // below the site: the version's own checksum list
  std::string url, sha256;
  bool package_kept = false;  // the site held this very package already; it was left as it was
  std::size_t files = 0;
  std::uint64_t unpacked = 0, packed = 0;
  std::vector<std::string> written;       // site paths written (or that a dry run would write)
  std::vector<std::string> upload_order;  // site paths, in the order they must reach the server
  std::vector<UpdateCost> costs;          // from the newest published versions, newest first
};

// Under the site's lock: writes the package, the version's list, the current list, the manifest and the
// history, each under a temporary name first. Nothing is written when anything is refused; the error then
// lists every refusal.
std::expected<PublishedClient, std::string> publish_client(const ClientRequest& request);

struct PruneRequest {
  std::filesystem::path site;
  std::size_t keep = 0;  // the newest this many versions of the history keep their package and list
  bool dry_run = false;
  std::chrono::milliseconds lock_wait{10000};
};
// The site paths removed (or that a dry run would remove): packages and lists of older versions, never
// what the manifest names nor a package a kept version shares.
std::expected<std::vector<std::string>, std::string> prune_site(const PruneRequest& request);

}  // namespace valdren::publish
