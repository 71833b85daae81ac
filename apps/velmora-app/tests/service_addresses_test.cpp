// The service addresses handed to the page: from the application's settings,
// null when unset or not an address the application would call.
#include "commands/devtools/service_addresses.h"

#include <gtest/gtest.h>

#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using common::Json;
using velmora::app::commands::devtools::page_base_address;
using velmora::app::commands::devtools::service_addresses;

TEST(ServiceAddresses, OnlyAddressesTheApplicationWouldCall) {
  struct Row {
    const char* name;
    const char* address;
    bool loopback_allowed;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"https origin", "https://id.example.org", false, "https://id.example.org"},
      {"trailing slashes dropped", "https://id.example.org//", false, "https://id.example.org"},
      {"https with a path", "https://example.org/identity/", false, "https://example.org/identity"},
      {"unset", "", false, std::nullopt},
      {"only a slash", "/", false, std::nullopt},
      {"plain http elsewhere", "http://id.example.org", true, std::nullopt},
      {"plain http to loopback, allowed", "http://127.0.0.1:8080", true, "http://127.0.0.1:8080"},
      {"plain http to loopback, not allowed", "http://127.0.0.1:8080", false, std::nullopt},
      {"another scheme", "javascript:alert(1)", true, std::nullopt},
      {"a file", "file:///etc/passwd", true, std::nullopt},
      {"relative", "id.example.org/login", false, std::nullopt},
      {"a query", "https://id.example.org/?next=x", false, std::nullopt},
      {"a fragment", "https://id.example.org/#x", false, std::nullopt},
      {"a user name", "https://user@id.example.org", false, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    common::http::ClientOptions options;
    options.allow_loopback_http = row.loopback_allowed;
    EXPECT_EQ(page_base_address(row.address, options), row.expected);
  }
}

// The dumped text is compared, so apiUrl has to come first, and an empty setting must show as null
// without dropping its key or affecting the other address.
TEST(ServiceAddresses, ReplyNamesBothInOrder) {
  common::http::ClientOptions options;
  EXPECT_EQ(service_addresses("https://api.example.org/", "", options).dump(),
            R"({"apiUrl":"https://api.example.org","identityUrl":null})");
  EXPECT_EQ(service_addresses("", "https://id.example.org", options).dump(),
            R"({"apiUrl":null,"identityUrl":"https://id.example.org"})");
}

TEST(ServiceAddresses, FromTheSettingsThroughTheProgram) {
  test_support::TempDir home;
  auto bin = test_support::binary_dir() / "bin" / "velmora-invoke";
  // Home and the XDG folders all point into the temporary folder, so the result does not depend on
  // the files of whoever runs the test.
  auto run = [&](std::vector<std::string> settings) {
    std::vector<std::string> env = {"HOME=" + (home / "home").string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_STATE_HOME=" + (home / "state").string(),
                                    "XDG_RUNTIME_DIR=" + (home / "run").string()};
    env.insert(env.end(), settings.begin(), settings.end());
    auto r = test_support::run({bin.string()},
                               {.stdin_text = "{\"cmd\":\"get_service_addresses\",\"args\":{}}\n", .env = env});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Only the first output line is parsed as the reply. Without a newline, find gives npos and
    // substr takes the whole output.
    return Json::parse(r.out.substr(0, r.out.find('\n')));
  };
  EXPECT_EQ(
      run({"VELMORA_API_BASE_URL=https://api.example.org", "VELMORA_IDENTITY_URL=https://id.example.org/"}).dump(),
      R"({"ok":{"apiUrl":"https://api.example.org","identityUrl":"https://id.example.org"}})");
}

}  // namespace
