/*
 * Sends JSON requests to the web API and turns each answer into a status and a parsed body.
 * send_request does a single exchange and counts an HTTP error status as a reply, so its own
 * errors mean that no complete answer came. send_with_refresh builds on it: after a 401 it renews
 * the token pair while holding the client's token source lock, lets go of the lock, and sends the
 * request once more. The deadline taken at its start is handed to each of these steps, so a slow
 * step leaves less time for the next.
 */
#include "api_client/request.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/free_memory.h"
#include "common/http_client.h"
#include "common/json_record.h"
#include "common/log.h"
#include "lib/app_handle.h"

namespace velmora::app::api_client {

namespace {

using common::Json;
using common::log::field;

// A reply body from this size on hands its memory back once it is parsed.
constexpr std::size_t kReleaseAfterBytes = std::size_t{1} << 20;

// True for the characters HTTP allows in a token. The caller turns away bytes from 0x80 up
// beforehand, so the locale's isalnum has no say over them.
bool token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The method in upper case, or the reason it is not one.
std::expected<std::string, std::string> read_method(std::string_view text) {
  // "patch" comes back as "PATCH", while "GE T" is refused for its space. The check keeps spaces
  // and line breaks out of the request line.
  if (text.empty()) return std::unexpected(std::string("invalid HTTP method: empty"));
  std::string upper;
  for (unsigned char c : text) {
    if (c >= 0x80 || !token_char(c)) return std::unexpected(std::string("invalid HTTP method: not a token"));
    upper.push_back(static_cast<char>(std::toupper(c)));
  }
  return upper;
}

// Uses the steady clock, so a change of the system time during a call cannot make the result
// negative or wrong.
std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Null for a body that is not one JSON document, also for one nested deeper
// than the reader's limit (it is written out and copied recursively later).
Json parse_body(const std::string& text) {
  auto parsed = common::json::parse(text);
  if (!parsed) return Json(nullptr);
  return sorted_json(*parsed);
}

// The base address + ("/" when missing) + path.
std::string api_url(const ServiceClient& client, std::string_view path) {
  std::string url = client.base_url;
  if (!path.starts_with('/')) url.push_back('/');
  url.append(path);
  return url;
}

// Does nothing when no app handle is set; the event is then dropped, not kept for later.
void emit_session_expired(const ServiceClient& client) {
  auto handle = client.app_handle.lock();
  if (handle.value()) handle.value()->emit(kSessionExpiredEvent, Json(nullptr));
}

}  // namespace

common::Error network_error(std::string_view description) {
  return common::Error{"network", fmt::format("Network error: {}", description)};
}

common::http::CallKind call_kind(std::string_view path) {
  using common::http::CallKind;
  // Cuts the query or fragment off first, so "/velmora/files/42/complete?x=1" is matched as
  // velmora, files, 42, complete. With neither present, find_first_of gives npos and substr keeps
  // the whole path.
  std::string_view route = path.substr(0, path.find_first_of("?#"));
  if (route.starts_with('/')) route.remove_prefix(1);
  std::vector<std::string_view> parts;
  // The <= lets a trailing slash yield a last, empty part. "/id/auth/refresh/" therefore has four
  // parts, matches no pattern and counts as Default.
  for (std::size_t start = 0; start <= route.size();) {
    const std::size_t end = std::min(route.find('/', start), route.size());
    parts.push_back(route.substr(start, end - start));
    start = end + 1;
  }
  const auto is = [&](std::initializer_list<std::string_view> want) {
    if (parts.size() != want.size()) return false;
    std::size_t i = 0;
    for (std::string_view part : want) {
      // "*" stands for one id: any segment but an empty one.
      if (part == "*" ? parts[i].empty() : parts[i] != part) return false;
      ++i;
    }
    return true;
  };
  if (is({"id", "auth", "exchange"}) || is({"id", "auth", "refresh"})) return CallKind::Token;
  if (is({"velmora", "files", "*", "complete"}) || is({"velmora", "files", "*", "upload", "complete-multipart"})) {
    return CallKind::UploadCompletion;
  }
  return CallKind::Default;
}

common::Result<void> check_configured(const ServiceClient& client) {
  if (!client.base_url.empty()) return {};
  return common::fail(network_error(fmt::format("the web API address is not set ({})", kApiBaseUrlSetting)));
}

common::Error api_error(std::uint16_t status, std::string_view body) {
  return common::Error{"api", fmt::format("API error (status {}): {}", status, body)};
}

Json sorted_json(const Json& value) {
  // nlohmann::json keeps object members in a sorted map; converting back
  // keeps that order.
  return Json(nlohmann::json(value));
}

common::Result<ApiReply> send_request(const std::optional<Json>& body, const ServiceClient& client,
                                      std::string_view method, std::string_view path,
                                      const std::optional<std::string>& token,
                                      const std::optional<common::http::Deadline>& deadline) {
  if (auto configured = check_configured(client); !configured) return common::fail(configured.error());
  const std::string url = api_url(client, path);
  const auto start = std::chrono::steady_clock::now();

  auto verb = read_method(method);
  // Status 0 marks an error made here, before anything was sent.
  if (!verb) return common::fail(api_error(0, fmt::format("Invalid HTTP method '{}': {}", method, verb.error())));

  // The token and the body are logged only as present or not, and the address goes through
  // redact_url.
  common::log::debug(kApiClientTarget, "HTTP →",
                     {field("method", *verb), field("url", common::http::redact_url(url)),
                      field("has_body", body.has_value()), field("has_auth", token.has_value())});

  common::http::Request request{.method = *verb,
                                .url = url,
                                .max_body_bytes = kApiReplyMaxBytes,
                                .deadline = deadline.value_or(client.http.deadline(call_kind(path)))};
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    // Sorted members make equal bodies come out as equal bytes, in whatever order the caller added
    // them.
    request.body = sorted_json(*body).dump();
  }
  auto response = client.http.send(request);
  if (!response) {
    // A body given up part way (too large, too slow) was freed in the client.
    if (response.error().kind == common::http::kBody) common::release_free_memory();
    common::log::error(kApiClientTarget, "HTTP request FAILED",
                       {field("method", *verb), field("path", common::http::redact_url(path)),
                        field("elapsed_ms", ms_since(start)), field("error", response.error().message)});
    return common::fail(network_error(response.error().message));
  }
  const auto elapsed = ms_since(start);
  const auto status = static_cast<std::uint16_t>(response->head.status);
  // An error status only changes the log level; the reply still goes back with its status and body
  // for the caller to judge.
  if (status >= 400) {
    common::log::warn(kApiClientTarget, "HTTP ← error",
                      {field("method", *verb), field("path", common::http::redact_url(path)), field("status", status),
                       field("elapsed_ms", elapsed)});
  } else {
    common::log::info(kApiClientTarget, "HTTP ←",
                      {field("method", *verb), field("path", common::http::redact_url(path)), field("status", status),
                       field("elapsed_ms", elapsed)});
  }
  ApiReply reply{status, parse_body(response->body)};
  // A large body's pages go back to the system once it is parsed.
  const bool large = response->body.size() >= kReleaseAfterBytes;
  // Swapping with an empty string gives up the buffer, where clear() would keep its capacity. The
  // size has to be read before this, and the release has to follow it, or the pages would still be
  // in use.
  std::string().swap(response->body);
  if (large) common::release_free_memory();
  return reply;
}

