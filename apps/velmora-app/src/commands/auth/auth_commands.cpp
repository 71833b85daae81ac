/*
 * Carries the account commands of the interface: trading a sign-in code for tokens, reading the
 * user, renewing tokens, signing out and telling whether credentials are stored. The commands that
 * talk to the server send their request through send_with_refresh, and all but sign-out then
 * accept status 200 alone and decode the body into a typed record. Tokens from a code exchange or
 * a renewal are stored before the command reports success. The commands share the credentials kept
 * under one provider key, and sign-out also empties the access token cache. Failures reach the
 * caller as plain text.
 */
#include "commands/auth/auth_commands.h"

#include <fmt/format.h>

#include "api_client/request.h"
#include "api_client/store_token_source.h"
#include "api_client/token_storage.h"
#include "commands/auth/user_info.h"
#include "common/log.h"
#include "ovri/ai/auth/db_store.h"

namespace velmora::app::commands::auth {

namespace {

using common::log::field;
using ovri::ai::auth::DbCredentialStore;
constexpr std::string_view kTarget = "velmora_lib::commands::auth";
// One key with two uses: it finds the stored credentials and is sent as "client_id" in the code
// exchange, so a change here affects both.
constexpr std::string_view kProvider = api_client::kAppCredentialProvider;

// The stored access token; a failed read counts as none.
std::optional<std::string> access_token_or_none(const AppState& state) {
  auto token = api_client::read_access_token(state);
  // The read error is dropped, so the request still goes out, without a token, and the server's
  // status decides.
  if (!token) return std::nullopt;
  return *token;
}

// Reply carries its error as a bare string, so callers pass on only the message or display text of
// a richer error.
std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

Reply exchange_auth_code(AppState& state, const std::string& code) {
  // Only the length of the code is logged, which keeps the code itself out of the log.
  common::log::info(kTarget, "exchange_auth_code called", {field("code_len", code.size())});
  const Json body{{"client_id", kProvider}, {"code", code}};
  auto token = access_token_or_none(state);
  common::log::info(kTarget, "exchanging auth code", {field("has_existing_token", token.has_value())});
  auto reply = api_client::send_with_refresh(body, state.api_client, "POST", "/id/auth/exchange", token);
  if (!reply) {
    common::log::error(kTarget, "exchange_auth_code HTTP request failed", {field("error", reply.error().message)});
    return failure(reply.error().message);
  }
  common::log::info(kTarget, "exchange_auth_code response", {field("status", reply->status)});
  // Any status but 200 is a failure, other 2xx codes included: 204 gives "Auth exchange failed
  // (status 204)".
  if (reply->status != 200) {
    common::log::error(kTarget, "auth exchange failed", {field("status", reply->status)});
    return failure(fmt::format("Auth exchange failed (status {})", reply->status));
  }
  // Decoding comes before storing, so a malformed reply leaves the stored tokens as they were.
  auto exchange = common::json::decode<ExchangeResponse>(reply->body);
  if (!exchange) return failure("Failed to parse exchange response: " + exchange.error().message);
  // A failed store fails the whole command, although the server has already accepted the code; the
  // user is returned only once the tokens are kept.
  if (auto stored = api_client::store_tokens(state, exchange->access_token, exchange->refresh_token); !stored) {
    return failure(stored.error().message);
  }
  return common::json::write_record(exchange->user);
}

Reply get_me(AppState& state) {
  common::log::info(kTarget, "get_me called");
  auto token = access_token_or_none(state);
  common::log::info(kTarget, "get_me requesting /id/me", {field("has_token", token.has_value())});
  auto reply = api_client::send_with_refresh(std::nullopt, state.api_client, "GET", "/id/me", token);
  if (!reply) {
    common::log::error(kTarget, "get_me failed", {field("error", reply.error().message)});
    return failure(reply.error().message);
  }
  common::log::info(kTarget, "get_me response", {field("status", reply->status)});
  if (reply->status != 200) {
    common::log::error(kTarget, "get_me failed", {field("status", reply->status)});
    return failure(fmt::format("Get user failed (status {})", reply->status));
  }
  auto user = common::json::decode<UserInfo>(reply->body);
  if (!user) return failure("Failed to parse user response: " + user.error().message);
  // The user is written out again from the decoded record, so the interface gets that record's
  // form and not the server's raw body.
  return common::json::write_record(*user);
}

Reply refresh_auth(AppState& state) {
  common::log::info(kTarget, "refresh_auth called");
  auto pool = state.pool();
  if (!pool) return failure(pool.error().message);
  auto record = DbCredentialStore(*pool).load_credentials(kProvider);
  if (!record) return failure("Failed to read refresh token: " + record.error().display());
  std::optional<std::string> refresh_token;
  // No stored record, and a record whose method is not OAuth, both leave refresh_token empty and
  // end in the same "No refresh token found".
  if (*record) {
    if (const auto* oauth = std::get_if<ovri::ai::auth::OAuthMethod>(&(*record)->method)) {
      refresh_token = oauth->refresh_token;
    }
  }
  if (!refresh_token) {
    common::log::error(kTarget, "refresh_auth: no refresh token found");
    return failure("No refresh token found");
  }
  const Json body{{"refresh_token", *refresh_token}};
  // The refresh token travels in the body; the access token goes along when there is one, and its
  // absence does not stop the renewal.
  auto token = access_token_or_none(state);
  common::log::info(kTarget, "refresh_auth requesting", {field("has_access_token", token.has_value())});
  auto reply = api_client::send_with_refresh(body, state.api_client, "POST", "/id/auth/refresh", token);
  if (!reply) {
    common::log::error(kTarget, "refresh_auth HTTP request failed", {field("error", reply.error().message)});
    return failure(reply.error().message);
  }
  common::log::info(kTarget, "refresh_auth response", {field("status", reply->status)});
  if (reply->status != 200) {
    common::log::error(kTarget, "refresh_auth failed", {field("status", reply->status)});
    return failure(fmt::format("Token refresh failed (status {})", reply->status));
  }
  auto refreshed = common::json::decode<RefreshResponse>(reply->body);
  if (!refreshed) return failure("Failed to parse refresh response: " + refreshed.error().message);
  if (auto stored = api_client::store_tokens(state, refreshed->access_token, refreshed->refresh_token); !stored) {
    return failure(stored.error().message);
  }
  // Success is a bare null: the new tokens are stored and not handed to the interface.
  return Json(nullptr);
}

Reply sign_out(AppState& state) {
  common::log::info(kTarget, "sign_out called");
  // The token is read first because the logout request needs it and the delete below removes the
  // stored credentials.
  auto token = access_token_or_none(state);
  // The outcome of the logout request does not matter: the local sign-out goes on.
  (void)api_client::send_with_refresh(std::nullopt, state.api_client, "POST", "/id/auth/logout", token);
  // The database is opened only after the logout request, so the server is told even when the
  // local store cannot be reached.
  auto pool = state.pool();
  if (!pool) return failure(pool.error().message);
  if (auto deleted = DbCredentialStore(*pool).delete_credentials(kProvider); !deleted) {
    return failure("Failed to clear tokens: " + deleted.error().display());
  }
  // The model registry must not go on using the signed-out user's token.
  state.access_token_cache->set(std::nullopt);
  common::log::info(kTarget, "sign_out complete — tokens cleared");
  return Json(nullptr);
}

// Tells only whether credentials are stored; it neither asks the server nor looks at their expiry.
// A database that cannot be opened or read counts as false, never as an error.
Reply is_authenticated(AppState& state) {
  auto pool = state.pool();
  if (!pool) return Json(false);
  auto exists = DbCredentialStore(*pool).credentials_exist(kProvider);
  return Json(exists && *exists);
}

void register_auth_commands(Router& router) {
  // The name list is matched by position to the handler's parameters after the context: "code"
  // fills the string.
  router.add<std::string>("exchange_auth_code", Run::Blocking, {"code"}, [](Context& ctx, std::string code) {
    return exchange_auth_code(*ctx.state.app_state, code);
  });
  router.add("get_me", Run::Blocking, {}, [](Context& ctx) { return get_me(*ctx.state.app_state); });
  router.add("refresh_auth", Run::Blocking, {}, [](Context& ctx) { return refresh_auth(*ctx.state.app_state); });
  router.add("sign_out", Run::Blocking, {}, [](Context& ctx) { return sign_out(*ctx.state.app_state); });
  // Unlike the four commands above, this one makes no HTTP request.
  router.add("is_authenticated", Run::Local, {}, [](Context& ctx) { return is_authenticated(*ctx.state.app_state); });
}

}  // namespace velmora::app::commands::auth
