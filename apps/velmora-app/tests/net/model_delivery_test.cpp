// Model delivery over the network: the signed download address, the direct
// model download with its integrity checks, the warm-up through the download
// manager, the progress relay and listing, and the cache purge. Model files
// come from Debian's nginx (TLS, HTTP/2, secure_link), whose signed addresses
// redirect (with nginx's small body) to a file host of their own (nginx over
// HTTP/1.1); the registry service is a recording fake.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <future>
#include <thread>

#include "commands/api/api_commands.h"
#include "commands/auth/auth_commands.h"
#include "commands/devtools/purge_model_cache.h"
#include "commands/warmup/download_progress.h"
#include "commands/warmup/model_cache.h"
#include "commands/warmup/warmup_commands.h"
#include "common/destination_lock.h"
#include "common/part_validator.h"
#include "common/runtime.h"
#include "compose/startup.h"
#include "net_fixture.h"
#include "net_support/nginx_server.h"
#include "net_support/raw_h2_server.h"
#include "net_support/raw_tls_server.h"
#include "ovri/models/model_check.h"
#include "ovri/models/model_download.h"
#include "quib_vespat/quib_writer.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "tools/separation_run/run_model.h"

namespace {

using namespace velmora::app;
using namespace velmora::app::commands;
using net_support::Answer;
using net_support::Recorded;
using net_test::Json;
namespace fs = std::filesystem;
namespace dl = velmora::fs::download;
namespace run = velmora::app::tools::separation_run;

constexpr const char* kSecret = "linksecret";

// The key the served models are sealed under (and the application is given).
constexpr std::uint8_t kKeyByte = 0x5a;

std::string key_hex() {
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += fmt::format("{:02x}", kKeyByte);
  return hex;
}

// A model container of exactly `n` bytes (one record; n of 80 or more), sealed
// under the test key.
std::string model_file(size_t n, char salt) {
  ovri::quib_vespat::testing::QuibRecipe recipe;
  recipe.key.fill(kKeyByte);
  recipe.nonce.fill(static_cast<std::uint8_t>(salt));
  recipe.plain.resize(n - ovri::quib_vespat::kHeaderSize - ovri::quib_vespat::kTagSize);
  for (size_t i = 0; i < recipe.plain.size(); ++i) {
    recipe.plain[i] = static_cast<std::uint8_t>('a' + (i * 5 + static_cast<size_t>(salt)) % 26);
  }
  const auto bytes = ovri::quib_vespat::testing::build_quib(recipe);
  return std::string(bytes.begin(), bytes.end());
}

using test_support::read_file;
using test_support::write_file;

// The digest as Debian's b3sum computes it.
std::string b3sum(const fs::path& p) {
  auto r = test_support::run({"b3sum", "--no-names", p.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, 64);
}

class ModelDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_support::NginxServer::available()) << "nginx is missing (package nginx)";
    net_test::log_sink();
    const auto www = dir / "www";
    write_file(www / "tessel-lite" / "lite.quib", model_file(3000, 1));
    write_file(www / "tessel-core" / "core.quib", model_file(5000, 2));
    files = std::make_unique<net_support::NginxServer>(ca, dir / "files", www, "", false);
    const std::string locations =
        net_support::secure_link_location("/signed/", kSecret, net_support::redirect_to("/signed/", files->base_url()));
    nginx = std::make_unique<net_support::NginxServer>(ca, dir / "nginx", www, locations);
    ASSERT_TRUE(nginx->running() && files->running());

