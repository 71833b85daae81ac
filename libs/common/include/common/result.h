#pragma once
// The error value every library returns at its border: a kind for code that
// branches on it, and the display text the user sees (and tests compare).

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace common {

struct Error {
  std::string kind;     // short machine-readable kind ("io", "not_found", ...); may be empty
  std::string message;  // the whole display text

  const std::string& text() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// A failure with a display text (and optionally a kind).
inline std::unexpected<Error> fail(std::string message, std::string kind = {}) {
  return std::unexpected<Error>(Error{std::move(kind), std::move(message)});
}

inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// The same error with a context prefix put before its text ("Failed to save drive: ").
inline Error with_context(std::string_view prefix, Error error) {
  error.message.insert(0, prefix);
  return error;
}

}  // namespace common
