/*
 * Turns two configured addresses into the JSON object the page asks for, with null for one that
 * page_base_address refuses. The handler takes the API address from the app state's client and
 * reads the identity address from the environment on each request. The two are judged apart, so a
 * bad one does not void the other.
 */
#include "commands/devtools/service_addresses.h"

#include <cstdlib>

#include "common/log.h"
#include "state/service_client.h"

namespace velmora::app::commands::devtools {

namespace {
constexpr std::string_view kTarget = "velmora_lib::commands::devtools";

common::Json or_null(const std::optional<std::string>& text) {
  return text ? common::Json(*text) : common::Json(nullptr);
}
}  // namespace

std::optional<std::string> page_base_address(std::string_view address, const common::http::ClientOptions& options) {
  while (address.ends_with('/')) address.remove_suffix(1);
  // Comes after the trimming, so an address of only slashes, such as "///", is empty by now and
  // refused. An "@" is refused anywhere, even in the path.
  if (address.empty() || address.find_first_of("?#@") != std::string_view::npos) return std::nullopt;
  auto parts = common::http::parse_url(address);
  if (!parts) return std::nullopt;
  const bool allowed = parts->scheme == "https" || (parts->scheme == "http" && options.allow_loopback_http &&
                                                    common::http::is_loopback_host(parts->host));
  if (!allowed) return std::nullopt;
  return std::string(address);
}

common::Json service_addresses(std::string_view api_base_url, std::string_view identity_url,
                               const common::http::ClientOptions& options) {
  return common::Json{{"apiUrl", or_null(page_base_address(api_base_url, options))},
                      {"identityUrl", or_null(page_base_address(identity_url, options))}};
}

void register_service_addresses(Router& router) {
  router.add("get_service_addresses", Run::Sync, {}, [](Context& ctx) -> Reply {
    // data() works as a C string here because the constant views a whole literal, which ends in a
    // null character.
    const char* identity = std::getenv(kIdentityUrlSetting.data());
    const std::string identity_url = identity != nullptr ? identity : "";
    auto reply = service_addresses(ctx.state.app_state->api_client.base_url, identity_url,
                                   common::http::ClientOptions::from_environment());
    // An unset or empty variable stays silent; a value that was set and refused is logged, without
    // its text.
    if (!identity_url.empty() && reply["identityUrl"].is_null()) {
      common::log::warn(kTarget, "VELMORA_IDENTITY_URL is not an https address; sign-in is not configured");
    }
    return reply;
  });
}

}  // namespace velmora::app::commands::devtools
