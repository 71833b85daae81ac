// load_model end to end: a model container fetched from a fake download host
// over TLS, checked against Debian's b3sum digest, opened with the key.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "net_support/fake_api.h"
#include "ovri/models/model_download.h"
#include "quib_vespat/quib_writer.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using namespace ovri::models;
namespace q = ovri::quib_vespat;

// Three loads share one registry and one cache folder: the first downloads, the second must not
// touch the network, and the third uses a wrong key on the cached file.
TEST(LoadModel, DownloadsOnceThenLoadsFromTheCache) {
  test_support::TempDir dir;
  auto ca = net_support::make_test_ca(dir / "ca");
  net_support::FakeApi host(ca);

  q::testing::QuibRecipe container_def;
  container_def.name = "lite";
  for (size_t i = 0; i < container_def.key.size(); ++i) container_def.key[i] = static_cast<std::uint8_t>(i * 3 + 1);
  container_def.nonce[0] = 9;
  container_def.plain.resize(3000);
  // The pattern repeats every 251 bytes, out of step with power-of-two block sizes: byte 256 holds
  // 5, not 0. Blocks that are swapped or shifted would therefore show.
  for (size_t i = 0; i < container_def.plain.size(); ++i) container_def.plain[i] = static_cast<std::uint8_t>(i % 251);
  const auto bytes = q::testing::build_quib(container_def);
  const std::string body(bytes.begin(), bytes.end());
  { std::ofstream(dir / "model.quib", std::ios::binary) << body; }
  auto b3 = test_support::run({"b3sum", "--no-names", (dir / "model.quib").string()});
  ASSERT_EQ(b3.exit_code, 0) << b3.err;
  host.on("GET", "/tessel-lite/model.quib", [&](const net_support::Recorded&) {
    return net_support::Answer{.body = body, .content_type = "application/octet-stream"};
  });

  ModelManifest manifest{.schema_version = 1, .base_url = host.base_url()};
  ModelEntry entry;
  entry.id = "tessel-lite";
  entry.name = "Tessel Lite";
  entry.tool = "tessel";
  entry.tier = "lite";
  entry.file_name = "model.quib";
  entry.engines = {"vavu"};
  entry.size_bytes = body.size();
  entry.hash = b3.out.substr(0, 64);
  manifest.models = {entry};
  // The host's certificate comes from the test's own authority, so the client has to be given it
  // for the TLS connection to succeed.
  common::http::Client http(common::http::ClientOptions{.ca_file = ca.ca_cert.string()});
  q::KeyProvider keys;
  std::string hex;
  // Two digits per byte, zero padded: 1 becomes "01". Without the padding the key text would be
  // too short.
  for (auto b : container_def.key) hex += fmt::format("{:02x}", b);
  ASSERT_TRUE(keys.load(q::KeySettings{.key_hex = hex}));
  // The registry points at the manifest, client and keys, so they must outlive its use. This also
  // lets the key be swapped below.
  RegistryRef registry{.models_dir = dir / "models", .manifest = &manifest, .http = &http, .keys = &keys};

  std::vector<int> stages;
  auto observer = [&](const ModelLoadStage& s) {
    // Repeats of a stage in a row are folded into one, so 3, 3, 3, 4 is kept as 3, 4 and the
    // number of reports does not matter.
    if (stages.empty() || stages.back() != static_cast<int>(s.kind)) stages.push_back(static_cast<int>(s.kind));
  };
  auto first = load_model(registry, entry, observer);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(std::equal(first->payload.payload.bytes().begin(), first->payload.payload.bytes().end(),
                         container_def.plain.begin(), container_def.plain.end()));
  // These are the numeric values of ModelLoadStage::Kind, so reordering that enum breaks the test.
  // Stages 3 and 4 occur on the download path, and 2 replaces them when the cache serves the file.
  EXPECT_EQ(stages, (std::vector<int>{0, 3, 4, 5, 6}));
  EXPECT_EQ(host.requests().size(), 1u);

  stages.clear();
  auto second = load_model(registry, entry, observer);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(stages, (std::vector<int>{0, 2, 5, 6}));
  EXPECT_EQ(host.requests().size(), 1u);

  // A wrong key: the checked file stays in the cache, the error is the container's.
  q::KeyProvider wrong;
  ASSERT_TRUE(wrong.load(q::KeySettings{.key_hex = std::string(64, 'f')}));
  // The digest covers the sealed bytes, not their contents, so the cached file still matches and
  // the failure comes at decryption.
  registry.keys = &wrong;
  auto bad = load_model(registry, entry);
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can match only at the start, making this a prefix test.
  EXPECT_EQ(bad.error().message.rfind("Failed to prepare weights: ", 0), 0u) << bad.error().message;
  EXPECT_TRUE(std::filesystem::exists(dir / "models" / "tessel-lite" / "model.quib"));
}

}  // namespace