    state = net_test::make_state(api.base_url(), ca);
    ASSERT_TRUE(state->key_provider.load({.key_hex = key_hex()}));
    state->api_client.app_handle.set(handle);
    state->models_dir = dir / "home" / "ovri" / "ai" / "models";
    state->manifest.base_url = nginx->base_url();
    state->manifest.models = {
        entry("tessel-lite", "Tessel Lite", "lite", "lite.quib", b3sum(www / "tessel-lite" / "lite.quib"), 3000),
        entry("tessel-core", "Tessel Core", "core", "core.quib", b3sum(www / "tessel-core" / "core.quib"), 5000)};
    state->download_manager = std::make_shared<dl::DownloadManager>(
        dl::FetchOptions{.client = {.ca_file = ca.ca_cert.string()}, .sleep = [](std::chrono::milliseconds) {}});
    api.on("POST", "/quib/models/download-token", [this](const Recorded& r) {
      if (r.header("authorization") != "Bearer acc-1")
        return Answer{.status = 403, .body = "denied", .content_type = "text/plain"};
      const long long expires = static_cast<long long>(std::time(nullptr)) + 600;
      const std::string path = "/signed/tessel-core/core.quib";
      return Answer{.body = Json{
                        {"url", nginx->base_url() + path + "?md5=" +
                                    net_support::secure_link_md5(std::to_string(expires) + path + " " + kSecret) +
                                    "&expires=" + std::to_string(expires)},
                        {"ttl",
                         600}}.dump()};
    });
  }

  static ovri::models::ModelEntry entry(std::string id, std::string name, std::string tier, std::string file,
                                        std::string hash, std::uint64_t size) {
    ovri::models::ModelEntry e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.tool = "tessel";
    e.tier = std::move(tier);
    e.file_name = std::move(file);
    e.engines = {"vavu"};
    e.hash = std::move(hash);
    e.size_bytes = size;
    return e;
  }

  // Pauses are counted and skipped; cache steps run in place, so each task
  // has ended when its call returns.
  warmup::WarmupDeps deps() {
    return {state, warmup_state, handle,
            [this](std::chrono::milliseconds d, std::function<void()> next) {
              sleeps.fetch_add(1);
              EXPECT_EQ(d.count(), 500);
              next();
            },
            [](std::function<void()> step) { step(); }};
  }

  // Whether the file host served `path` (nginx logs a reply once it is out).
  bool file_host_served(const std::string& path) const {
    const std::string line = "HTTP/1.1 GET " + path + " 200 ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (files->access_log().find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return files->access_log().find(line) != std::string::npos;
  }

  std::vector<Json> warmup_events(std::string_view task) {
    std::vector<Json> out;
    for (const auto& [name, payload] : handle->events())
      if (name == "ovri-ai:warmup" && payload["task"] == task) out.push_back(payload);
    return out;
  }

  test_support::TempDir dir;
  net_support::TestCa ca = net_support::make_test_ca(dir / "ca");
  net_support::FakeApi api{ca};
  std::unique_ptr<net_support::NginxServer> files;  // the file host signed addresses redirect to
  std::unique_ptr<net_support::NginxServer> nginx;
  std::shared_ptr<AppState> state;
  std::shared_ptr<WarmupState> warmup_state = std::make_shared<WarmupState>();
  std::shared_ptr<net_test::RecordingHandle> handle = std::make_shared<net_test::RecordingHandle>();
  platform::MemoryKeychain keychain;
  std::atomic<int> sleeps{0};
};

TEST_F(ModelDeliveryTest, DownloadAddressDependsOnTheSignedInUser) {
  const auto& core = state->manifest.models[1];
  auto registry = warmup::registry_of(*state);
  const std::string direct = nginx->base_url() + "/tessel-core/core.quib";

  registry.zelk_base_url.reset();
  EXPECT_EQ(ovri::models::resolve_download_url(registry, core).value(), direct);
  registry = warmup::registry_of(*state);
  state->access_token_cache->set(std::string());
  EXPECT_EQ(ovri::models::resolve_download_url(registry, core).value(), direct);
  EXPECT_TRUE(api.requests().empty());

  state->access_token_cache->set(std::string("acc-1"));
  auto signed_url = ovri::models::resolve_download_url(registry, core);
  ASSERT_TRUE(signed_url) << signed_url.error().message;
  EXPECT_EQ(signed_url->rfind(nginx->base_url() + "/signed/tessel-core/core.quib?md5=", 0), 0u);
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].body, R"({"model_name":"Tessel Core"})");
  EXPECT_EQ(api.requests()[0].header("content-type"), "application/json");

  // The token request has the token deadline (a short one here).
  state->registry_http = common::http::Client(
      common::http::ClientOptions{.deadlines = {.token = std::chrono::seconds(3)}, .ca_file = ca.ca_cert.string()});
  const net_test::Holds holds;
  struct Row {
    const char* name;
    Answer answer;
    std::string error;
    std::chrono::seconds held{0};  // how long the service holds its answer
  };
  const Row rows[] = {
      {"denied",
       {.status = 403, .body = "denied", .content_type = "text/plain"},
       "Model download failed: Download token denied (403 Forbidden): denied"},
      {"expired token is a denial too",
       {.status = 401, .body = ""},
       "Model download failed: Download token denied (401 Unauthorized): "},
      // A refusal in JSON reads as its words.
      {"error in JSON",
       {.status = 404, .body = R"({"error":"no model tessel-core"})"},
       "Model download failed: Download token denied (404 Not Found): no model tessel-core"},
      {"message in JSON, before the reason phrase in error",
       {.status = 403, .body = R"({"statusCode":403,"message":"Tessel Core needs a plan","error":"Forbidden"})"},
       "Model download failed: Download token denied (403 Forbidden): Tessel Core needs a plan"},
      {"JSON without words stays as it came",
       {.status = 500, .body = R"({"error":{"code":17},"message":""})"},
       R"(Model download failed: Download token denied (500 Internal Server Error): {"error":{"code":17},"message":""})"},
      {"empty object", {.body = "{}"}, "Model download failed: Invalid token response: missing field `url`"},
      {"not JSON", {.body = "<html>"}, "Model download failed: Invalid token response: "},
      {"url twice",
       {.body = R"({"url":"a","url":"b"})"},
       "Model download failed: Invalid token response: duplicate field `url`"},
      {"a reply larger than its limit",
       {.body = std::string(ovri::models::kTokenReplyMaxBytes + 1, ' ')},
       "Model download failed: ZELK token request failed: the reply's body is larger than 65536 bytes (" +
           api.base_url() + "/quib/models/download-token)"},
      {"a reply later than the token deadline",
       {.body = R"({"url":"https://late.example/m.quib"})"},
       "Model download failed: ZELK token request failed: the token request did not finish within 3 seconds (" +
           api.base_url() + "/quib/models/download-token)",
       std::chrono::seconds(60)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    api.on("POST", "/quib/models/download-token",
           [answer = row.answer, held = row.held, over = holds.over()](const Recorded&) {
             over.wait_for(held);
             return answer;
           });
    auto r = ovri::models::resolve_download_url(registry, core);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind(row.error, 0), 0u) << r.error().message;
  }
  EXPECT_EQ(net_test::log_text().find("md5="), std::string::npos);
}

