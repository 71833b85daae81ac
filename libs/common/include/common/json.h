#pragma once
// JSON values and reading them into typed values with the reader's error texts:
//   "invalid type: string \"10\", expected f64"
//   "invalid value: integer `-1`, expected u32"
// Records (structs) are declared once with `common::json::Record` (json_record.h)
// and read through the same `decode<T>` entry point.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.h"

namespace common {

// Insertion-ordered JSON: the key order of replies is part of their form.
using Json = nlohmann::ordered_json;

namespace json {

// What the reader calls a value of the wrong kind ("string \"10\"", "integer `5`", "map").
std::string describe_found(const Json& value);

// "invalid type: {found}, expected {expected}"
Error invalid_type(const Json& value, std::string_view expected);
// "invalid value: {found}, expected {expected}"
Error invalid_value(const Json& value, std::string_view expected);
// "invalid length {count}, expected {expected}"
Error invalid_length(size_t count, std::string_view expected);

template <class T>
struct Decoder;  // static Result<T> decode(const Json&); static const char* expected();

template <class T>
Result<T> decode(const Json& value) {
  return Decoder<T>::decode(value);
}

template <>
struct Decoder<std::string> {
  static const char* expected() { return "a string"; }
  static Result<std::string> decode(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, expected()));
    return v.get<std::string>();
  }
};

template <>
struct Decoder<bool> {
  static const char* expected() { return "a boolean"; }
  static Result<bool> decode(const Json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, expected()));
    return v.get<bool>();
  }
};

template <>
struct Decoder<double> {
  static const char* expected() { return "f64"; }
  static Result<double> decode(const Json& v) {
    if (!v.is_number()) return fail(invalid_type(v, expected()));
    return v.get<double>();
  }
};

template <>
struct Decoder<float> {
  static const char* expected() { return "f32"; }
  static Result<float> decode(const Json& v) {
    if (!v.is_number()) return fail(invalid_type(v, expected()));
    return static_cast<float>(v.get<double>());
  }
};

namespace detail {
template <class T>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, unsigned long long>)
    return "u64";
  else if constexpr (std::is_same_v<T, long long>)
    return "i64";
  else
    return "integer";
}
}  // namespace detail

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Decoder<T> {
  static const char* expected() { return detail::int_name<T>(); }
  static Result<T> decode(const Json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail(invalid_value(v, expected()));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return fail(invalid_value(v, expected()));
        if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return fail(invalid_value(v, expected()));
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return fail(invalid_value(v, expected()));
      }
      return static_cast<T>(i);
    }
    return fail(invalid_type(v, expected()));
  }
};

// Any JSON value, taken as it is.
template <>
struct Decoder<Json> {
  static const char* expected() { return "any valid JSON value"; }
  static Result<Json> decode(const Json& v) { return v; }
};

// An optional value: null reads as absent.
template <class T>
struct Decoder<std::optional<T>> {
  static const char* expected() { return Decoder<T>::expected(); }
  static Result<std::optional<T>> decode(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Decoder<T>::decode(v);
    if (!r) return fail(r.error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static const char* expected() { return "a sequence"; }
  static Result<std::vector<T>> decode(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, expected()));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = Decoder<T>::decode(item);
      if (!r) return fail(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// The deepest nesting of arrays and objects that JSON text from outside the
// process may have: a document nested deeper is refused while it is read,
// before anything walks or copies it recursively (a value nested tens of
// thousands deep would overflow the stack of the thread that copies it).
inline constexpr std::size_t kMaxDepth = 128;

// "JSON nested deeper than 128 levels", of the kind kTooDeep.
inline constexpr std::string_view kTooDeep = "too_deep";
Error too_deep();

// Parses JSON text that comes from outside: a request line, a message of the
// window's bridge, a body from the network, a line of a child's output, a
// file. Only white space may follow the value. Fails with kind "syntax" (the
// parser's description of the fault) or with too_deep() for arrays and
// objects nested deeper than kMaxDepth. Duplicate keys are kept as the JSON
// library does; use the record reader's text entry point where duplicates
// must be refused.
Result<Json> parse(std::string_view text);

}  // namespace json
}  // namespace common
