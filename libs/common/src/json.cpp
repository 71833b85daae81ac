/*
 * Names JSON values in error messages and parses text into a Json whose nesting is bounded. The
 * invalid_type and invalid_value builders take their wording from describe_found. parse() hands
 * text to the library with a callback that watches depth, and turns what that callback or the
 * library throws into a failed Result, with code "syntax" for the library's own errors.
 */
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
      // A whole value keeps one decimal, so 3.0 reads `3.0` and can't be mistaken for an integer.
      // Fractions, infinities, NaN and magnitudes from 1e16 up take the default format.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16)
        return fmt::format("floating point `{:.1f}`", d);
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

Error too_deep() { return Error{std::string(kTooDeep), fmt::format("JSON nested deeper than {} levels", kMaxDepth)}; }

namespace {
// Thrown from the parser's callback to stop reading at the first array or
// object nested deeper than kMaxDepth; caught in parse().
struct NestedTooDeep {};
}  // namespace

Result<Json> parse(std::string_view text) {
  // The callback sees every array and object as it opens, with the number of
  // containers around it.
  const Json::parser_callback_t refuse_deep = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxDepth) {
      // Throwing ends the parse at once; returning false would only drop this container and read
      // on.
      throw NestedTooDeep{};
    }
    return true;
  };
  try {
    return Json::parse(text, refuse_deep);
  } catch (const NestedTooDeep&) {
    // NestedTooDeep does not derive from Json::exception, so it needs a handler of its own.
    return fail(too_deep());
  } catch (const Json::exception& e) {
    return fail(e.what(), "syntax");
  }
}

}  // namespace common::json