TEST_F(ModelDeliveryTest, DirectDownloadChecksBeforeAndAfter) {
  state->access_token_cache->set(std::string("acc-1"));
  auto registry = warmup::registry_of(*state);
  const auto core = state->manifest.models[1];
  const fs::path cached = state->models_dir / "tessel-core" / "core.quib";
  std::vector<int> stages;
  auto observer = [&](const ovri::models::ModelLoadStage& s) { stages.push_back(static_cast<int>(s.kind)); };

  // Missing, with a part file and its validator left by the download manager:
  // downloaded afresh from the signed address and verified; the validator
  // goes with the part it no longer describes.
  const fs::path part = state->models_dir / "tessel-core" / "core.quib.part";
  write_file(part, std::string(1000, 'x'));
  ASSERT_TRUE(common::write_part_validator(part, {.validator = "\"old\"", .total = 5000}));
  auto first = ovri::models::resolve_model_path(registry, core, observer);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->path, cached);
  EXPECT_EQ(read_file(cached), model_file(5000, 2));
  EXPECT_TRUE(file_host_served("/tessel-core/core.quib"));  // through the signed address's redirect
  EXPECT_FALSE(fs::exists(common::part_validator_path(part)));
  ASSERT_GE(stages.size(), 3u);
  EXPECT_EQ(stages.front(), 0);
  EXPECT_EQ(stages[1], 3);
  EXPECT_EQ(stages.back(), 4);
  EXPECT_FALSE(fs::exists(state->models_dir / "tessel-core" / "core.quib.part"));

  // Cached and intact: no request at all.
  api.clear();
  stages.clear();
  ASSERT_TRUE(ovri::models::resolve_model_path(registry, core, observer));
  EXPECT_EQ(stages, (std::vector<int>{0, 2}));
  EXPECT_TRUE(api.requests().empty());

  // Damaged: deleted, downloaded again, verified.
  write_file(cached, std::string(5000, 'x'));
  ASSERT_TRUE(ovri::models::resolve_model_path(registry, core, observer));
  EXPECT_EQ(read_file(cached), model_file(5000, 2));
  EXPECT_EQ(api.requests().size(), 1u);

  // The host serves the wrong bytes: the integrity failure, and nothing left in the cache.
  auto wrong = core;
  wrong.hash = std::string(64, '0');
  fs::remove(cached);
  auto bad = ovri::models::resolve_model_path(registry, wrong);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "Integrity check failed for core.quib: expected " + std::string(64, '0') + ", got mismatch after download");
  EXPECT_FALSE(fs::exists(cached));

  // Not on the host: the status text names the file, not the address; no part file.
  state->access_token_cache->set(std::nullopt);
  auto missing = core;
  missing.file_name = "gone.quib";
  auto gone = ovri::models::resolve_model_path(registry, missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Model download failed: HTTP 404 Not Found for gone.quib");
  EXPECT_FALSE(fs::exists(state->models_dir / "tessel-core" / "gone.quib.part"));
}

// The direct download writes the same part file as the download manager's
// fetch of that model: it holds the destination's lock (the fetch's too)
// from its cache check to the rename.
TEST_F(ModelDeliveryTest, DirectDownloadHoldsTheDestinationLock) {
  auto registry = warmup::registry_of(*state);
  const auto lite = state->manifest.models[0];
  const fs::path cached = state->models_dir / "tessel-lite" / "lite.quib";
  std::vector<bool> free_while_downloading;
  auto observer = [&](const ovri::models::ModelLoadStage& s) {
    if (s.kind != ovri::models::ModelLoadStage::Kind::Downloading) return;
    free_while_downloading.push_back(
        std::async(std::launch::async, [&] { return common::DestinationLock::try_acquire(cached).has_value(); }).get());
  };
  auto r = ovri::models::resolve_model_path(registry, lite, observer);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(cached), model_file(3000, 1));
  ASSERT_FALSE(free_while_downloading.empty());
  EXPECT_EQ(std::count(free_while_downloading.begin(), free_while_downloading.end(), true), 0);
  EXPECT_TRUE(common::DestinationLock::try_acquire(cached).has_value());
}

