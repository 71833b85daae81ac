#pragma once
// Where the page may send file bytes and read previews and recordings from:
// the origins of the storage behind the service API's signed addresses,
// named by the setting VELMORA_STORAGE_ORIGINS (origins separated by spaces
// or commas). The shell adds them to the page's content security policy.

#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"

namespace velmora::app {

inline constexpr std::string_view kStorageOriginsSetting = "VELMORA_STORAGE_ORIGINS";

struct StorageOrigins {
  std::vector<std::string> origins;  // "scheme://host[:port]", lower case, each once
  std::vector<std::string> refused;  // the entries that are not such origins, as given
};

// Reads the setting's text. An entry is kept only when it is an https origin
// (plain http only to a loopback host with VELMORA_HTTP_ALLOW_LOOPBACK=1)
// with nothing but scheme, host and port: no user, path, query, fragment or
// wildcard. What the policy receives can therefore never add a source or a
// directive of its own.
StorageOrigins parse_storage_origins(std::string_view text, const common::http::ClientOptions& options);

// The origins named by the environment; refused entries are logged.
std::vector<std::string> storage_origins_from_environment();

}  // namespace velmora::app
