#include "common/json.h"

#include <fmt/format.h>

#include <cmath>

namespace common::json {

std::string describe_found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) return fmt::format("floating point `{:.1f}`", d);
      return fmt::format("floating point `{}`", d);
    }
    case Json::value_t::string:
      return fmt::format("string {}", v.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unknown value";
  }
}

Error invalid_type(const Json& v, std::string_view expected) {
  return Error{"invalid_type", fmt::format("invalid type: {}, expected {}", describe_found(v), expected)};
}

Error invalid_value(const Json& v, std::string_view expected) {
  return Error{"invalid_value", fmt::format("invalid value: {}, expected {}", describe_found(v), expected)};
}

Error invalid_length(size_t count, std::string_view expected) {
  return Error{"invalid_length", fmt::format("invalid length {}, expected {}", count, expected)};
}

Result<Json> parse(std::string_view text) {
  Json out = Json::parse(text, nullptr, false);
  if (out.is_discarded()) return fail("invalid JSON", "syntax");
  return out;
}

}  // namespace common::json
