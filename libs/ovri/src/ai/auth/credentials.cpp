/*
 * Converts provider credentials to and from JSON text and assembles OAuth credentials from
 * separately supplied fields. Record tables map struct members to JSON names, while the method
 * codec uses a tag to choose which table reads the rest. Parsing and serializing both start at the
 * AuthCredentials table, so the two directions share one set of names. The builder gathers its
 * fields first, and its build step moves them out, so a builder serves one successful build.
 */
#include "ovri/ai/auth/credentials.h"

#include "common/json_record.h"

namespace ovri::ai::auth {
namespace {

using common::json::Absent;
using common::json::Node;
using common::json::ReadError;
using common::json::ReadResult;
using common::json::Record;

}  // namespace
}  // namespace ovri::ai::auth

namespace common::json {

using ovri::ai::auth::ApiKeyMethod;
using ovri::ai::auth::AuthCredentials;
using ovri::ai::auth::AuthMethod;
using ovri::ai::auth::AzureConfig;
using ovri::ai::auth::OAuthMethod;

template <>
struct RecordOf<ApiKeyMethod> {
  static const Record<ApiKeyMethod>& get() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. The language makes this initialization thread-safe.
    static const auto record = Record<ApiKeyMethod>("ApiKey")
                                   .expecting("struct variant AuthMethod::ApiKey")
                                   .required("key", &ApiKeyMethod::key);
    return record;
  }
};

template <>
struct RecordOf<OAuthMethod> {
  static const Record<OAuthMethod>& get() {
    // Only access_token must be present; a text without refresh_token or expires_at still reads.
    static const auto record = Record<OAuthMethod>("OAuth")
                                   .expecting("struct variant AuthMethod::OAuth")
                                   .required("access_token", &OAuthMethod::access_token)
                                   .optional("refresh_token", &OAuthMethod::refresh_token, Absent::omit)
                                   .optional("expires_at", &OAuthMethod::expires_at, Absent::omit);
    return record;
  }
};

template <>
struct RecordOf<AzureConfig> {
  static const Record<AzureConfig>& get() {
    static const auto record = Record<AzureConfig>("AzureConfig")
                                   .required("endpoint", &AzureConfig::endpoint)
                                   .required("deployment", &AzureConfig::deployment)
                                   .required("api_version", &AzureConfig::api_version);
    return record;
  }
};

// The method is internally tagged: "type" may stand anywhere among the
// variant's members. As an array, the first element is the type and the rest
// are the variant's values. Errors about the body are placed where the method
// value ends, since the body is read only once the whole value is known.
template <>
struct Codec<AuthMethod> {
  static constexpr const char* kExpected = "internally tagged enum AuthMethod";

  enum class Tag { ApiKey, OAuth };

  static ReadResult<Tag> read_tag(const Node& tag) {
    // These spellings must match the ones write() emits, or serialized credentials no longer
    // parse.
    static const Variants<Tag> variants{{"api_key", Tag::ApiKey}, {"o_auth", Tag::OAuth}};
    return variants.read(tag);
  }

  template <class Body>
  static ReadResult<AuthMethod> read_body(const Node& body, const Node& whole) {
    auto r = read_value<Body>(body);
    // Keeps the error's content and replaces only its position.
    if (!r) return std::unexpected(ReadError{std::move(r.error().error), whole.end});
    return AuthMethod(std::move(*r));
  }

