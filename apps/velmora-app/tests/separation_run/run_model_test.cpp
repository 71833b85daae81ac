// The model of a run: found in the manifest, checked in the cache, downloaded
// through a signed address (a fake registry service) from Debian's nginx, and
// handed over decrypted (load road) or as the cached file (path road).
#include "tools/separation_run/run_model.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "common/json.h"
#include "net_support/fake_api.h"
#include "net_support/nginx_server.h"
#include "test_models.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

namespace run = velmora::app::tools::separation_run;
namespace models = ovri::models;
namespace fs = std::filesystem;
using separation_run_test::read_text;

// Hashes with the b3sum program, independently of the code under test. The cut at 64 keeps the hex
// digits of the 256-bit hash and drops the line end.
std::string b3sum(const fs::path& p) {
  auto r = test_support::run({"b3sum", "--no-names", p.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, 64);
}

// Sets up the whole way of a model: containers in the folder that nginx serves, a fake service
// that answers with their address, and a manifest with their hashes. The tests call
// run::resolve_run_model with the registry and then look at three things: the result, the files
// under models, and the number of downloads in nginx's access log.
class RunModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net_support::NginxServer::available()) GTEST_SKIP() << "nginx not installed";
    const fs::path www = dir / "www";
    plain_a.assign(1500000, 0);  // two container records
    // The pattern repeats only every 256 bytes (7, 38, 69 and so on), so lost or shifted bytes
    // show up in the comparison with the decrypted payload.
    for (std::size_t i = 0; i < plain_a.size(); ++i) plain_a[i] = static_cast<std::uint8_t>(i * 31 + 7);
    plain_b.assign(1000, 0x5b);
    test_support::write_file(www / "lite.quib", separation_run_test::quib_of(plain_a, "model=Quib Lite A"));
    test_support::write_file(www / "lite-b.quib", separation_run_test::quib_of(plain_b));
    test_support::write_file(www / "bad.quib", separation_run_test::quib_of(plain_b));
    test_support::write_file(www / "core.quib", separation_run_test::quib_of(plain_b, "model=Quib Core P"));
    nginx = std::make_unique<net_support::NginxServer>(ca, dir / "nginx", www);
    ASSERT_TRUE(nginx->running());
    // The handler reads nginx when a request arrives, so the server has to exist before the first
    // resolve. It puts the requested model name straight into the address, which is why the
    // entries below use their file name as name.
    api.on("POST", "/quib/models/download-token", [this](const net_support::Recorded& r) {
      const auto name = common::Json::parse(r.body)["model_name"].get<std::string>();
      return net_support::Answer{.body = common::Json{{"url", nginx->base_url() + "/" + name}}.dump()};
    });

    auto entry = [](std::string id, std::string file, std::string tier, std::string engine, std::string hash,
                    std::uint64_t size) {
      models::ModelEntry e;
      e.id = std::move(id);
      e.name = file;  // the fake registry serves the file of this name
      e.tool = "tessel";
      e.tier = std::move(tier);
      e.file_name = std::move(file);
      e.engines = {std::move(engine)};
      e.hash = std::move(hash);
      e.size_bytes = size;
      return e;
    };
    // No server of this fixture listens here; the downloads have to use the address from the token
    // answer.
    manifest.base_url = "https://127.0.0.1:1/unused";
    // The order matters. lite-a and lite-b share tier and engine, and the first must be chosen;
    // the tests also reach lite-a as models[0] and core-p as models[3]. Only lite-a states a size;
    // core-p is accepted with 0 although its file is not empty. lite-bad carries a hash that its
    // file does not have.
    manifest.models = {
        entry("lite-a", "lite.quib", "lite", "vavu", b3sum(www / "lite.quib"), fs::file_size(www / "lite.quib")),
        entry("lite-b", "lite-b.quib", "lite", "vavu", b3sum(www / "lite-b.quib"), 0),
        entry("lite-bad", "bad.quib", "lite", "uru", std::string(64, '0'), 0),
        entry("core-p", "core.quib", "core", "proteus", b3sum(www / "core.quib"), 0),
    };
    ASSERT_TRUE(keys.load({.key_hex = separation_run_test::test_key_hex()}));
    token->set(std::string("acc-1"));
    // Holds pointers to the fixture's members, not copies, so a test can change the manifest
    // afterwards and the next resolve sees it.
    registry = {.models_dir = dir / "models",
                .zelk_base_url = api.base_url(),
                .manifest = &manifest,
                .http = &http,
                .keys = &keys,
                .access_token = token};
  }

  // Counts the successful GETs of one file since the server started. The leading slash and the
  // status are part of the search text, so "lite.quib" does not match "lite-b.quib", and answers
  // other than 200 are left out.
  int downloads(const std::string& file) const {
    const std::string log = nginx->access_log();
    int n = 0;
    for (std::size_t at = log.find("GET /" + file + " 200"); at != std::string::npos;
         at = log.find("GET /" + file + " 200", at + 1)) {
      ++n;
    }
    return n;
  }

  test_support::TempDir dir;
  // Members are initialised in this order: the CA needs dir, and both the API and the HTTP client
  // need the CA.
  net_support::TestCa ca = net_support::make_test_ca(dir / "ca");
  net_support::FakeApi api{ca};
  std::unique_ptr<net_support::NginxServer> nginx;
  common::http::Client http{common::http::ClientOptions{.ca_file = ca.ca_cert.string()}};
  models::ModelManifest manifest;
  ovri::quib_vespat::KeyProvider keys;
  std::shared_ptr<models::AccessTokenCell> token = std::make_shared<models::AccessTokenCell>();
  models::RegistryRef registry;
  std::vector<std::uint8_t> plain_a, plain_b;
};

