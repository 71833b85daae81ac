#pragma once
// The credential record: an API key or an OAuth token set for one provider,
// kept as compact JSON text in the credential store.
//
//   {"provider":"velmora-app","method":{"type":"o_auth","access_token":"A",
//    "refresh_token":"R"},"updated_at":1760000000000}
//
// Absent optional members are left out when writing; reading accepts members
// in any order, unknown members, null for absent, and the array forms.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "ovri/ai/auth/provider_error.h"

namespace ovri::ai::auth {

struct ApiKeyMethod {
  std::string key;
  bool operator==(const ApiKeyMethod&) const = default;
};

struct OAuthMethod {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_at;  // carried through unchanged
  bool operator==(const OAuthMethod&) const = default;
};

// Told apart in JSON by "type": "api_key" or "o_auth".
using AuthMethod = std::variant<ApiKeyMethod, OAuthMethod>;

struct AzureConfig {
  std::string endpoint;
  std::string deployment;
  std::string api_version;
  bool operator==(const AzureConfig&) const = default;
};

struct AuthCredentials {
  std::string provider;
  AuthMethod method;
  std::optional<std::string> org_id;
  std::uint64_t updated_at = 0;  // milliseconds since the Unix epoch
  std::optional<AzureConfig> azure_config;
  bool operator==(const AuthCredentials&) const = default;
};

// The compact JSON text.
std::string serialize_credentials(const AuthCredentials& credentials);

// The record, or the reader's error text followed by " at line L column C".
common::Result<AuthCredentials> parse_credentials(std::string_view text);

// The access token of an OAuth record, the key of an API-key record.
const std::string& access_token_of(const AuthCredentials& credentials);

// Builds the OAuth record of a provider's sign-in tokens.
class CredentialsBuilder {
 public:
  explicit CredentialsBuilder(std::string provider) : provider_(std::move(provider)) {}
  CredentialsBuilder& access_token(std::string_view token);
  CredentialsBuilder& refresh_token(std::string_view token);
  CredentialsBuilder& org_id(std::string_view org);
  CredentialsBuilder& expires_at(std::uint64_t when);

  // Moves the builder's content into the record (the builder is spent).
  // Fails with Configuration "OAuth access_token is required" when no access
  // token was set. updated_at is `now` in whole milliseconds (0 before 1970).
  ProviderResult<AuthCredentials> build_oauth_method(
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

 private:
  std::string provider_;
  std::optional<std::string> access_token_;
  std::optional<std::string> refresh_token_;
  std::optional<std::string> org_id_;
  std::optional<std::uint64_t> expires_at_;
};

}  // namespace ovri::ai::auth