  static ReadResult<AuthMethod> read(const Node& node) {
    Node body;
    body.begin = node.begin;
    body.end = node.end;
    const Node* tag = nullptr;
    if (node.is_object()) {
      body.kind = Node::Kind::object;
      for (const auto& member : node.members) {
        if (member.key == "type") {
          // A second "type" fails even when both values agree. Other repeated members pass through
          // to the body's record.
          if (tag != nullptr) return std::unexpected(ReadError{duplicate_field("type"), member.key_end});
          tag = &member.value;
        } else {
          // For example, {"key":"k","type":"api_key"} leaves the body {"key":"k"} with the tag
          // pointing at "api_key".
          body.members.push_back(member);
        }
      }
      if (tag == nullptr) return std::unexpected(ReadError{missing_field("type"), node.end});
    } else if (node.is_array()) {
      // Must come before front(), which is undefined on an empty sequence. For example,
      // ["api_key","k"] splits into the tag "api_key" and the body ["k"].
      if (node.items.empty()) return std::unexpected(ReadError{invalid_length(0, kExpected), node.end});
      body.kind = Node::Kind::array;
      tag = &node.items.front();
      body.items.assign(node.items.begin() + 1, node.items.end());
    } else {
      return std::unexpected(wrong_kind(node, kExpected));
    }
    // The tag is settled before the body is read, so an unknown type is reported ahead of any
    // fault in the body, and at the position read_tag gave it.
    auto which = read_tag(*tag);
    if (!which) return std::unexpected(std::move(which.error()));
    if (*which == Tag::ApiKey) return read_body<ApiKeyMethod>(body, node);
    // Every tag other than ApiKey lands here, so a new Tag value needs its own branch above.
    return read_body<OAuthMethod>(body, node);
  }

  static Json write(const AuthMethod& method) {
    Json out = Json::object();
    if (const auto* key = std::get_if<ApiKeyMethod>(&method)) {
      out["type"] = "api_key";
      const Json body = write_value(*key);
      // Copied after "type" is set, so a method struct must not have a member of that name: it
      // would overwrite the tag.
      for (const auto& [k, v] : body.items()) out[k] = v;
    } else {
      out["type"] = "o_auth";
      const Json body = write_value(std::get<OAuthMethod>(method));
      for (const auto& [k, v] : body.items()) out[k] = v;
    }
    return out;
  }
};

template <>
struct RecordOf<AuthCredentials> {
  static const Record<AuthCredentials>& get() {
    static const auto record = Record<AuthCredentials>("AuthCredentials")
                                   .required("provider", &AuthCredentials::provider)
                                   .required("method", &AuthCredentials::method)
                                   .optional("org_id", &AuthCredentials::org_id, Absent::omit)
                                   .required("updated_at", &AuthCredentials::updated_at)
                                   .optional("azure_config", &AuthCredentials::azure_config, Absent::omit);
    return record;
  }
};

}  // namespace common::json

namespace ovri::ai::auth {

std::string serialize_credentials(const AuthCredentials& credentials) {
  return common::json::write_record_text(credentials);
}

common::Result<AuthCredentials> parse_credentials(std::string_view text) {
  return common::json::read_record<AuthCredentials>(text);
}

// The result refers into `credentials`, so it must not outlive that object. For an API key method,
// the key itself is the token.
const std::string& access_token_of(const AuthCredentials& credentials) {
  if (const auto* key = std::get_if<ApiKeyMethod>(&credentials.method)) return key->key;
  return std::get<OAuthMethod>(credentials.method).access_token;
}

// Copies the text, so the caller's buffer may go away afterwards. An empty token still counts as
// set and passes the check in build_oauth_method.
CredentialsBuilder& CredentialsBuilder::access_token(std::string_view token) {
  access_token_ = std::string(token);
  return *this;
}

CredentialsBuilder& CredentialsBuilder::refresh_token(std::string_view token) {
  refresh_token_ = std::string(token);
  return *this;
}

CredentialsBuilder& CredentialsBuilder::org_id(std::string_view org) {
  org_id_ = std::string(org);
  return *this;
}

CredentialsBuilder& CredentialsBuilder::expires_at(std::uint64_t when) {
  expires_at_ = when;
  return *this;
}

ProviderResult<AuthCredentials> CredentialsBuilder::build_oauth_method(std::chrono::system_clock::time_point now) {
  // Checked before anything is moved, so a failed build leaves the builder's fields intact.
  if (!access_token_) return std::unexpected(configuration_error("OAuth access_token is required"));
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  AuthCredentials out;
  out.provider = std::move(provider_);
  out.method = OAuthMethod{std::move(*access_token_), std::move(refresh_token_), expires_at_};
  out.org_id = std::move(org_id_);
  // A clock before 1970 gives a negative count, which the unsigned cast would wrap: -1 would
  // become 18446744073709551615. Such times are stored as 0.
  out.updated_at = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
  return out;
}

}  // namespace ovri::ai::auth
