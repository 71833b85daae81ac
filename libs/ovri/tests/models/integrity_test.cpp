/*
 * Checks downloaded model files against their manifest entries, finds a usable cached model for a
 * tier, and turns a sealed container into decrypted weights. Expected digests come from the b3sum
 * and sha256sum programs, so the hashing under test is compared with an independent result.
 * entry_with builds the manifest entries, and files are written to a temporary folder per test.
 * The container tests seal random bytes with build_quib and then read them back through the
 * production code.
 */
#include "ovri/models/integrity.h"

#include <gtest/gtest.h>

#include "ovri/models/registry.h"
#include "quib_vespat/quib_writer.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace ovri::models {
namespace {

namespace qv = ovri::quib_vespat;
using Bytes = std::vector<std::uint8_t>;

using test_support::random_bytes;
using test_support::write_file;

// The first word of a tool's digest line for the file.
std::string tool_digest(const std::string& tool, const std::filesystem::path& path) {
  // A failing tool is recorded here but does not stop the caller, which goes on with whatever was
  // printed. If there is no space in the output, find gives npos and the whole text is returned,
  // so SizeAndDigest asserts the lengths itself.
  auto r = test_support::run({tool, path.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, r.out.find(' '));
}

// Callers pass size 0 where the entry should state no size. The size is then not compared, and the
// digest decides alone.
ModelEntry entry_with(std::uint64_t size, std::string hash, std::string algo) {
  ModelEntry e;
  e.id = "m";
  e.name = "model";
  e.file_name = "m.quib";
  e.size_bytes = size;
  e.hash = std::move(hash);
  e.hash_algo = std::move(algo);
  return e;
}

auto upper(std::string s) {
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(VerifyModelFile, SizeAndDigest) {
  test_support::TempDir dir;
  const auto file = dir / "model.bin";
  const auto empty = dir / "empty.bin";
  const Bytes data = random_bytes(100'000, 11);
  write_file(file, data);
  write_file(empty, "");
  const std::string b3 = tool_digest("b3sum", file);
  const std::string sha = tool_digest("sha256sum", file);
  const std::string b3_empty = tool_digest("b3sum", empty);
  // Both algorithms give 64 hex digits, so a digest's length cannot tell which one made it. The
  // rows below therefore depend on hash_algo alone to select the algorithm.
  ASSERT_EQ(b3.size(), 64u);
  ASSERT_EQ(sha.size(), 64u);

  struct Row {
    std::string name;
    std::filesystem::path path;
    ModelEntry entry;
    std::optional<bool> pass;  // none: error expected
    std::string error;
  };
  // Only the exact text "blake3" selects BLAKE3; other texts fall back to SHA-256. That is why
  // "BLAKE3" fails with the b3sum digest and passes with the sha256sum one. The size mismatch row
  // states 100,001 bytes for a file of 100,000 and fails although its digest is right.
  const std::vector<Row> rows = {
      {"blake3 with size", file, entry_with(data.size(), b3, "blake3"), true},
      {"blake3 without size", file, entry_with(0, b3, "blake3"), true},
      {"sha-256 for sha256", file, entry_with(data.size(), sha, "sha256"), true},
      {"sha-256 for any other text", file, entry_with(0, sha, "whatever"), true},
      {"BLAKE3 in capitals selects sha-256", file, entry_with(0, b3, "BLAKE3"), false},
      {"BLAKE3 in capitals, sha-256 digest", file, entry_with(0, sha, "BLAKE3"), true},
      {"upper-case digest never matches", file, entry_with(0, upper(b3), "blake3"), false},
      {"wrong digest", file, entry_with(0, sha, "blake3"), false},
      {"size mismatch", file, entry_with(data.size() + 1, b3, "blake3"), false},
      {"empty hash passes even for a missing file", dir / "absent", entry_with(5, "", "blake3"), true},
      {"empty file, digest of empty input", empty, entry_with(0, b3_empty, "blake3"), true},
      {"missing file with size", dir / "absent", entry_with(5, b3, "blake3"), std::nullopt,
       "IO error: No such file or directory"},
      {"missing file without size", dir / "absent", entry_with(0, b3, "blake3"), std::nullopt,
       "IO error: No such file or directory"},
      {"a folder", dir.path(), entry_with(0, b3, "blake3"), std::nullopt, "IO error: Is a directory"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto result = verify_model_file(r.path, r.entry);
    // This asks whether an answer is expected at all, not whether it is true. A row holding false
    // goes to the else branch: a mismatch is a normal result, while a file that cannot be read is
    // an error of kind "io".
    if (!r.pass) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, r.error);
      EXPECT_EQ(result.error().kind, "io");
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, *r.pass);
    }
  }
}

// The lookup settles on the first entry that fits the tier and engine, then looks at that entry's
// file alone. A miss there ends the search, even when a later entry would have succeeded.
TEST(FindCachedModel, FirstMatchingEntryOnly) {
  test_support::TempDir dir;
  qv::testing::QuibRecipe recipe;
  recipe.plain = random_bytes(5000, 12);
  const Bytes data = qv::testing::build_quib(recipe);
  auto make = [&](std::string id, std::string tier, std::vector<std::string> engines) {
    ModelEntry e = entry_with(data.size(), "", "blake3");
    // The id is copied, not moved, because the file name on the next line is still built from it.
    e.id = id;
    e.file_name = id + ".quib";
    e.tool = "tessel";
    e.tier = std::move(tier);
    e.engines = std::move(engines);
    return e;
  };
  ModelManifest m;
  m.models = {make("lite-onnx", "lite", {"onnx"}), make("lite-a", "lite", {"vavu"}), make("lite-b", "lite", {"vavu"}),
              make("core-a", "core", {"uru", "vavu"})};
  // lite-a is missing, lite-b is present: none, later entries are not tried.
  write_file(model_file_path(dir.path(), m.models[2]), data);
  // The onnx model lies on disk too and comes first in the manifest. The empty result below shows
  // that its engine rules it out.
  write_file(model_file_path(dir.path(), m.models[0]), data);
  auto lite = find_cached_model(m, dir.path(), "lite", nullptr);
  EXPECT_FALSE(lite.model.has_value());
  EXPECT_FALSE(lite.removed);

  // core-a present and intact.
  const auto core_path = model_file_path(dir.path(), m.models[3]);
  write_file(core_path, data);
  // The tool reads the file on disk, so the digest can be taken only after the write above.
  m.models[3].hash = tool_digest("b3sum", core_path);
  auto found = find_cached_model(m, dir.path(), "core", nullptr);
  ASSERT_TRUE(found.model.has_value());
  EXPECT_EQ(found.model->path, dir / "core-a" / "core-a.quib");
  EXPECT_EQ(found.model->entry.id, "core-a");
  EXPECT_FALSE(found.removed);

  // The tier match is exact; a damaged file is not used, and is gone.
  m.models[3].hash.clear();
  EXPECT_FALSE(find_cached_model(m, dir.path(), "Core", nullptr).model.has_value());
  // A digest of the right length that does not match the file. The lookup then deletes the file
  // and reports this through removed, unlike lite-a above, where nothing was there to delete.
  m.models[3].hash = std::string(64, '0');
  auto damaged = find_cached_model(m, dir.path(), "core", nullptr);
  EXPECT_FALSE(damaged.model.has_value());
  EXPECT_TRUE(damaged.removed);
  EXPECT_FALSE(std::filesystem::exists(core_path));
}

TEST(PrepareWeights, DecryptsAndReportsStages) {
  test_support::TempDir dir;
  // Each pair "aa" is the byte 0xAA, so this text names the same key that fills the container
  // recipe below.
  const std::string key_hex(64, 'a');
  qv::KeyProvider keys;
  ASSERT_TRUE(keys.load({.key_hex = key_hex}).has_value());
  qv::testing::QuibRecipe container_def;
  container_def.key.fill(0xAA);
  container_def.plain = random_bytes(1'500'000, 13);
  container_def.name = "model=Quib Tessel Lite (by T)";
  container_def.model_type = 0;
  const auto path = dir / "lite.quib";
  write_file(path, qv::testing::build_quib(container_def));
  const ModelEntry e = entry_with(0, "", "blake3");

  std::vector<ModelLoadStage::Kind> stages;
  auto observer = [&](const ModelLoadStage& s) { stages.push_back(s.kind); };
  auto weights = prepare_weights(keys, path, e, observer);
  ASSERT_TRUE(weights.has_value()) << weights.error().message;
  EXPECT_EQ(stages, (std::vector{ModelLoadStage::Kind::PreparingWeights, ModelLoadStage::Kind::WeightsReady}));
  // The size must be asserted first: the std::equal below has no end for its second range and
  // would read past a shorter payload.
  ASSERT_EQ(weights->payload.payload.size(), container_def.plain.size());
  EXPECT_TRUE(std::equal(container_def.plain.begin(), container_def.plain.end(), weights->payload.payload.data()));
  EXPECT_EQ(weights->payload.model_type, qv::QuibModelType::MelBandRoformer);
  // The label loses both the leading "model=Quib " and the trailing " (by T)".
  EXPECT_EQ(qv::parse_model_label(weights->payload.name), "Tessel Lite");
  EXPECT_EQ(weights->entry, e);

  stages.clear();
  auto missing = prepare_weights(keys, dir / "absent.quib", e, observer);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Failed to prepare weights: IO error: No such file or directory");
  EXPECT_EQ(missing.error().kind, "prepare_weights");
  // The first stage is announced before the file is found to be missing, so an observer can see a
  // start with no matching WeightsReady.
  EXPECT_EQ(stages, (std::vector{ModelLoadStage::Kind::PreparingWeights}));

  qv::KeyProvider wrong;
  ASSERT_TRUE(wrong.load({.key_hex = std::string(64, 'b')}).has_value());
  // The observer can be left out. With the wrong key the very first chunk fails to authenticate,
  // which is why the message names chunk 0.
  auto bad = prepare_weights(wrong, path, e);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "Failed to prepare weights: Decryption failed: Chunk 0 failed: authentication failed");
}

}  // namespace
}  // namespace ovri::models
