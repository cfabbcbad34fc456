#pragma once
// `valdren-publish launcher`: the update feed document the launcher's update check reads, with the
// installer's minisign signature, made by Debian's `minisign` and checked with the launcher's own code
// before anything is written.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace valdren::publish {

// Each system's launchers ask for their own feed, so a release for one never announces itself to the
// other: "update/<target>/latest.json", for the targets "windows" and "linux".
std::string feed_path(std::string_view target);
// The entry written: the architecture's, which the update check takes after "<target>-x86_64-<kind>"
// (not written), so it reaches every launcher of the system, packaged or built from source.
std::string platform_key(std::string_view target);

struct LauncherRequest {
  std::string target = "windows";     // "windows": the NSIS installer; "linux": the Debian package
  std::filesystem::path installer;
  std::string version, notes;
  std::string url;                    // the installer's public address
  std::filesystem::path secret_key;   // a minisign secret-key file; its password is asked by minisign
  std::string public_key;             // base64 of the public-key file the launcher is built with; empty:
                                      // recreated from the secret key (`minisign -R`)
  std::string pub_date;               // RFC 3339; empty: now
  std::filesystem::path site;
  std::string minisign = "minisign";  // the program, found on PATH
  std::string dpkg_deb = "dpkg-deb";  // reads the Debian package's control fields
  bool require_authenticode = false;  // refuse an installer without an Authenticode signature
  std::chrono::milliseconds lock_wait{10000};  // for another run on the site to finish
};

struct PublishedLauncher {
  std::string feed, signature;  // below the site
  std::string key_id;
  std::vector<std::string> upload_order;
};

// Whether a PE file carries an Authenticode signature: its certificate table names, inside the file, a
// PKCS#7 signed-data certificate. Only that it is there; osslsigncode or Windows check the signature.
std::expected<void, std::string> check_authenticode_present(std::string_view pe);

// The product version a PE file's version resource (VS_VERSIONINFO) states: its "ProductVersion" string,
// else the fixed product version as "a.b.c.d"; nullopt when the file has no version resource.
std::expected<std::optional<std::string>, std::string> pe_product_version(std::string_view pe);

std::expected<PublishedLauncher, std::string> publish_launcher(const LauncherRequest& request);

}  // namespace valdren::publish