TEST_F(ModelDeliveryTest, WarmupWithoutStoreCachesLiteAndSkipsCore) {
  std::thread lite([&] { warmup::warm_up_tessel_lite(deps()); });
  std::thread core([&] { warmup::warm_up_tessel_core(deps()); });
  lite.join();
  core.join();
  EXPECT_EQ(sleeps.load(), 120);  // 60 pauses each, no real waiting
  auto lite_events = warmup_events("model-tessel-lite");
  ASSERT_EQ(lite_events.size(), 2u);
  EXPECT_EQ(
      lite_events[0].dump(),
      R"({"task":"model-tessel-lite","status":"in_progress","message":"Caching Tessel Lite model...","percent":10})");
  EXPECT_EQ(lite_events[1].dump(),
            R"({"task":"model-tessel-lite","status":"ready","message":"Tessel Lite ready","percent":100})");
  auto core_events = warmup_events("model-tessel-core");
  ASSERT_EQ(core_events.size(), 1u);
  EXPECT_EQ(core_events[0].dump(),
            R"({"task":"model-tessel-core","status":"skipped","message":"Waiting for auth...","percent":0})");
  EXPECT_EQ(read_file(state->models_dir / "tessel-lite" / "lite.quib"), model_file(3000, 1));
  EXPECT_EQ(warmup::warmup_status(*warmup_state).dump(),
            R"({"proteusRuntime":"pending","modelTesselLite":"ready","modelTesselCore":"skipped"})");

  // The job went through the download manager and stays listed.
  auto listed = warmup::list_download_tasks_json(*state->download_manager);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["metadata"]["model_name"], "Tessel Lite");
  EXPECT_EQ(listed[0]["metadata"]["model_id"], "tessel-lite");
  EXPECT_EQ(listed[0]["status"]["state"], "completed");
  EXPECT_EQ(listed[0]["totalBytes"], 3000);
}

// The warm-up's download goes through the download manager, which never looks
// inside a file: the model is Ready only once the file passes the integrity
// check, and a file that fails it is deleted.
TEST_F(ModelDeliveryTest, WarmupChecksTheDownloadedFileBeforeReady) {
  const std::string wrong_hash(64, '0');
  struct Row {
    const char* name;
    std::string hash;    // the manifest's digest of the file nginx serves
    std::string last;    // the last warm-up event
    std::string status;  // the status reply's "modelTesselLite"
    bool cached;         // the file is in the cache afterwards
    size_t jobs;         // downloads: a copy that fails is fetched once more
  };
  const Row rows[] = {
      {"bytes that match the manifest", b3sum(dir / "www" / "tessel-lite" / "lite.quib"),
       R"({"task":"model-tessel-lite","status":"ready","message":"Tessel Lite ready","percent":100})", "ready", true,
       1},
      {"bytes that do not", wrong_hash,
       Json({{"task", "model-tessel-lite"},
             {"status", "failed"},
             {"message", "Cache failed: Integrity check failed for lite.quib: expected " + wrong_hash +
                             ", got mismatch after download"},
             {"percent", 0}})
           .dump(),
       "failed", false, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(state->models_dir);
    state->manifest.models[0].hash = row.hash;
    handle = std::make_shared<net_test::RecordingHandle>();
    const size_t jobs_before = state->download_manager->list_download_tasks().size();
    warmup::warm_up_tessel_lite(deps());
    auto events = warmup_events("model-tessel-lite");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["status"], "in_progress");
    EXPECT_EQ(events[1].dump(), row.last);
    EXPECT_EQ(warmup::warmup_status(*warmup_state)["modelTesselLite"], row.status);
    EXPECT_EQ(fs::exists(state->models_dir / "tessel-lite" / "lite.quib"), row.cached);
    // The downloads themselves went through the manager and completed either way.
    auto listed = state->download_manager->list_download_tasks();
    ASSERT_EQ(listed.size(), jobs_before + row.jobs);
    EXPECT_EQ(listed.back().status.state, dl::DownloadState::Completed);
    EXPECT_EQ(listed.back().metadata.at("model_id"), "tessel-lite");
  }
}

