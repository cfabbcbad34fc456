#pragma once

// A launcher release offered by the update feed: a stand-in installer and its minisign signature.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "community.h"
#include "minisign.h"

namespace devserver {

struct UpdateOffer {
  std::string version;
  std::string file_name;       // of the installer on the server
  std::string installer;       // starts with "MZ", like an NSIS installer
  std::string signature_file;  // minisign signature file text
  std::string pub_date;        // RFC 3339
};

// `installer`, when given, is the offered installer; otherwise a stand-in is made up.
std::expected<UpdateOffer, std::string> make_update_offer(const SigningKey& key, const std::string& version,
                                                          Clock::time_point now,
                                                          const std::string& installer = {});

// The feed document: "signature" is the base64 of the whole signature file text.
nlohmann::json feed_document(const UpdateOffer& offer, const std::string& base,
                             const std::string& platform_key);

}  // namespace devserver
