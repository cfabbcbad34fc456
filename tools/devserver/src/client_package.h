#pragma once

// The game client as the client download server publishes it: a ZIP package of a few hundred
// files, and the checksum list of those files. File contents are generated from the path and a
// revision number, so a later release can change chosen files and nothing else.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace devserver {

using Revisions = std::map<std::string, int>;  // file path -> revision; missing means 1

inline int revision_of(const Revisions& revisions, const std::string& path) {
  auto found = revisions.find(path);
  return found == revisions.end() ? 1 : found->second;
}

struct ClientRelease {
  int build = 0;
  std::string version;                           // "1.6." + build
  std::string file_name;                         // name of the package on the server
  std::string zip;                               // package bytes
  std::string sha256;                            // of zip
  std::map<std::string, std::string> checksums;  // file path -> SHA-256 of its content
  Revisions revisions;
};

class ClientCatalog {
 public:
  // `game_record` is where the "Multi Theft Auto.exe" stand-in appends its start records.
  // `game_program`, when given, is the program itself instead.
  explicit ClientCatalog(std::filesystem::path game_record, std::string game_program = {});

  const std::vector<std::string>& files() const { return files_; }
  bool has_file(const std::string& path) const;
  std::string content(const std::string& path, int revision) const;

  // Build `build` of the client: `revisions` as they were, with the version file at `build`.
  std::expected<ClientRelease, std::string> build_release(int build, Revisions revisions) const;

  // The path of the file that holds the client version.
  static constexpr const char* version_file = "MTA/valdren.txt";
  static constexpr const char* game_program = "Multi Theft Auto.exe";

 private:
  std::filesystem::path game_record_;
  std::string game_program_;
  std::vector<std::string> files_;
};

std::string client_version(int build);

}  // namespace devserver
