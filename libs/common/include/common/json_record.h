#pragma once
// Records read from JSON and written back, declared once as a table of members:
//
//   struct UserInfo {
//     std::string id;
//     std::optional<std::string> display_name;
//     bool is_email_verified = false;
//   };
//   template <>
//   struct common::json::RecordOf<UserInfo> {
//     static const Record<UserInfo>& get() {
//       static const auto record = Record<UserInfo>("UserInfo")
//                                      .required("id", &UserInfo::id)
//                                      .optional("displayName", &UserInfo::display_name)
//                                      .required("isEmailVerified", &UserInfo::is_email_verified);
//       return record;
//     }
//   };
//
// Declare the specialization right after the type, in the same header, before
// anything reads or writes the type.
//
// Then `decode<UserInfo>(json)` reads a JSON value (command arguments, parsed
// bodies), `read_record<UserInfo>(text)` reads JSON text with the position of
// a failure, `write_record(user)` / `Json(user)` writes it back.
//
// Reading rules: members in any order; members of other names skipped; a
// member given twice fails with "duplicate field `x`"; a missing required
// member with "missing field `x`"; optional members may be absent or null. The
// record may also come as an array of exactly its members in declaration order
// (optional ones as null), other lengths fail with
// "invalid length {n}, expected struct Name with N elements". Anything else
// fails with "invalid type: {found}, expected struct Name".
//
// Text-like enumerations are declared with `VariantsOf<E>` and read with
// "unknown variant `{value}`, expected one of `a`, `b`". Types with a form of
// their own (tagged unions, for instance) specialize `Codec<T>` and are read
// from the same `Node` tree.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/type_traits.h"

namespace common::json {

// A place in JSON text: 1-based line and byte column. Line 0: not from text.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

struct NodeMember;

// A JSON value as read from text: object members keep their order and any
// repeats, and every value knows where it stood.
struct Node {
  enum class Kind : std::uint8_t { scalar, array, object };

  Kind kind = Kind::scalar;
  Json scalar;                      // null, boolean, number or string (kind scalar)
  std::vector<Node> items;          // kind array
  std::vector<NodeMember> members;  // kind object, in text order
  Position begin;                   // first character of the value
  Position end;                     // last character of the value

  bool is_array() const { return kind == Kind::array; }
  bool is_object() const { return kind == Kind::object; }
  bool is_null() const { return kind == Kind::scalar && scalar.is_null(); }
  bool is_string() const { return kind == Kind::scalar && scalar.is_string(); }

