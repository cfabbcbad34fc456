/*
 * Builds a signed update offer and renders it as the JSON of the update feed. make_update_offer
 * settles the file name, date and installer bytes before it signs, because the signature covers
 * the installer and the trusted comment repeats the name, version and time. If signing fails, its
 * error text is returned in place of an offer. feed_document reads a finished offer and changes
 * nothing, so one offer can be rendered for several base addresses and platform keys.
 */
#include "update_offer.h"

#include <ctime>

namespace devserver {
namespace {

std::string rfc3339_utc(Clock::time_point t) {
  std::time_t seconds = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Big enough that the download reports progress in several parts.
std::string stand_in_installer(const std::string& version) {
  std::string bytes = "MZ\x90";
  bytes += std::string(61, '\0');
  bytes += "Valdren Launcher " + version + " - stand-in installer of the devserver\n";
  // The filler is a xorshift sequence started from the version's bytes, so the same version gives
  // the same installer each time.
  std::uint32_t x = 2166136261u;
  for (char c : version) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
  while (bytes.size() < 128 * 1024) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes.push_back(static_cast<char>(x & 0xff));
  }
  return bytes;
}

}  // namespace

std::expected<UpdateOffer, std::string> make_update_offer(const SigningKey& key, const std::string& version,
                                                          Clock::time_point now,
                                                          const std::string& installer) {
  UpdateOffer offer;
  offer.version = version;
  offer.file_name = "valdren-launcher-" + version + "-setup.exe";
  offer.pub_date = rfc3339_utc(now);

  offer.installer = installer.empty() ? stand_in_installer(version) : installer;

  // Seconds come from the same `now` as pub_date, so both name one instant.
  std::string trusted = "timestamp:" + std::to_string(Clock::to_time_t(now)) + "\tfile:" + offer.file_name +
                        "\tversion:" + version;
  auto signature = sign_prehashed(key, offer.installer, trusted);
  if (!signature) return std::unexpected(signature.error());
  offer.signature_file = std::move(*signature);
  return offer;
}

nlohmann::json feed_document(const UpdateOffer& offer, const std::string& base,
                             const std::string& platform_key) {
  return {{"version", offer.version},
          {"notes", "A Valdren Launcher " + offer.version +
                        " verziója: gyorsabb indítás, javított letöltés és új hírek nézet."},
          {"pub_date", offer.pub_date},
          {"platforms",
           {{platform_key,
             {{"signature", base64_encode(offer.signature_file)},
              {"url", base + "/update/files/" + offer.file_name}}}}}};
}

}  // namespace devserver
