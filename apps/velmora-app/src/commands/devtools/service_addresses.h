#pragma once
// get_service_addresses: the addresses of the maker's services that the page
// needs, from the same settings the application reads, so the interface never
// carries addresses of its own:
//   {"apiUrl": the web API's base address (VELMORA_API_BASE_URL) or null,
//    "identityUrl": the identity web site (VELMORA_IDENTITY_URL) or null}
// A setting that is unset, or not an https address (plain http only to a
// loopback host when VELMORA_HTTP_ALLOW_LOOPBACK=1), answers null: the page
// then says that the service is not configured.

#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "common/json.h"
#include "lib/router.h"

namespace velmora::app::commands::devtools {

inline constexpr std::string_view kIdentityUrlSetting = "VELMORA_IDENTITY_URL";

// The base address to hand to the page: without trailing "/", or none when
// empty, not an absolute address, not allowed by `options`, or carrying a
// query, fragment or user name.
std::optional<std::string> page_base_address(std::string_view address, const common::http::ClientOptions& options);

// The reply for a web API base address and an identity address as set.
common::Json service_addresses(std::string_view api_base_url, std::string_view identity_url,
                               const common::http::ClientOptions& options);

void register_service_addresses(Router& router);

}  // namespace velmora::app::commands::devtools
