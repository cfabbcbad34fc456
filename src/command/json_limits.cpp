#include "command/json_limits.h"

#include <algorithm>

namespace valdren {

namespace {

// Keeps the wanted scalar members of the outermost object; below it only counts the depth.
class ShallowReader final : public nlohmann::json_sax<Json> {
 public:
  explicit ShallowReader(std::initializer_list<std::string_view> names) : names_(names) {}

  bool null() override { return keep(Json(nullptr)); }
  bool boolean(bool v) override { return keep(Json(v)); }
  bool number_integer(number_integer_t v) override { return keep(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return keep(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return keep(Json(v)); }
  bool string(string_t& v) override { return keep(Json(v)); }
  bool binary(binary_t&) override { return keep(Json()); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  Json result() && { return top_is_object_ ? std::move(found_) : Json(Json::value_t::discarded); }

 private:
  bool open(bool object) {
    if (depth_ == 0) top_is_object_ = object;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool keep(Json value) {
    if (depth_ == 1 && top_is_object_ &&
        std::find(names_.begin(), names_.end(), std::string_view(key_)) != names_.end())
      found_[key_] = std::move(value);
    return true;
  }

  std::initializer_list<std::string_view> names_;
  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  std::string key_;
  Json found_ = Json::object();
};

}  // namespace

bool json_depth_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        // A closing bracket without an opening one is the parser's error to report.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

Json parse_json_within(std::string_view text, const Json::parser_callback_t& callback, std::size_t limit) {
  if (!json_depth_within(text, limit)) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
}

Json shallow_members(std::string_view text, std::initializer_list<std::string_view> names) {
  ShallowReader reader(names);
  if (!Json::sax_parse(text.begin(), text.end(), &reader)) return Json(Json::value_t::discarded);
  return std::move(reader).result();
}

}  // namespace valdren