  // The plain JSON value; of repeated members the last one wins.
  Json to_json() const;
  // A tree without positions or repeats, for values that are already parsed.
  static Node from_json(const Json& value);
};

struct NodeMember {
  std::string key;
  Position key_end;  // the closing quote of the key
  Node value;
};

// A failed read and where reading stopped.
struct ReadError {
  Error error;
  Position at;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// The reader's texts.
Error missing_field(std::string_view key);    // "missing field `{key}`"
Error duplicate_field(std::string_view key);  // "duplicate field `{key}`"
// "unknown variant `{value}`, expected one of `a`, `b`"
Error unknown_variant(std::string_view value, const std::vector<std::string>& variants);

// What the reader calls the value ("string \"x\"", "map", "sequence").
std::string describe_found(const Node& value);
// "invalid type: {found}, expected {expected}", placed at the value.
ReadError wrong_kind(const Node& value, std::string_view expected);
// An error about a value: after a scalar, at the opening bracket of an array or object.
ReadError error_at(const Node& value, Error error);

// The error text with " at line {line} column {column}" when the place is known.
Error with_position(ReadError error);

// Parses JSON text into a tree. Only whitespace may follow the value; malformed
// text fails with a syntax description ("expected `,` or `}`") and its place.
ReadResult<Node> parse_text(std::string_view text);

// Compact JSON text (no white space); never throws.
std::string to_text(const Json& value);

// How an absent optional member is written.
enum class Absent : std::uint8_t { null, omit };

template <class T>
class Record;
template <class E>
class Variants;

// Hooks: specialize with `static const Record<T>& get();`,
// `static const Variants<E>& get();`, or
// `static ReadResult<T> read(const Node&); static Json write(const T&);`.
template <class T>
struct RecordOf;
template <class E>
struct VariantsOf;
template <class T>
struct Codec;

template <class T>
concept HasRecord = requires {
  { RecordOf<T>::get() } -> std::same_as<const Record<T>&>;
};
template <class E>
concept HasVariants = requires {
  { VariantsOf<E>::get() } -> std::same_as<const Variants<E>&>;
};
template <class T>
concept HasCodec = requires(const Node& node, const T& value) {
  { Codec<T>::read(node) } -> std::same_as<ReadResult<T>>;
  { Codec<T>::write(value) } -> std::same_as<Json>;
};
template <class T>
concept Declared = HasRecord<T> || HasVariants<T> || HasCodec<T>;

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

template <class T>
Json write_value(const T& value);

// Reads a value of any supported type from a tree: declared types by their
// rules, optionals (null = absent), vectors, and everything `Decoder<T>` reads.
template <class T>
ReadResult<T> read_value(const Node& node) {
  if constexpr (HasCodec<T>) {
    return Codec<T>::read(node);
  } else if constexpr (HasRecord<T>) {
    return RecordOf<T>::get().read(node);
  } else if constexpr (HasVariants<T>) {
    return VariantsOf<T>::get().read(node);
  } else if constexpr (is_optional_v<T>) {
    if (node.is_null()) return T{};
    auto r = read_value<typename T::value_type>(node);
    if (!r) return std::unexpected(std::move(r.error()));
    return T(std::move(*r));
  } else if constexpr (detail::is_vector<T>::value) {
    if (!node.is_array()) return std::unexpected(wrong_kind(node, "a sequence"));
    T out;
    out.reserve(node.items.size());
    for (const auto& item : node.items) {
      auto r = read_value<typename T::value_type>(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  } else {
    auto r = Decoder<T>::decode(node.kind == Node::Kind::scalar ? node.scalar : node.to_json());
    if (!r) return std::unexpected(error_at(node, std::move(r.error())));
    return std::move(*r);
  }
}

namespace detail {

struct FieldDef {
  enum class Presence : std::uint8_t { required, optional, defaulted };
  std::string key;
  Presence presence = Presence::required;
  Absent absent = Absent::null;
  std::function<ReadResult<void>(void* record, const Node& value)> read;
  std::function<Json(const void* record)> write;
  std::function<bool(const void* record)> is_absent;  // set for optional members
};

struct RecordTable {
  std::string expected;  // "struct Name"
  std::vector<FieldDef> fields;
};

ReadResult<void> read_fields(const RecordTable& record_table, void* record, const Node& node);
Json write_fields(const RecordTable& record_table, const void* record);

}  // namespace detail

// The member table of one record type; see the top of this file.
template <class T>
class Record {
  using Presence = detail::FieldDef::Presence;

 public:
  explicit Record(std::string_view name) { table_.expected = "struct " + std::string(name); }

  // Replaces "struct Name" in the texts ("struct variant Method::ApiKey").
  Record& expecting(std::string text) & {
    table_.expected = std::move(text);
    return *this;
  }
  Record&& expecting(std::string text) && { return std::move(expecting(std::move(text))); }

  // Must be present (as null too, when the member is itself optional).
  template <class F>
  Record& required(std::string key, F T::*member) & {
    return add(std::move(key), Presence::required, Absent::null, member);
  }
  template <class F>
  Record&& required(std::string key, F T::*member) && {
    return std::move(required(std::move(key), member));
  }

  // May be absent or null; written as null or left out when it has no value.
  template <class F>
  Record& optional(std::string key, std::optional<F> T::*member, Absent absent = Absent::null) & {
    return add(std::move(key), Presence::optional, absent, member);
  }
  template <class F>
  Record&& optional(std::string key, std::optional<F> T::*member, Absent absent = Absent::null) && {
    return std::move(optional(std::move(key), member, absent));
  }

  // May be absent: keeps the value the member has in a default-made record.
  template <class F>
  Record& defaulted(std::string key, F T::*member) & {
    return add(std::move(key), Presence::defaulted, Absent::null, member);
  }
  template <class F>
  Record&& defaulted(std::string key, F T::*member) && {
    return std::move(defaulted(std::move(key), member));
  }

  ReadResult<T> read(const Node& node) const {
    T out{};
    auto r = detail::read_fields(table_, &out, node);
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
  }

  // An object with the members in declaration order.
  Json write(const T& value) const { return detail::write_fields(table_, &value); }

  const std::string& expected() const { return table_.expected; }

 private:
  template <class F>
  Record& add(std::string key, Presence presence, Absent absent, F T::*member) {
    detail::FieldDef field;
    field.key = std::move(key);
    field.presence = presence;
    field.absent = absent;
    field.read = [member](void* record, const Node& value) -> ReadResult<void> {
      auto r = read_value<F>(value);
      if (!r) return std::unexpected(std::move(r.error()));
      static_cast<T*>(record)->*member = std::move(*r);
      return {};
    };
    field.write = [member](const void* record) { return write_value<F>(static_cast<const T*>(record)->*member); };
    if constexpr (is_optional_v<F>) {
      field.is_absent = [member](const void* record) { return !(static_cast<const T*>(record)->*member).has_value(); };
    }
    table_.fields.push_back(std::move(field));
    return *this;
  }

  detail::RecordTable table_;
};

// The texts of a text-like enumeration, in the order they are listed in errors.
template <class E>
class Variants {
 public:
  Variants(std::initializer_list<std::pair<std::string_view, E>> variants) {
    for (const auto& [name, value] : variants) {
      names_.emplace_back(name);
      values_.push_back(value);
    }
  }

  // Replaces "variant identifier", the expectation for a value that is not text.
  Variants& expecting(std::string text) & {
    expected_ = std::move(text);
    return *this;
  }
  Variants&& expecting(std::string text) && { return std::move(expecting(std::move(text))); }

  ReadResult<E> read(const Node& node) const {
    if (!node.is_string()) return std::unexpected(wrong_kind(node, expected_));
    const auto& text = node.scalar.template get_ref<const std::string&>();
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == text) return values_[i];
    }
    return std::unexpected(ReadError{unknown_variant(text, names_), node.end});
  }

  // The text of a value; empty for a value that is not listed.
  std::string_view name(E value) const {
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (values_[i] == value) return names_[i];
    }
    return {};
  }

