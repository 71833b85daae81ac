#pragma once
// The interface's only road to the maker's web API: api_request {method, path,
// body} -> {status, body}. The application adds the bearer token; the path
// must stay on the API's own host.

#include <optional>
#include <string>

#include "common/result.h"
#include "lib/router.h"

namespace velmora::app::commands::api {

// Refuses paths that could lead the request (and its token) elsewhere: the
// path must begin with "/" and hold no control characters (nor, before its
// "?", an encoded one such as "%00" or "%09"); before its "?" (or
// "#") it must not hold "//", "@", "\", a scheme, an encoded separator
// ("%2f", "%5c" in any case) or a "." or ".." segment, read as a server reads
// it once decoded ("%2e" for a dot) and with any path parameter dropped
// ("..;", ".;x"); the address built from it must keep the base's scheme, host
// and port. The query may carry anything else. The error text is
// "Invalid API path: {reason}".
common::Result<void> check_api_path(std::string_view base_url, std::string_view path);

Reply api_request(AppState& state, const std::string& method, const std::string& path, const std::optional<Json>& body);

void register_api_commands(Router& router);

}  // namespace velmora::app::commands::api
