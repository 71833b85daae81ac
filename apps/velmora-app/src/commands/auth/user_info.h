/*
 * Plain value types for account data, each tied to its JSON keys by a RecordOf specialization that
 * is looked up by type. ExchangeResponse nests a UserInfo, so one reply carries both the tokens
 * and the user, while RefreshResponse brings tokens alone. Each key table is a function-local
 * static, built on the first get() and shared from then on.
 */
#pragma once
// The signed-in user's record and the identity service's token replies, as
// the service sends them and as the interface receives the user.

#include <optional>
#include <string>

#include "common/json_record.h"

namespace velmora::app::commands::auth {

struct UserInfo {
  std::string id;
  std::string email;
  std::string handle;
  std::optional<std::string> display_name;
  std::optional<std::string> bio;
  std::optional<std::string> avatar_url;
  // Starts as false, so a default-made record counts as unverified.
  bool is_email_verified = false;
  std::string created_at;  // passed on as sent
  std::optional<std::string> app_role;
  // Compares member by member, created_at as text: two spellings of the same instant are unequal.
  bool operator==(const UserInfo&) const = default;
};

struct ExchangeResponse {
  std::string access_token;
  std::string refresh_token;
  UserInfo user;
  std::optional<std::string> csrf_token;
  std::optional<std::string> cookie_domain;
};

struct RefreshResponse {
  std::string access_token;
  std::string refresh_token;
};

}  // namespace velmora::app::commands::auth

// Must be declared before the first use that would instantiate RecordOf for this type. The key
// strings are written apart from the member names, so renaming a member leaves the wire format
// alone.
template <>
struct common::json::RecordOf<velmora::app::commands::auth::UserInfo> {
  using T = velmora::app::commands::auth::UserInfo;
  static const Record<T>& get() {
    static const auto record = Record<T>("UserInfo")
                                   .required("id", &T::id)
                                   .required("email", &T::email)
                                   .required("handle", &T::handle)
                                   .optional("displayName", &T::display_name)
                                   .optional("bio", &T::bio)
                                   .optional("avatarUrl", &T::avatar_url)
                                   .required("isEmailVerified", &T::is_email_verified)
                                   .required("createdAt", &T::created_at)
                                   .optional("appRole", &T::app_role);
    return record;
  }
};

// These keys are snake_case, while the nested user keeps the camelCase keys of its own record.
template <>
struct common::json::RecordOf<velmora::app::commands::auth::ExchangeResponse> {
  using T = velmora::app::commands::auth::ExchangeResponse;
  static const Record<T>& get() {
    static const auto record = Record<T>("ExchangeResponse")
                                   .required("access_token", &T::access_token)
                                   .required("refresh_token", &T::refresh_token)
                                   .required("user", &T::user)
                                   .optional("csrf_token", &T::csrf_token)
                                   .optional("cookie_domain", &T::cookie_domain);
    return record;
  }
};

template <>
struct common::json::RecordOf<velmora::app::commands::auth::RefreshResponse> {
  using T = velmora::app::commands::auth::RefreshResponse;
  static const Record<T>& get() {
    static const auto record = Record<T>("RefreshResponse")
                                   .required("access_token", &T::access_token)
                                   .required("refresh_token", &T::refresh_token);
    return record;
  }
};
