// The network commands end to end through velmora-invoke, with the API base
// address and the CA file given as settings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/json.h"
#include "net_support/fake_api.h"
#include "net_support/raw_tls_server.h"
#include "net_support/silent_server.h"
#include "test_support/invoke.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using common::Json;

// Commands go to the program as lines of JSON on its input, and each reply line is matched to its
// command by position, holding either "ok" or "err". Each test points the program at a server run
// by the test itself and gives it a fresh temporary home, so nothing left by an earlier run can
// change a reply. What the replies cannot show is taken from the server's side: which requests
// arrived, and whether the program hung up.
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
  // Some of the commands below fail, yet the exit code is 0: a command's failure is reported in
  // its reply line, not by ending the session.
  ASSERT_EQ(session.exit_code, 0) << session.log;
  const std::vector<Json>& lines = session.lines;
  ASSERT_EQ(lines.size(), 8u) << session.log;
  EXPECT_EQ(lines[0]["ok"], false);
  EXPECT_EQ(lines[1]["ok"], Json::array());
  // Comparing the dumped text also fixes the order of the keys, which a comparison of Json values
  // need not do.
  EXPECT_EQ(lines[2]["ok"].dump(),
            R"({"proteusRuntime":"pending","modelTesselLite":"pending","modelTesselCore":"pending"})");
  EXPECT_EQ(lines[3]["ok"].dump(), R"({"status":200,"body":{"pong":1}})");
  EXPECT_EQ(lines[4]["err"], "Invalid API path: it must begin with \"/\"");
  EXPECT_EQ(lines[5]["err"],
            "invalid args `method` for command `api_request`: command api_request missing required key method");
  EXPECT_EQ(lines[6]["err"], "Secure storage not initialized. Please grant keychain access.");
  EXPECT_EQ(lines[7]["ok"], "Cache directory does not exist — nothing to purge.");
  // Only the valid ping reached the service. The bad path, the missing method and the refresh
  // without secure storage all ended before a request was made.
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
  // For the output "A\nB\n", first is "A"; the text from first.size() + 1 skips the newline and
  // gives "B\n", which is cut to "B".
  auto first = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(common::Json::parse(first)["ok"], nullptr);
  auto second = r.out.substr(first.size() + 1);
  second = second.substr(0, second.find('\n'));
  // "skipped" shows that the warm-up has already begun: without it, the status in the test above
  // is "pending" for all three.
  EXPECT_EQ(common::Json::parse(second)["ok"].dump(),
            R"({"proteusRuntime":"skipped","modelTesselLite":"pending","modelTesselCore":"pending"})");
}

}  // namespace

namespace {

// Through the real program: api_request follows a redirect that carries a
// body, and a reply body that never ends is read no further than the
// request's limit (the server sees the program hang up).
TEST(NetInvoke, ApiRequestFollowsRedirectsAndStopsAnEndlessReply) {
  using net_support::RawTlsServer;
  test_support::TempDir home;
  auto ca = net_support::make_test_ca(home / "ca");
  // Set by the server's handler while the test polls it, so it is atomic. It is declared before
  // the server, so it outlives the handler that refers to it.
  std::atomic<bool> hung_up{false};
  RawTlsServer api(ca, [&](const net_support::Recorded& r, RawTlsServer::Writer& out) {
    if (r.path == "/v1/old") {
      // The redirect's own HTML body must be dropped: the reply checked below holds only the JSON
      // of /v1/new.
      out.write(RawTlsServer::reply(302, "Found", {"Location: /v1/new", "Content-Type: text/html"}, "<p>moved</p>"));
    } else if (r.path == "/v1/new") {
      out.write(RawTlsServer::reply(200, "OK", {"Content-Type: application/json"}, R"({"pong":2})"));
    } else {
      // No length is passed among these headers, so the client can find the body too large only by
      // counting what it reads.
      if (!out.write(RawTlsServer::head(200, "OK", {"Content-Type: application/json", "Connection: close"}))) return;
      const std::string piece(64 << 10, ' ');
      // A failed write is the only way out of this loop, so hung_up becomes true only once the
      // client has gone.
      while (out.write(piece)) {
      }
      hung_up = true;
    }
  });
  auto session = test_support::invoke_program(
      "{\"cmd\":\"api_request\",\"args\":{\"method\":\"GET\",\"path\":\"/v1/old\"}}\n"
      "{\"cmd\":\"api_request\",\"args\":{\"method\":\"GET\",\"path\":\"/v1/endless\"}}\n",
      home.path(), {"VELMORA_API_BASE_URL=" + api.base_url(), "VELMORA_HTTP_CA_FILE=" + ca.ca_cert.string()});
  ASSERT_EQ(session.exit_code, 0) << session.log;
  ASSERT_EQ(session.lines.size(), 2u) << session.log;
  EXPECT_EQ(session.lines[0]["ok"].dump(), R"({"status":200,"body":{"pong":2}})");
  // 8388608 bytes are 128 pieces of 65536, so the 129th piece goes over the limit.
  EXPECT_EQ(session.lines[1]["err"],
            "Network error: the reply's body is larger than 8388608 bytes (" + api.base_url() + "/v1/endless)");
  // The server learns of the hang-up only from a failing write, which may come after the program
  // has exited, so the flag is polled rather than read once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!hung_up && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(hung_up);
}

}  // namespace