common::Result<ApiReply> send_with_refresh(const std::optional<Json>& body, const ServiceClient& client,
                                           std::string_view method, std::string_view path,
                                           const std::optional<std::string>& token) {
  // One deadline for the whole call, whatever it takes on the way.
  const common::http::Deadline call = client.http.deadline(call_kind(path));
  auto first = send_request(body, client, method, path, token, call);
  if (!first) return first;
  // Without a token there is no session to renew, so the 401 is simply the answer.
  if (first->status != 401 || !token) return first;
  // A 401 from these routes goes straight back, with no renewal and no session-expired event. The
  // text is looked for anywhere in the path.
  if (path.find("/auth/refresh") != std::string_view::npos || path.find("/auth/logout") != std::string_view::npos) {
    return first;
  }

  std::optional<std::string> new_access;
  {
    // Another call's renewal may hold the lock: this call waits for it only
    // as long as its own deadline lasts.
    auto locked = client.token_source.lock_until(call.at());
    if (!locked) {
      common::log::warn(kApiClientTarget, "Call ended while waiting for a token refresh",
                        {field("path", common::http::redact_url(path))});
      return common::fail(network_error(common::http::deadline_error(call, api_url(client, path)).message));
    }
    auto& source = *locked;
    std::optional<std::string> refresh_token;
    // Read under the lock, so a call that waited gets the refresh token the previous holder stored
    // and not one that may be used up. With no source set, the renewal is skipped and the session
    // counts as expired.
    if (source.value()) refresh_token = source.value()->load_refresh_token();
    if (refresh_token) {
      common::log::debug(kApiClientTarget, "Attempting token refresh");
      // Goes through send_request and not send_with_refresh, so a 401 to the renewal itself cannot
      // start another renewal while the lock is held.
      auto refreshed = send_request(Json{{"refresh_token", *refresh_token}}, client, "POST", "/id/auth/refresh", token,
                                    call.sooner(client.http.deadline(common::http::CallKind::Token)));
      // A renewal that got no answer at all matches neither branch. send_request has already
      // logged it, and new_access stays empty.
      if (refreshed && refreshed->status != 200) {
        common::log::warn(kApiClientTarget, "Token refresh failed", {field("status", refreshed->status)});
      } else if (refreshed) {
        // Only the member names are collected for the log, since the values include the new
        // tokens.
        std::vector<std::string> keys;
        if (refreshed->body.is_object()) {
          for (const auto& [k, v] : refreshed->body.items()) keys.push_back(k);
          std::sort(keys.begin(), keys.end());
        }
        const std::string keys_text = fmt::format("[{}]", fmt::join(keys, ", "));
        common::log::debug(kApiClientTarget, "Refresh response keys", {field("keys", keys_text)});
        const Json& b = refreshed->body;
        // The type is checked as well as the presence, because get<std::string>() throws on a
        // value that is not a string.
        const bool has_access = b.is_object() && b.contains("access_token") && b["access_token"].is_string();
        const bool has_refresh = b.is_object() && b.contains("refresh_token") && b["refresh_token"].is_string();
        if (!has_access) {
          common::log::error(kApiClientTarget, "Refresh 200 but no access_token in response body",
                             {field("keys", keys_text)});
        } else if (!has_refresh) {
          common::log::error(kApiClientTarget, "Refresh 200 but no refresh_token in response body",
                             {field("keys", keys_text)});
        } else {
          auto access = b["access_token"].get<std::string>();
          // The source is not null here, as refresh_token could only have come from it.
          auto stored = source.value()->store_tokens(access, b["refresh_token"].get<std::string>());
          if (!stored) {
            common::log::error(kApiClientTarget, "Failed to store refreshed tokens");
          } else {
            common::log::info(kApiClientTarget, "Token refreshed successfully");
            // Set only once the pair is stored. If storing fails, the call is treated as a failed
            // renewal even though the server issued new tokens.
            new_access = std::move(access);
          }
        }
      }
    }
  }

  // The lock was released at the end of the block above, so neither the event nor the repeated
  // request holds up other calls waiting for it.
  if (!new_access) {
    common::log::warn(kApiClientTarget, "Session expired — token refresh failed, emitting auth:session-expired",
                      {field("path", common::http::redact_url(path))});
    emit_session_expired(client);
    // The caller gets the original 401 as a reply, not an error, whatever made the renewal fail.
    return first;
  }
  common::log::info(kApiClientTarget, "Token refreshed — retrying request",
                    {field("path", common::http::redact_url(path))});
  // The answer to this second try is final: another 401 is returned as it is, so a call renews at
  // most once.
  return send_request(body, client, method, path, new_access, call);
}

}  // namespace velmora::app::api_client
