/*
 * Turns a ProviderError into one line of text, choosing the prefix by kind and filling in the
 * fields that kind uses.
 */
#include "ovri/ai/auth/provider_error.h"

namespace ovri::ai::auth {

std::string ProviderError::display() const {
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // newly added kind. The return after the switch covers values outside the enumeration.
  switch (kind) {
    case ProviderErrorKind::Configuration:
      return "Configuration error: " + message;
    case ProviderErrorKind::Authentication:
      return "Authentication failed: " + message;
    case ProviderErrorKind::RateLimit:
      return "Rate limit exceeded: " + message;
    case ProviderErrorKind::InvalidRequest:
      return "Invalid request: " + message;
    case ProviderErrorKind::ModelNotFound:
      return "Model not found: " + message;
    case ProviderErrorKind::ContentFiltered:
      return "Content filtered: " + message;
    case ProviderErrorKind::ContextLengthExceeded:
      return "Context length exceeded: " + message;
    case ProviderErrorKind::Network:
      return "Network error: " + message;
    case ProviderErrorKind::InvalidResponse:
      return "Invalid response from provider: " + message;
    case ProviderErrorKind::Stream:
      return "Stream error: " + message;
    case ProviderErrorKind::Timeout:
      // Built from timeout_ms alone, for example "Request timed out after 500ms"; message is not
      // shown.
      return "Request timed out after " + std::to_string(timeout_ms) + "ms";
    case ProviderErrorKind::Provider:
      // An absent code prints as (code: None), a code of 429 as (code: Some("429")).
      return "Provider error [" + provider + "]: " + message +
             " (code: " + (code ? "Some(\"" + *code + "\")" : std::string("None")) + ")";
    case ProviderErrorKind::ToolExecution:
      return "Tool execution failed: " + message + " - " + detail;
    case ProviderErrorKind::Serialization:
      return "Serialization error: " + message;
    case ProviderErrorKind::Internal:
      return "Internal error: " + message;
  }
  return "Internal error: " + message;
}

}  // namespace ovri::ai::auth
