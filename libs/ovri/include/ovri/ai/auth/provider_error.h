#pragma once
// The error of the credential layer and of AI providers, with its display texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/result.h"

namespace ovri::ai::auth {

enum class ProviderErrorKind {
  Configuration,
  Authentication,
  RateLimit,
  InvalidRequest,
  ModelNotFound,
  ContentFiltered,
  ContextLengthExceeded,
  Network,
  InvalidResponse,
  Stream,
  Timeout,
  Provider,
  ToolExecution,
  Serialization,
  Internal,
};

struct ProviderError {
  ProviderErrorKind kind = ProviderErrorKind::Internal;
  std::string message;                          // the text of every kind but Timeout
  std::optional<std::uint64_t> retry_after_ms;  // RateLimit: not shown
  std::uint64_t timeout_ms = 0;                 // Timeout
  std::string provider;                         // Provider: the provider's name
  std::optional<std::string> code;              // Provider: its error code
  std::string detail;                           // ToolExecution: the second text

  // "Configuration error: ...", "Request timed out after 500ms",
  // "Provider error [x]: msg (code: None)" / "(code: Some(\"c\"))", ...
  std::string display() const;
  common::Error to_error() const { return common::Error{"provider", display()}; }
  bool operator==(const ProviderError&) const = default;
};

inline ProviderError configuration_error(std::string message) {
  return ProviderError{.kind = ProviderErrorKind::Configuration, .message = std::move(message)};
}

template <class T>
using ProviderResult = std::expected<T, ProviderError>;

}  // namespace ovri::ai::auth