TEST_F(ModelDeliveryTest, WarmupWithStoreAndTokenCachesCoreAndReportsFailures) {
  net_test::open_store(*state, dir, keychain);
  // Store open, nobody signed in: core is skipped at once.
  warmup::warm_up_tessel_core(deps());
  EXPECT_EQ(sleeps.load(), 0);
  ASSERT_EQ(warmup_events("model-tessel-core").size(), 1u);
  EXPECT_EQ(warmup_events("model-tessel-core")[0]["message"], "Not authenticated");

  ASSERT_TRUE(velmora::app::api_client::StoreTokenSource(*state->pool(), state->access_token_cache)
                  .store_tokens("acc-1", "ref-1"));
  handle = std::make_shared<net_test::RecordingHandle>();
  warmup::warm_up_tessel_core(deps());
  auto events = warmup_events("model-tessel-core");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["status"], "ready");
  EXPECT_EQ(read_file(state->models_dir / "tessel-core" / "core.quib"), model_file(5000, 2));
  EXPECT_EQ(api.requests().size(), 1u);                     // the signed address
  EXPECT_TRUE(file_host_served("/tessel-core/core.quib"));  // through its redirect

  // Cached: in_progress then ready, no download.
  handle = std::make_shared<net_test::RecordingHandle>();
  api.clear();
  warmup::warm_up_tessel_core(deps());
  events = warmup_events("model-tessel-core");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["status"], "in_progress");
  EXPECT_EQ(events[1]["status"], "ready");
  EXPECT_TRUE(api.requests().empty());

  // A fetch that fails: the event carries the error text.
  state->manifest.models[0].file_name = "absent.quib";
  state->access_token_cache->set(std::nullopt);  // the plain address
  handle = std::make_shared<net_test::RecordingHandle>();
  warmup::warm_up_tessel_lite(deps());
  events = warmup_events("model-tessel-lite");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].dump(),
            Json({{"task", "model-tessel-lite"},
                  {"status", "failed"},
                  {"message", "Cache failed: Model download failed: HTTP error: HTTP 404 Not Found from " +
                                  nginx->base_url() + "/tessel-lite/absent.quib"},
                  {"percent", 0}})
                .dump());
  EXPECT_EQ(to_string(warmup_state->tessel_lite.get()), "failed");

  // No model for the tier at all.
  auto none = warmup::cache_model(*state, "tessel", "core", "other");
  EXPECT_EQ(none.error().message, "Failed to get download URL: No model for tessel/core/other");
}

// A model host that sends a file of another size than the manifest's: on
// neither road does anything reach the cache (the manifest names no digest
// here, so only the size guards it), and nothing past the size is written.
TEST_F(ModelDeliveryTest, AModelOfAnotherSizeIsNeverCached) {
  using net_support::RawTlsServer;
  const std::string file = model_file(3000, 1);
  auto chunked = [](const std::string& body) {
    return RawTlsServer::head(200, "OK", {"Transfer-Encoding: chunked"}) +
           fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
  };
  struct Row {
    const char* name;
    std::string reply;
    std::string manager_error;  // the warm-up's text after "Cache failed: Model download failed: HTTP error: "
    std::string direct_error;   // the direct download's text after "Model download failed: "
  };
  const Row rows[] = {
      {"Content-Length 0", RawTlsServer::reply(200, "OK", {}, ""),
       "200 with Content-Length 0 for a 3000-byte file from {address}",
       "Content-Length 0 for a 3000-byte file (lite.quib)"},
      {"Content-Length 1000", RawTlsServer::reply(200, "OK", {}, file.substr(0, 1000)),
       "200 with Content-Length 1000 for a 3000-byte file from {address}",
       "Content-Length 1000 for a 3000-byte file (lite.quib)"},
      {"Content-Length 4000", RawTlsServer::reply(200, "OK", {}, file + file.substr(0, 1000)),
       "200 with Content-Length 4000 for a 3000-byte file from {address}",
       "Content-Length 4000 for a 3000-byte file (lite.quib)"},
      {"a chunked body of 4000 bytes", chunked(file + file.substr(0, 1000)),
       "stream error: the body runs past 3000 bytes", "the body runs past 3000 bytes (lite.quib)"},
      {"a body of 1000 bytes ended by the close", RawTlsServer::reply_until_close(200, "OK", {}, file.substr(0, 1000)),
       "stream error: the connection closed after 1000 of 3000 bytes",
       "the connection closed after 1000 of 3000 bytes (lite.quib)"},
  };
  const fs::path cached = state->models_dir / "tessel-lite" / "lite.quib";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawTlsServer host(ca, [&](const Recorded&) { return row.reply; });
    state->manifest.base_url = host.base_url();
    state->manifest.models[0].hash.clear();
    fs::remove_all(state->models_dir);
    std::string manager_error = row.manager_error;
    if (auto at = manager_error.find("{address}"); at != std::string::npos) {
      manager_error.replace(at, 9, host.base_url() + "/tessel-lite/lite.quib");
    }

    handle = std::make_shared<net_test::RecordingHandle>();
    warmup::warm_up_tessel_lite(deps());
    auto events = warmup_events("model-tessel-lite");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].dump(), Json({{"task", "model-tessel-lite"},
                                      {"status", "failed"},
                                      {"message", "Cache failed: Model download failed: HTTP error: " + manager_error},
                                      {"percent", 0}})
                                    .dump());
    EXPECT_FALSE(fs::exists(cached));

    auto direct = ovri::models::resolve_model_path(warmup::registry_of(*state), state->manifest.models[0]);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message, "Model download failed: " + row.direct_error);
    EXPECT_FALSE(fs::exists(cached));
    const fs::path part = state->models_dir / "tessel-lite" / "lite.quib.part";
    EXPECT_LE(fs::exists(part) ? fs::file_size(part) : 0u, 3000u);
  }
}