// The rows build on each other: each starts from the cache the one before it left, and
// lite_downloads is a running total. It goes 1, 1, 2, 3 and then stays, as the last three rows
// never ask for lite.quib. Moving or removing a row changes the numbers after it.
TEST_F(RunModelTest, CacheDownloadAndTheTwoForms) {
  const fs::path cached_a = dir / "models" / "lite-a" / "lite.quib";
  struct Row {
    std::string name;
    std::string tier, backend;
    std::function<void()> before;
    std::string error;       // empty: success
    int lite_downloads = 0;  // GETs of lite.quib so far
  };
  const std::vector<Row> rows = {
      {"missing: downloaded, first of two entries", "lite", "vavu", {}, "", 1},
      {"cache hit: no request", "lite", "vavu", {}, "", 1},
      {"wrong size: downloaded again", "lite", "vavu",
       [&] { test_support::write_file(cached_a, std::string("short")); }, "", 2},
      {"damaged, right size: downloaded again", "lite", "vavu",
       [&] {
         auto bytes = read_text(cached_a);
         // Flips one bit and keeps the length, so a size check alone would accept the file and
         // only the hash can tell.
         bytes[100] ^= 1;
         test_support::write_file(cached_a, bytes);
       },
       "", 3},
      {"mismatch after download",
       "lite",
       "uru",
       {},
       "Model loading failed: Integrity check failed for bad.quib: expected " + std::string(64, '0') +
           ", got mismatch after download",
       3},
      {"no entry for the backend", "lite", "alloy", {}, "Model loading failed: No model for tessel/lite/alloy", 3},
      {"no entry on the path road",
       "lite",
       "proteus",
       {},
       "Model resolution failed: No model for tessel/lite/proteus",
       3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.before) row.before();
    auto model = run::resolve_run_model(registry, row.tier, row.backend);
    EXPECT_EQ(model ? "" : model.error().message, row.error);
    EXPECT_EQ(downloads("lite.quib"), row.lite_downloads);
    if (!model) continue;
    auto* loaded = std::get_if<models::PreparedWeights>(&*model);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->entry.id, "lite-a");
    EXPECT_EQ(loaded->payload.name, "model=Quib Lite A");
    const auto bytes = loaded->payload.payload.bytes();
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), plain_a.begin(), plain_a.end()));
    // After a load the cache still holds the container as served; the decrypted bytes are only in
    // the result.
    EXPECT_EQ(b3sum(cached_a), manifest.models[0].hash);
  }
  // The bad download is not left in the cache, nor a part file.
  EXPECT_FALSE(fs::exists(dir / "models" / "lite-bad" / "bad.quib"));
  EXPECT_FALSE(fs::exists(dir / "models" / "lite-bad" / "bad.quib.part"));
  // The second entry that matches lite/vavu was never touched, not even for the row whose cached
  // file was damaged.
  EXPECT_FALSE(fs::exists(dir / "models" / "lite-b"));

  // The path road hands over the cached file as it is (checked, never decrypted here).
  auto path = run::resolve_run_model(registry, "core", "proteus");
  ASSERT_TRUE(path) << path.error().message;
  auto* cached = std::get_if<models::CachedModel>(&*path);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->path, dir / "models" / "core-p" / "core.quib");
  EXPECT_EQ(cached->entry.id, "core-p");
  EXPECT_EQ(read_text(cached->path), read_text(dir / "www" / "core.quib"));

  // A file that is no container is not handed over either: fetched once more, then refused.
  test_support::write_file(dir / "www" / "core.quib", std::string("not a container"));
  // With the old hash in place the new text would already fail the hash comparison. Clearing it
  // lets the check of the container itself decide, as the expected message shows.
  manifest.models[3].hash.clear();
  test_support::write_file(cached->path, std::string("not a container"));
  auto refused = run::resolve_run_model(registry, "core", "proteus");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Model resolution failed: Model download failed: the downloaded core.quib is damaged and was removed "
            "(Invalid .quib file: File too small for header); try again later");
  // One download from the first resolve above and one from this one: the damaged cached file is
  // fetched again once, and the bad result is not retried.
  EXPECT_EQ(downloads("core.quib"), 2);
  EXPECT_FALSE(fs::exists(dir / "models" / "core-p" / "core.quib"));
}

// Two runs that need the same missing model download it once: the second
// finds the first one's checked file.
TEST_F(RunModelTest, ConcurrentRunsDownloadOnce) {
  // The log count runs on while the cache is emptied, so one download per round gives 1 and then
  // 2. If both runs fetched the file, the first round would already show 2.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(dir / "models");
    // std::launch::async forces real threads; with the default policy both calls could be put off
    // until get() and run one after the other.
    auto first = std::async(std::launch::async, [&] { return run::resolve_run_model(registry, "lite", "vavu"); });
    auto second = std::async(std::launch::async, [&] { return run::resolve_run_model(registry, "lite", "vavu"); });
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(downloads("lite.quib"), round);
    EXPECT_EQ(std::get<models::PreparedWeights>(*a).payload.payload.size(), plain_a.size());
    EXPECT_EQ(std::get<models::PreparedWeights>(*b).payload.payload.size(), plain_a.size());
  }
}

}  // namespace
