#pragma once
// Stand-in for common/result.h in the libFuzzer build only: clang 14 cannot
// instantiate libstdc++ 12's std::expected for non-trivial types, so the
// fuzzer compiles the reader against this small equivalent of the same API.

#include <optional>
#include <string>
#include <utility>

namespace common {

struct Error {
  std::string kind;
  std::string message;
  const std::string& text() const { return message; }
};

struct Unexpected {
  Error error;
};

inline Unexpected fail(std::string message, std::string kind = {}) {
  return Unexpected{Error{std::move(kind), std::move(message)}};
}

inline Unexpected fail(Error error) { return Unexpected{std::move(error)}; }

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Unexpected u) : error_(std::move(u.error)) {}
  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const Error& error() const { return *error_; }

 private:
  std::optional<T> value_;
  std::optional<Error> error_;
};

}  // namespace common
