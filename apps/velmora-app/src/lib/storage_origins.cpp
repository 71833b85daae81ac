/*
 * Turns the setting's text into canonical origin strings. parse_storage_origins splits the text
 * and passes each entry to origin_of, which rebuilds an accepted one from its parsed scheme, host
 * and port instead of copying it through. Entries it rejects are kept unchanged in a second list,
 * which storage_origins_from_environment logs, so one bad entry doesn't cost the others.
 */
#include "lib/storage_origins.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "common/log.h"

namespace velmora::app {

namespace {

constexpr std::string_view kTarget = "velmora_lib";

// A colon is itself what marks the host as IPv6, so the colon test then passes for the whole host.
// An empty host fails.
bool host_chars(std::string_view host) {
  if (host.empty()) return false;
  const bool ipv6 = host.find(':') != std::string_view::npos;
  return std::all_of(host.begin(), host.end(),
                     [ipv6](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || (ipv6 && c == ':'); });
}

std::optional<std::string> origin_of(std::string_view entry, const common::http::ClientOptions& options) {
  // These characters are refused on the raw text, before parsing, so an entry carrying user data,
  // a query, a wildcard, a quote or a semicolon is rejected however the URL parser would read it.
  if (entry.find_first_of("@?#*;'\"\\") != std::string_view::npos) return std::nullopt;
  auto scheme_end = entry.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  // Nothing after the authority but a lone "/".
  auto slash = entry.find('/', scheme_end + 3);
  // A slash may only be the entry's last character: "host/" passes and "host/x" doesn't.
  if (slash != std::string_view::npos && slash != entry.size() - 1) return std::nullopt;
  auto parts = common::http::parse_url(entry);
  if (!parts || !host_chars(parts->host)) return std::nullopt;
  const bool allowed = parts->scheme == "https" || (parts->scheme == "http" && options.allow_loopback_http &&
                                                    common::http::is_loopback_host(parts->host));
  if (!allowed) return std::nullopt;
  // The scheme's default port is dropped, so an https entry with ":443" and one without a port
  // give the same text and count as duplicates below.
  const int default_port = parts->scheme == "https" ? 443 : 80;
  // A host with colons needs brackets, or its last group would read as a port.
  const std::string host = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
  return parts->port == default_port || parts->port == 0 ? fmt::format("{}://{}", parts->scheme, host)
                                                         : fmt::format("{}://{}:{}", parts->scheme, host, parts->port);
}

}  // namespace

StorageOrigins parse_storage_origins(std::string_view text, const common::http::ClientOptions& options) {
  StorageOrigins out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find_first_of(" \t\n,", at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(at, end - at);
    // After the last entry this is one past the size, which ends the loop. Neighbouring
    // separators, as in ", ", give empty entries that are skipped.
    at = end + 1;
    if (entry.empty()) continue;
    auto origin = origin_of(entry, options);
    if (!origin) {
      out.refused.emplace_back(entry);
    } else if (std::find(out.origins.begin(), out.origins.end(), *origin) == out.origins.end()) {
      out.origins.push_back(std::move(*origin));
    }
  }
  return out;
}

std::vector<std::string> storage_origins_from_environment() {
  const char* text = std::getenv(kStorageOriginsSetting.data());
  if (text == nullptr) return {};
  auto parsed = parse_storage_origins(text, common::http::ClientOptions::from_environment());
  for (const auto& entry : parsed.refused) {
    common::log::warn(kTarget, fmt::format("VELMORA_STORAGE_ORIGINS: \"{}\" is not an https origin; left out", entry));
  }
  return parsed.origins;
}

}  // namespace velmora::app