// The shipped manifest names no size and no digest: a model is Ready (or
// used by a run) only when its container checks out. Each misbehaving model
// host, through the warm-up (the download manager) and through a run's
// model step (the direct download, as tessel_separate resolves its model):
// never Ready, never used, nothing left in the cache; a body that arrives
// damaged is fetched once more, and the second copy's fault is what the
// user reads.
TEST_F(ModelDeliveryTest, AWrongModelIsNeverReadyNorUsed) {
  using net_support::RawTlsServer;
  const std::string file = model_file(1500, 3);
  write_file(dir / "lite.quib", file);
  const auto gz = test_support::run({"gzip", "-cn", (dir / "lite.quib").string()});
  ASSERT_EQ(gz.exit_code, 0) << gz.err;
  auto chunked = [](std::vector<std::string> headers, const std::string& body) {
    headers.push_back("Transfer-Encoding: chunked");
    headers.push_back("Connection: close");
    return RawTlsServer::head(200, "OK", headers) + fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
  };
  const std::string damaged =
      "the downloaded lite.quib is damaged and was removed (Invalid .quib file: File too small for header); try "
      "again later";
  const std::string unopened =
      "the downloaded lite.quib does not open with the model key and was removed (Decryption failed: Chunk 0 "
      "failed: authentication failed); the file is damaged, or the model key is not the one it was sealed with";
  const std::string encoded =
      "the reply's body is encoded (Content-Encoding: gzip); a download takes only the file's own bytes ({address})";
  const std::string both = "the reply has both Content-Length and Transfer-Encoding ({address})";
  struct Row {
    const char* name;
    std::string reply;  // HTTP/1.1; empty: `h2` below
    std::optional<net_support::RawH2Server::Reply> h2;
    std::string warmup_error;  // after "Cache failed: Model download failed: "
    std::string run_error;     // after "Model loading failed: Model download failed: "
    size_t warmup_requests, run_requests;
  };
  const Row rows[] = {
      {"Content-Length 0", RawTlsServer::reply(200, "OK", {}, ""), {}, damaged, damaged, 2, 2},
      {"1000 of the 1500 bytes",
       RawTlsServer::reply(200, "OK", {}, file.substr(0, 1000)),
       {},
       unopened,
       unopened,
       2,
       2},
      {"2000 bytes", RawTlsServer::reply(200, "OK", {}, file + std::string(500, 'x')), {}, unopened, unopened, 2, 2},
      {"gzip",
       RawTlsServer::reply(200, "OK", {"Content-Encoding: gzip"}, gz.out),
       {},
       "HTTP error: request failed: " + encoded,
       encoded,
       4,
       1},
      {"Content-Length beside chunked coding (700 of 1500 bytes)",
       chunked({"Content-Length: 1500"}, file.substr(0, 700)),
       {},
       "HTTP error: request failed: " + both,
       both,
       4,
       1},
      {"an HTTP/2 stream reset with NO_ERROR after 700 bytes", "",
       net_support::RawH2Server::Reply{.body = file.substr(0, 700), .reset = true}, unopened, unopened, 2, 2},
  };
  auto& lite = state->manifest.models[0];
  lite.size_bytes = 0;
  lite.hash.clear();
  const fs::path cached = state->models_dir / "tessel-lite" / "lite.quib";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<RawTlsServer> http1;
    std::optional<net_support::RawH2Server> http2;
    std::function<size_t()> served;
    if (row.h2) {
      http2.emplace(ca, *row.h2);
      state->manifest.base_url = http2->base_url();
      served = [&] { return static_cast<size_t>(http2->requests()); };
    } else {
      http1.emplace(ca, [&](const Recorded&) { return row.reply; });
      state->manifest.base_url = http1->base_url();
      served = [&] { return http1->requests().size(); };
    }
    auto with_address = [&](std::string text) {
      if (auto at = text.find("{address}"); at != std::string::npos) {
        text.replace(at, 9, state->manifest.base_url + "/tessel-lite/lite.quib");
      }
      return text;
    };
    fs::remove_all(state->models_dir);

    handle = std::make_shared<net_test::RecordingHandle>();
    warmup::warm_up_tessel_lite(deps());
    auto events = warmup_events("model-tessel-lite");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].dump(),
              Json({{"task", "model-tessel-lite"},
                    {"status", "failed"},
                    {"message", "Cache failed: Model download failed: " + with_address(row.warmup_error)},
                    {"percent", 0}})
                  .dump());
    EXPECT_EQ(warmup::warmup_status(*warmup_state)["modelTesselLite"], "failed");
    EXPECT_EQ(served(), row.warmup_requests);
    EXPECT_FALSE(fs::exists(cached));
    EXPECT_FALSE(fs::exists(ovri::models::check_record_path(cached)));

    auto run_model = run::resolve_run_model(warmup::registry_of(*state), "lite", "vavu");
    ASSERT_FALSE(run_model);
    EXPECT_EQ(run_model.error().message, "Model loading failed: Model download failed: " + with_address(row.run_error));
    EXPECT_EQ(served(), row.warmup_requests + row.run_requests);
    EXPECT_FALSE(fs::exists(cached));
  }
}

