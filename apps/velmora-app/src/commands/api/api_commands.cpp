#include "commands/api/api_commands.h"

#include <algorithm>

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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The segment as a server reads it once it has decoded "%XX" escapes (a "%"
// without two hex digits after it stays as it is).
std::string decode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && hex_digit(segment[i + 1]) >= 0 &&
        hex_digit(segment[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(segment[i + 1]) * 16 + hex_digit(segment[i + 2])));
      i += 2;
    } else {
      out.push_back(segment[i]);
    }
  }
  return out;
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// "." or "..", also with a path parameter after it (".;x", "..;"), which some
// servers drop before they fold the segment.
bool is_dot_segment(std::string_view decoded) {
  const std::string_view name = decoded.substr(0, decoded.find(';'));
  return name == "." || name == "..";
}
}  // namespace

common::Result<void> check_api_path(std::string_view base_url, std::string_view path) {
  if (!path.starts_with('/')) return refuse("it must begin with \"/\"");
  if (has_control(path)) return refuse("control characters are not allowed");
  // What could lead the request elsewhere lives in the path; the query and
  // the fragment may carry "@" and "//" (an e-mail address, a return address).
  const std::string_view route = path.substr(0, path.find_first_of("?#"));
  if (route.find("//") != std::string_view::npos) return refuse("\"//\" is not allowed");
  if (route.find('@') != std::string_view::npos) return refuse("\"@\" is not allowed");
  if (route.find('\\') != std::string_view::npos) return refuse("\"\\\" is not allowed");
  // A scheme ("x:" before the first "/", "?" or "#") cannot follow the leading
  // "/", but "://" anywhere in the path is refused as well.
  if (route.find("://") != std::string_view::npos) return refuse("a scheme is not allowed");
  // The HTTP library folds "." and ".." segments ("/a/../../id/auth/logout"
  // becomes another endpoint of the same host), and so do servers after
  // decoding "%2e" and dropping path parameters ("..;"). Servers that decode
  // "%2f" or "%5c" before they split the path see separators the check above
  // never saw ("/a%2f..%2fid" is "/a/../id" to them): each segment is checked
  // as decoded.
  for (size_t start = 1; start <= route.size();) {
    size_t end = route.find('/', start);
    if (end == std::string_view::npos) end = route.size();
    const std::string segment = decode_segment(route.substr(start, end - start));
    // A decoded control character ("%00", "%09") is refused like a raw one.
    if (has_control(segment)) return refuse("control characters are not allowed");
    if (segment.find('/') != std::string::npos) return refuse("an encoded \"/\" is not allowed");
    if (segment.find('\\') != std::string::npos) return refuse("\"\\\" is not allowed");
    if (is_dot_segment(segment)) return refuse("\".\" and \"..\" segments are not allowed");
    start = end + 1;
  }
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
  auto failed = [&](const std::string& text) -> Reply {
    common::log::error(kTarget, "api_request failed",
                       {field("method", method), field("path", common::http::redact_url(path)), field("error", text)});
    return std::unexpected(text);
  };
  if (auto configured = api_client::check_configured(state.api_client); !configured) {
    return failed(configured.error().message);
  }
  if (auto ok = check_api_path(state.api_client.base_url, path); !ok) return failed(ok.error().message);
  std::optional<std::string> token;
  if (auto read = api_client::read_access_token(state); read) token = *read;
  std::optional<Json> sent;
  if (body && !body->is_null()) sent = *body;
  auto reply = api_client::send_with_refresh(sent, state.api_client, method, path, token);
  if (!reply) return failed(reply.error().message);
  Json answer = Json::object();
  answer["status"] = reply->status;
  answer["body"] = reply->body;
  return answer;
}

void register_api_commands(Router& router) {
  router.add<std::string, std::string, std::optional<Json>>(
      "api_request", Run::Blocking, {"method", "path", "body"},
      [](Context& ctx, std::string method, std::string path, std::optional<Json> body) {
        return api_request(*ctx.state.app_state, method, path, body);
      });
}

}  // namespace velmora::app::commands::api