  const std::string& expected() const { return expected_; }

 private:
  std::vector<std::string> names_;
  std::vector<E> values_;
  std::string expected_ = "variant identifier";
};

template <class T>
Json write_value(const T& value) {
  if constexpr (HasCodec<T>) {
    return Codec<T>::write(value);
  } else if constexpr (HasRecord<T>) {
    return RecordOf<T>::get().write(value);
  } else if constexpr (HasVariants<T>) {
    return Json(std::string(VariantsOf<T>::get().name(value)));
  } else if constexpr (is_optional_v<T>) {
    if (!value) return Json(nullptr);
    return write_value(*value);
  } else if constexpr (detail::is_vector<T>::value) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(write_value(item));
    return out;
  } else {
    return Json(value);
  }
}

// Reads a declared type from an already parsed value (no positions: command
// arguments and bodies that were parsed before).
template <class T>
requires Declared<T>
struct Decoder<T> {
  static const char* expected() {
    if constexpr (HasRecord<T>) {
      return RecordOf<T>::get().expected().c_str();
    } else if constexpr (HasVariants<T>) {
      return VariantsOf<T>::get().expected().c_str();
    } else {
      return "a value";
    }
  }
  static Result<T> decode(const Json& value) {
    auto r = read_value<T>(Node::from_json(value));
    if (!r) return fail(std::move(r.error().error));
    return std::move(*r);
  }
};

// Reads JSON text as a T; every error ends with " at line {line} column {column}".
template <class T>
Result<T> read_record(std::string_view text) {
  auto node = parse_text(text);
  if (!node) return fail(with_position(std::move(node.error())));
  auto r = read_value<T>(*node);
  if (!r) return fail(with_position(std::move(r.error())));
  return std::move(*r);
}

// The JSON value of a record (members in declaration order).
template <class T>
requires Declared<T> Json write_record(const T& value) { return write_value(value); }

// The compact JSON text of a record.
template <class T>
requires Declared<T> std::string write_record_text(const T& value) { return to_text(write_value(value)); }

}  // namespace common::json

// `Json(record)` writes a declared type, so handlers may answer records directly.
template <class T>
requires common::json::Declared<T>
struct nlohmann::adl_serializer<T, void> {
  static void to_json(common::Json& out, const T& value) { out = common::json::write_value(value); }
};