// A cut model left in the cache (by an earlier version, say) is removed with
// a log line and fetched again, on either road; when the fresh copy fails
// too, that was the one fetch again of the call.
TEST_F(ModelDeliveryTest, ACachedCutModelIsReplaced) {
  auto& lite = state->manifest.models[0];
  lite.size_bytes = 0;
  lite.hash.clear();
  const fs::path cached = state->models_dir / "tessel-lite" / "lite.quib";
  const std::string good = model_file(3000, 1);
  const size_t log_mark = net_test::log_text().size();

  write_file(cached, good.substr(0, 2000));
  warmup::warm_up_tessel_lite(deps());
  auto events = warmup_events("model-tessel-lite");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["status"], "ready");
  EXPECT_EQ(read_file(cached), good);
  const std::string log = net_test::log_text().substr(log_mark);
  EXPECT_NE(log.find("model file failed its check; removed"), std::string::npos) << log;
  EXPECT_NE(log.find("Decryption failed: Chunk 0 failed: authentication failed"), std::string::npos) << log;

  // The next warm-up finds it whole: no request.
  const size_t jobs = state->download_manager->list_download_tasks().size();
  handle = std::make_shared<net_test::RecordingHandle>();
  warmup::warm_up_tessel_lite(deps());
  EXPECT_EQ(warmup_events("model-tessel-lite")[1]["status"], "ready");
  EXPECT_EQ(state->download_manager->list_download_tasks().size(), jobs);

  // A run finds it cut (in place, its time put back) and fetches it again.
  {
    struct stat before {};
    ASSERT_EQ(::stat(cached.c_str(), &before), 0);
    fs::resize_file(cached, 1000);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, cached.c_str(), times, 0), 0);
  }
  auto loaded = run::resolve_run_model(warmup::registry_of(*state), "lite", "vavu");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(read_file(cached), good);
  EXPECT_EQ(std::get<ovri::models::PreparedWeights>(*loaded).payload.payload.size(), 3000u - 64 - 16);

  // Cut again while the host now serves a cut copy as well: one download, then the reason.
  using net_support::RawTlsServer;
  RawTlsServer cut_host(ca, [&](const Recorded&) { return RawTlsServer::reply(200, "OK", {}, good.substr(0, 2500)); });
  state->manifest.base_url = cut_host.base_url();
  write_file(cached, good.substr(0, 2000));
  auto failed = run::resolve_run_model(warmup::registry_of(*state), "lite", "vavu");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Model loading failed: Model download failed: the downloaded lite.quib does not open with the model key "
            "and was removed (Decryption failed: Chunk 0 failed: authentication failed); the file is damaged, or the "
            "model key is not the one it was sealed with");
  EXPECT_EQ(cut_host.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(cached));

  write_file(cached, good.substr(0, 2000));
  handle = std::make_shared<net_test::RecordingHandle>();
  warmup::warm_up_tessel_lite(deps());
  EXPECT_EQ(warmup_events("model-tessel-lite")[1]["status"], "failed");
  EXPECT_EQ(cut_host.requests().size(), 2u);
  EXPECT_FALSE(fs::exists(cached));
}

TEST_F(ModelDeliveryTest, RelayNamesTheModelAndSkipsAheadWhenBehind) {
  auto manager = state->download_manager;
  auto receiver = manager->subscribe_download_progress();
  // Fill the channel beyond its 256 slots before the relay reads anything.
  for (int i = 0; i < 300; ++i) manager->progress().send(dl::DownloadProgress{.task_id = "old-" + std::to_string(i)});
  std::thread relay([&] { warmup::forward_download_progress(receiver, handle, manager); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (handle->count("quib:download-progress") < 256 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));

  auto named =
      manager->enqueue_download(nginx->base_url() + "/tessel-lite/lite.quib", dir / "dl", std::nullopt, std::nullopt,
                                {}, {{"model_name", "Tessel Lite"}, {"model_id", "tessel-lite"}});
  auto unnamed =
      manager->enqueue_download(nginx->base_url() + "/nope.bin", dir / "dl", std::nullopt, std::nullopt, {}, {});
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto listed = manager->list_download_tasks();
    if (listed.size() == 2 && listed[1].status.state == dl::DownloadState::Failed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Close the channel only once the relay has passed on both jobs' last state.
  auto relayed = [&](const std::string& task, const char* state) {
    for (const auto& [name, payload] : handle->events()) {
      if (name == "quib:download-progress" && payload["taskId"] == task && payload["status"]["state"] == state)
        return true;
    }
    return false;
  };
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(relayed(named, "completed") && relayed(unnamed, "failed")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  manager->progress().close();
  relay.join();

  std::vector<Json> events;
  for (const auto& [name, payload] : handle->events())
    if (name == "quib:download-progress") events.push_back(payload);
  // The 44 oldest updates were lost to the lag; the relay went on with the rest and the new jobs.
  size_t old = 0;
  for (const auto& e : events) old += e["taskId"].get<std::string>().starts_with("old-");
  EXPECT_EQ(old, 256u);
  Json last_named, last_unnamed;
  for (const auto& e : events) {
    if (e["taskId"] == named) last_named = e;
    if (e["taskId"] == unnamed) last_unnamed = e;
  }
  EXPECT_EQ(last_named["modelName"], "Tessel Lite");
  EXPECT_EQ(last_named["status"].dump(), R"({"elapsed_ms":)" +
                                             std::to_string(last_named["status"]["elapsed_ms"].get<std::uint64_t>()) +
                                             R"(,"state":"completed","total_bytes":3000})");
  EXPECT_EQ(last_unnamed["modelName"], "");
  EXPECT_TRUE(last_unnamed["totalBytes"].is_null());
  std::vector<std::string> keys;
  for (const auto& [k, v] : last_unnamed["status"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"downloaded_bytes", "error", "state"}));
  keys.clear();
  for (const auto& [k, v] : last_unnamed.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"downloadedBytes", "modelName", "speedBps", "status", "taskId", "totalBytes"}));
}

