#include "command/args.h"

#include <limits>

namespace valdren {

std::string unknown_command_error(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

namespace {

// Describes what was found, in the JSON reader's words: "invalid type: boolean `false`, expected a string".
std::string found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + found(v) + ", expected " + std::string(expected);
}

std::expected<std::int64_t, std::string> to_int(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
    return std::unexpected("invalid value: integer `" + v.dump() + "`, expected i64");
  }
  return std::unexpected(invalid_type(v, "i64"));
}

}  // namespace

const Json* Args::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> Args::required_string(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(error(key, missing_key_reason(command_, key)));
  if (!v->is_string()) return std::unexpected(error(key, invalid_type(*v, "a string")));
  return v->get<std::string>();
}

std::expected<std::int64_t, std::string> Args::required_int(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(error(key, missing_key_reason(command_, key)));
  auto n = to_int(*v);
  if (!n) return std::unexpected(error(key, n.error()));
  return *n;
}

std::expected<std::optional<std::string>, std::string> Args::optional_string(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) return std::unexpected(error(key, invalid_type(*v, "a string")));
  return v->get<std::string>();
}

std::expected<std::optional<bool>, std::string> Args::optional_bool(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) return std::unexpected(error(key, invalid_type(*v, "a boolean")));
  return v->get<bool>();
}

std::expected<std::optional<std::int64_t>, std::string> Args::optional_int(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::nullopt;
  auto n = to_int(*v);
  if (!n) return std::unexpected(error(key, n.error()));
  return *n;
}

std::optional<Json> Args::optional_any(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

}  // namespace valdren
