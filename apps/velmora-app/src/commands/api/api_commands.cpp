#include "commands/api/api_commands.h"

#include "api_client/request.h"
#include "api_client/store_token_source.h"
#include "common/http_client.h"
#include "common/log.h"

namespace velmora::app::commands::api {

namespace {
constexpr std::string_view kTarget = "velmora_lib::commands::api";
using common::log::field;

common::Result<void> refuse(std::string_view reason) {
  return common::fail(fmt::format("Invalid API path: {}", reason), "invalid_path");
}
}  // namespace

common::Result<void> check_api_path(std::string_view base_url, std::string_view path) {
  if (!path.starts_with('/')) return refuse("it must begin with \"/\"");
  if (path.find("//") != std::string_view::npos) return refuse("\"//\" is not allowed");
  if (path.find('@') != std::string_view::npos) return refuse("\"@\" is not allowed");
  if (path.find('\\') != std::string_view::npos) return refuse("\"\\\" is not allowed");
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return refuse("control characters are not allowed");
  }
  // A scheme ("x:" before the first "/", "?" or "#") cannot follow the leading
  // "/", but "://" anywhere is refused as well.
  if (path.find("://") != std::string_view::npos) return refuse("a scheme is not allowed");
  auto base = common::http::parse_url(base_url);
  auto built = common::http::parse_url(std::string(base_url) + std::string(path));
  if (!base || !built) return refuse("the address is not valid");
  if (built->scheme != base->scheme || built->host != base->host || built->port != base->port) {
    return refuse("the address leaves the API host");
  }
  return {};
}

Reply api_request(AppState& state, const std::string& method, const std::string& path,
                  const std::optional<Json>& body) {
  if (auto ok = check_api_path(state.api_client.base_url, path); !ok) {
    common::log::error(
        kTarget, "api_request failed",
        {field("method", method), field("path", common::http::redact_url(path)), field("error", ok.error().message)});
    return std::unexpected(ok.error().message);
  }
  std::optional<std::string> token;
  if (auto read = api_client::read_access_token(state); read) token = *read;
  std::optional<Json> sent;
  if (body && !body->is_null()) sent = *body;
  auto reply = api_client::send_with_refresh(sent, state.api_client, method, path, token);
  if (!reply) {
    common::log::error(kTarget, "api_request failed",
                       {field("method", method), field("path", common::http::redact_url(path)),
                        field("error", reply.error().message)});
    return std::unexpected(reply.error().message);
  }
  Json answer = Json::object();
  answer["status"] = reply->status;
  answer["body"] = reply->body;
  return answer;
}

void register_api_commands(Router& router) {
  router.add<std::string, std::string, std::optional<Json>>(
      "api_request", Run::Task, {"method", "path", "body"},
      [](Context& ctx, std::string method, std::string path, std::optional<Json> body) {
        return api_request(*ctx.state.app_state, method, path, body);
      });
}

}  // namespace velmora::app::commands::api