TEST(PurgeModelCache, CountsAndDeletesModelFolders) {
  test_support::TempDir dir;
  const auto cache = dir / "models";
  EXPECT_EQ(devtools::purge_model_cache(cache).value(), Json("Cache directory does not exist — nothing to purge."));
  fs::create_directories(cache);
  EXPECT_EQ(devtools::purge_model_cache(cache).value(), Json("Purged 0 files (0.0 MB)"));

  write_file(cache / "a" / "one.bin", std::string(1 << 20, 'a'));
  write_file(cache / "a" / "two.bin", std::string(512 << 10, 'b'));
  write_file(cache / "b" / "sub" / "deep.bin", std::string(1 << 20, 'c'));  // counted as one entry, its folder's size
  write_file(cache / "loose.bin", "stays");
  write_file(dir / "outside" / "kept.bin", "kept");
  fs::create_directory_symlink(dir / "outside", cache / "c");
  struct stat sub {};
  ASSERT_EQ(::stat((cache / "b" / "sub").c_str(), &sub), 0);
  const double sub_size = static_cast<double>(sub.st_size);
  auto reply = devtools::purge_model_cache(cache);
  ASSERT_TRUE(reply);
  // a: 2 files (1.5 MiB); b: 1 sub-folder; c (a link to a folder): 1 file of 4 bytes.
  const double mb = (1.5 * 1024 * 1024 + sub_size + 4) / 1024.0 / 1024.0;
  EXPECT_EQ(reply->get<std::string>(), fmt::format("Purged 4 files ({:.1f} MB)", mb));
  EXPECT_FALSE(fs::exists(cache / "a"));
  EXPECT_FALSE(fs::exists(cache / "b"));
  EXPECT_FALSE(fs::exists(cache / "c"));
  EXPECT_TRUE(fs::exists(cache / "loose.bin"));
  EXPECT_TRUE(fs::exists(dir / "outside" / "kept.bin"));

  fs::remove_all(cache);
  write_file(cache, "a plain file");
  auto refused = devtools::purge_model_cache(cache);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to read cache dir: Not a directory (os error 20)");
}

TEST(ServiceAddresses, UnsetMeansNothingIsSentAndTheSettingIsNamed) {
  test_support::TempHome home;
  ::unsetenv("VELMORA_API_BASE_URL");
  ::unsetenv("VELMORA_MODEL_BASE_URL");
  auto state = compose::build_api_client();
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ((*state)->api_client.base_url, "");
  EXPECT_FALSE((*state)->registry_base_url.has_value());
  EXPECT_EQ((*state)->manifest.base_url, "");
  const std::string api_unset = "Network error: the web API address is not set (VELMORA_API_BASE_URL)";
  struct Row {
    const char* name;
    std::function<velmora::app::Reply()> call;
    std::string error;
  };
  const Row rows[] = {
      {"api_request", [&] { return api::api_request(**state, "GET", "/v1/ping", std::nullopt); }, api_unset},
      {"get_me", [&] { return auth::get_me(**state); }, api_unset},
      {"exchange_auth_code", [&] { return auth::exchange_auth_code(**state, "c0de"); }, api_unset},
      {"model fetch",
       [&]() -> velmora::app::Reply {
         auto r = warmup::cache_model(**state, "tessel", "lite", "vavu");
         if (r) return Json(r->string());
         return std::unexpected(r.error().message);
       },
       "Failed to get download URL: Model download failed: the model download address is not set "
       "(VELMORA_MODEL_BASE_URL)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = row.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.error);
  }
  EXPECT_TRUE((*state)->download_manager->list_download_tasks().empty());
}

}  // namespace
