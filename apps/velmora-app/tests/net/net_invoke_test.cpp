// The network commands end to end through velmora-invoke, with the API base
// address and the CA file given as settings.
#include <gtest/gtest.h>

#include "common/json.h"
#include "net_support/fake_api.h"
#include "net_support/silent_server.h"
#include "test_support/invoke.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using common::Json;

TEST(NetInvoke, CommandsAreRoutedWithTheirArguments) {
  test_support::TempDir home;
  auto ca = net_support::make_test_ca(home / "ca");
  net_support::FakeApi api(ca);
  api.on("GET", "/v1/ping", [](const net_support::Recorded&) { return net_support::Answer{.body = R"({"pong":1})"}; });
  auto session = test_support::invoke_program(
      "{\"cmd\":\"is_authenticated\",\"args\":{}}\n"
      "{\"cmd\":\"get_quib_download_tasks\",\"args\":{}}\n"
      "{\"cmd\":\"ovri_ai_warmup_status\",\"args\":{}}\n"
      "{\"cmd\":\"api_request\",\"args\":{\"method\":\"GET\",\"path\":\"/v1/ping\"}}\n"
      "{\"cmd\":\"api_request\",\"args\":{\"method\":\"GET\",\"path\":\"@evil/x\"}}\n"
      "{\"cmd\":\"api_request\",\"args\":{\"path\":\"/v1/ping\"}}\n"
      "{\"cmd\":\"refresh_auth\",\"args\":{}}\n"
      "{\"cmd\":\"purge_model_cache\",\"args\":{}}\n",
      home.path(), {"VELMORA_API_BASE_URL=" + api.base_url(), "VELMORA_HTTP_CA_FILE=" + ca.ca_cert.string()});
  ASSERT_EQ(session.exit_code, 0) << session.log;
  const std::vector<Json>& lines = session.lines;
  ASSERT_EQ(lines.size(), 8u) << session.log;
  EXPECT_EQ(lines[0]["ok"], false);
  EXPECT_EQ(lines[1]["ok"], Json::array());
  EXPECT_EQ(lines[2]["ok"].dump(),
            R"({"proteusRuntime":"pending","modelTesselLite":"pending","modelTesselCore":"pending"})");
  EXPECT_EQ(lines[3]["ok"].dump(), R"({"status":200,"body":{"pong":1}})");
  EXPECT_EQ(lines[4]["err"], "Invalid API path: it must begin with \"/\"");
  EXPECT_EQ(lines[5]["err"],
            "invalid args `method` for command `api_request`: command api_request missing required key method");
  EXPECT_EQ(lines[6]["err"], "Secure storage not initialized. Please grant keychain access.");
  EXPECT_EQ(lines[7]["ok"], "Cache directory does not exist — nothing to purge.");
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].header("authorization"), "");
}

}  // namespace

namespace {

TEST(NetInvoke, WarmupStartsAtOnceAndDoesNotHoldUpTheExit) {
  test_support::TempDir home;
  // A service that never answers: a warm-up the exit waited for would never end.
  net_support::SilentServer silent;
  const std::string api = "https" + silent.base_url().substr(std::string_view("http").size());
  auto bin = test_support::binary_dir() / "bin" / "velmora-invoke";
  auto r = test_support::run({bin.string()},
                             {.stdin_text = "{\"cmd\":\"ovri_ai_warmup\",\"args\":{}}\n"
                                            "{\"cmd\":\"ovri_ai_warmup_status\",\"args\":{}}\n",
                              .env = {"HOME=" + (home / "home").string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                      "XDG_STATE_HOME=" + (home / "state").string(),
                                      "XDG_RUNTIME_DIR=" + (home / "run").string(), "VELMORA_API_BASE_URL=" + api},
                              .timeout_seconds = 60});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto first = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(common::Json::parse(first)["ok"], nullptr);
  auto second = r.out.substr(first.size() + 1);
  second = second.substr(0, second.find('\n'));
  EXPECT_EQ(common::Json::parse(second)["ok"].dump(),
            R"({"proteusRuntime":"skipped","modelTesselLite":"pending","modelTesselCore":"pending"})");
}

}  // namespace
