// Model delivery through the real velmora-invoke, with the shipped manifest
// (no size, no digest) and the model host given as a setting: a damaged model
// is neither Ready nor used, a run waiting for the model file's lock ends on
// its cancel, and the program's exit does not wait for a pause between
// download attempts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/json.h"
#include "net_support/raw_tls_server.h"
#include "test_support/files.h"
#include "test_support/invoke_process.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using common::Json;
using net_support::RawTlsServer;
using test_support::InvokeProcess;

class ModelDeliveryInvokeTest : public ::testing::Test {
 protected:
  // velmora-invoke with its store open (so the warm-up starts at once) and
  // no web API: the models come from `model_host` by their plain address.
  std::unique_ptr<InvokeProcess> start(const std::string& model_host) {
    auto p = std::make_unique<InvokeProcess>(
        dir.path(), std::vector<std::string>{"VELMORA_KEYCHAIN=file:" + (dir / "keys/kc").string(),
                                             "VELMORA_HTTP_CA_FILE=" + ca.ca_cert.string(),
                                             "VELMORA_MODEL_KEY=" + std::string(64, '7'),
                                             "VELMORA_MODEL_BASE_URL=" + model_host, "VELMORA_API_BASE_URL"});
    EXPECT_TRUE(p->started());
    p->call("init_shelter", Json::object(), "open");
    auto opened = p->reply_to("open");
    EXPECT_TRUE(opened && opened->contains("ok")) << (opened ? opened->dump() : "no reply") << p->log();
    return p;
  }

  // The first "ovri-ai:warmup" event of Tessel Lite with `status`.
  static std::optional<Json> lite_warmup(InvokeProcess& p, const std::string& status) {
    return p.wait_for([&](const Json& l) {
      return l.value("event", "") == "ovri-ai:warmup" && l["payload"]["task"] == "model-tessel-lite" &&
             l["payload"]["status"] == status;
    });
  }

  static bool served(const RawTlsServer& host, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (host.requests().size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return host.requests().size() >= n;
  }

  Json separation(const std::string& run_id) const {
    return {{"request",
             {{"filePath", (dir / "song.wav").string()},
              {"artist", "Artist"},
              {"songName", "Song"},
              {"tier", "lite"},
              {"runId", run_id}}}};
  }

  fs::path cached_lite() const { return dir / "data/ovri/ai/models/tessel-lite-v1/tessel-lite-v1.quib"; }

  test_support::TempDir dir;
  net_support::TestCa ca = net_support::make_test_ca(dir / "ca");
};

// A 200 with "Content-Length: 0": the warm-up fails with the reason and
// caches nothing (the next start asks again), and a run refuses to use it.
TEST_F(ModelDeliveryInvokeTest, AnEmptyModelIsNeitherReadyNorUsed) {
  RawTlsServer host(ca, [](const net_support::Recorded&) { return RawTlsServer::reply(200, "OK", {}, ""); });
  test_support::write_file(dir / "song.wav", std::string("any bytes: the run ends at its model"));
  const std::string why =
      "Model download failed: the downloaded tessel-lite-v1.quib is damaged and was removed (Invalid .quib file: "
      "File too small for header); try again later";
  for (int start_count = 1; start_count <= 2; ++start_count) {
    SCOPED_TRACE(start_count);
    auto p = start(host.base_url());
    p->call("ovri_ai_warmup", Json::object(), "warm");
    auto failed = lite_warmup(*p, "failed");
    ASSERT_TRUE(failed) << p->log();
    EXPECT_EQ((*failed)["payload"]["message"], "Cache failed: " + why);
    EXPECT_FALSE(fs::exists(cached_lite()));

    p->call("tessel_separate", separation("run-" + std::to_string(start_count)), "sep");
    auto reply = p->reply_to("sep");
    ASSERT_TRUE(reply) << p->log();
    EXPECT_EQ(reply->value("err", ""), "Model loading failed: " + why);
    EXPECT_EQ(p->finish(), 0);
    EXPECT_FALSE(fs::exists(cached_lite()));
    EXPECT_EQ(host.requests().size(), 4u * static_cast<std::size_t>(start_count));  // each road fetched twice
  }
}

// The warm-up downloads the model slowly (1100 bytes a second) and holds its
// file's lock; a run that needs the same model waits for that lock, and its
// cancel ends the wait at once (before, it came when the download ended).
// Closing the input then ends the program without waiting for the download.
TEST_F(ModelDeliveryInvokeTest, ACancelEndsARunWaitingForTheModelFilesLock) {
  RawTlsServer host(ca, [](const net_support::Recorded&, RawTlsServer::Writer& out) {
    if (!out.write(RawTlsServer::head(200, "OK", {"Content-Length: 200000", "Connection: close"}))) return;
    while (out.write(std::string(110, 'm'))) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  test_support::write_file(dir / "song.wav", std::string("any bytes: the run ends at its model"));
  auto p = start(host.base_url());
  p->call("ovri_ai_warmup", Json::object(), "warm");
  ASSERT_TRUE(served(host, 1));

  p->call("tessel_separate", separation("waiting"), "sep");
  // The run has made its folders: next it waits for the model's lock.
  const fs::path stems = dir / "home/Documents/Velmora/Stems/Artist/Song";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(stems) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(fs::exists(stems)) << p->log();

  const auto cancelled = std::chrono::steady_clock::now();
  p->call("local_tessel_cancel", {{"runId", "waiting"}}, "cancel");
  auto reply = p->reply_to("sep", std::chrono::seconds(150));
  const auto took = std::chrono::steady_clock::now() - cancelled;
  ASSERT_TRUE(reply) << p->log();
  EXPECT_EQ(reply->value("err", ""), "__TESSEL_CANCELLED__");
  // The download would have held the lock for three minutes more.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(host.requests().size(), 1u);  // the run never sent its own

  const auto closing = std::chrono::steady_clock::now();
  EXPECT_EQ(p->finish(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(5));
}

// A model host that answers 503: the warm-up's download is retried after
// pauses of 1, 2 and 4 seconds; closing the input in the last pause ends the
// program without waiting for the pause.
TEST_F(ModelDeliveryInvokeTest, TheExitDoesNotWaitForAPauseBetweenAttempts) {
  RawTlsServer host(
      ca, [](const net_support::Recorded&) { return RawTlsServer::reply(503, "Service Unavailable", {}, "busy"); });
  auto p = start(host.base_url());
  p->call("ovri_ai_warmup", Json::object(), "warm");
  ASSERT_TRUE(served(host, 3));  // the third failed: a pause of four seconds begins
  const auto closing = std::chrono::steady_clock::now();
  EXPECT_EQ(p->finish(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(2));
  EXPECT_EQ(host.requests().size(), 3u);
}

}  // namespace
