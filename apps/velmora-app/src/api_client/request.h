#pragma once
// Requests to the maker's web API: one exchange (`send_request`) and the road
// every caller uses (`send_with_refresh`), which renews an expired access token
// once through the token source and repeats the request.
//
// A call ends by the deadline of its kind (common/call_deadline.h, call_kind
// below), the whole call: the first exchange, the wait for another call's
// token renewal, the renewal and the repeated request together. It reads at
// most kApiReplyMaxBytes of a reply's body.
//
// Errors (common::Error):
//   kind "network": "Network error: {}" (the request was not built, sent or
//                   answered in time, or its reply's body broke off or was
//                   larger than the limit: "Network error: the reply's body is
//                   larger than 8388608 bytes (https://…)"; a call its deadline
//                   ended: "Network error: the request did not finish within
//                   60 seconds (https://…)", or its kind's text)
//   kind "api":     "API error (status {}): {}" (only for a method text that is not a method, status 0)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/call_deadline.h"
#include "common/json.h"
#include "common/result.h"
#include "state/service_client.h"

namespace velmora::app::api_client {

inline constexpr std::string_view kApiClientTarget = "velmora_lib::api_client";
// The setting that names the web API's base address. There is no built-in
// address: without it nothing is sent.
inline constexpr std::string_view kApiBaseUrlSetting = "VELMORA_API_BASE_URL";
inline constexpr std::string_view kSessionExpiredEvent = "auth:session-expired";
// The most bytes of a reply body read into memory.
inline constexpr std::size_t kApiReplyMaxBytes = std::size_t{8} << 20;

struct ApiReply {
  std::uint16_t status = 0;
  common::Json body;  // null when the body was empty, not JSON or unreadable
};

common::Error network_error(std::string_view description);

// The kind of a call to `path` (its query aside), for its deadline: finishing
// an upload ("/velmora/files/{id}/complete",
// "/velmora/files/{id}/upload/complete-multipart") is UploadCompletion, the
// sign-in code exchange and the token renewal ("/id/auth/exchange",
// "/id/auth/refresh") are Token, everything else is Default.
common::http::CallKind call_kind(std::string_view path);

// Fails with "Network error: the web API address is not set (VELMORA_API_BASE_URL)"
// when the service client has no base address.
common::Result<void> check_configured(const ServiceClient& client);
common::Error api_error(std::uint16_t status, std::string_view body);

// The JSON value with every object's members in ascending byte order of their names.
common::Json sorted_json(const common::Json& value);

// One exchange: base address + ("/" when missing) + path, the bearer token and
// the JSON body when given, by `deadline` (none: a call of its own of the
// path's kind). Any status is a reply. Without a base address nothing is sent
// (check_configured's error).
common::Result<ApiReply> send_request(const std::optional<common::Json>& body, const ServiceClient& client,
                                      std::string_view method, std::string_view path,
                                      const std::optional<std::string>& token,
                                      const std::optional<common::http::Deadline>& deadline = std::nullopt);

// As send_request; a 401 to a request that carried a token (outside the
// refresh and logout paths) renews the token pair once under the token-source
// lock and repeats the request with the new access token. A failed renewal
// emits "auth:session-expired" and answers the first 401. All of it ends by
// one deadline of the path's kind; the renewal itself also by the token
// deadline. A call whose deadline passes while it waits for another call's
// renewal fails with its deadline's text.
common::Result<ApiReply> send_with_refresh(const std::optional<common::Json>& body, const ServiceClient& client,
                                           std::string_view method, std::string_view path,
                                           const std::optional<std::string>& token);

}  // namespace velmora::app::api_client
