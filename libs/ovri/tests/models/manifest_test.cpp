/*
 * Covers reading the model manifest from YAML, looking up a model by tool, tier and engine, and
 * restoring the manifest that is built into the program. The reading tests start from one valid
 * entry held as key and value lines, edit it with the with and without helpers, and render it to
 * text for read_model_manifest. A row either names fragments of the expected error or inspects the
 * parsed result. The last test compares the embedded text with the YAML in the source tree, so it
 * needs that tree at run time.
 */
#include "ovri/models/manifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "ovri/models/embedded_manifest.h"
#include "ovri/models/registry.h"
#include "test_support/temp_dir.h"

namespace ovri::models {
namespace {

// One manifest entry as ordered (key, value) lines; rows edit it.
using Lines = std::vector<std::pair<std::string, std::string>>;

// Values are raw YAML, not parsed text: the quotes around 1.0 are part of the value, and the
// brackets make a list. The numbers and names here are repeated in the "every field" row, so
// change both together.
Lines entry_lines() {
  return {{"id", "tessel-lite-v1"},
          {"name", "tessel-lite"},
          {"display_name", "Tessel Lite"},
          {"version", "\"1.0\""},
          {"copyright", "Tarnic"},
          {"tool", "tessel"},
          {"tier", "lite"},
          {"description", "two stems"},
          {"sample_rate", "44100"},
          {"stems", "[vocals, instrumental]"},
          {"min_memory_gb", "4"},
          {"file_name", "lite.quib"},
          {"engines", "[vavu, uru]"},
          {"size_bytes", "1234"},
          {"hash", "abcd"},
          {"hash_algo", "sha256"}};
}

std::string entry_text(const Lines& lines) {
  std::string out;
  bool first = true;
  for (const auto& [k, v] : lines) {
    // The first key carries the list dash and the rest are indented by four to line up with it: id
    // gives "  - id: tessel-lite-v1", name gives "    name: tessel-lite". An empty value leaves
    // just "key:", which YAML reads as null.
    out += (first ? "  - " : "    ") + k + ":" + (v.empty() ? "" : " " + v) + "\n";
    first = false;
  }
  return out;
}

// The head must end with a newline, or "models:" would be glued to its last line. Rows replace it
// to test the top-level keys.
std::string manifest_text(const Lines& entry,
                          const std::string& head = "schema_version: 1\nbase_url: https://models.example\n") {
  return head + "models:\n" + entry_text(entry);
}

// Works on its own copy, so the shared base entry stays whole for the other rows. Should the first
// key be removed, the next one takes over the dash in entry_text.
Lines without(Lines lines, std::initializer_list<std::string> keys) {
  std::erase_if(lines, [&](const auto& kv) { return std::find(keys.begin(), keys.end(), kv.first) != keys.end(); });
  return lines;
}

// Changes the value of a key already present; an unknown key leaves the lines as they were. A
// value may hold line breaks, which is how the unknown-keys row slips an extra block in after
// tier, indented by four to stay inside the same entry.
Lines with(Lines lines, const std::string& key, const std::string& value) {
  for (auto& kv : lines)
    if (kv.first == key) kv.second = value;
  return lines;
}

TEST(ReadModelManifest, ReadingRules) {
  struct Row {
    std::string name;
    std::string text;
    std::vector<std::string> error_parts;  // empty: reads
    std::function<void(const ModelManifest&)> check;
  };
  const Lines e = entry_lines();
  // Limits are tested on both sides: 18446744073709551615 is 2^64 - 1 and fits a u64, while one
  // more is refused, as is 4294967296 (2^32) for a u32. Missing keys are reported in a fixed
  // order, not the order of removal: without tool and name, the error is about name. A null is
  // accepted for a list but refused for a text.
  const std::vector<Row> rows = {
      {"every field",
       manifest_text(e),
       {},
       [](const ModelManifest& m) {
         EXPECT_EQ(m.schema_version, 1u);
         EXPECT_EQ(m.base_url, "https://models.example");
         ASSERT_EQ(m.models.size(), 1u);
         const auto& x = m.models[0];
         EXPECT_EQ(x.id, "tessel-lite-v1");
         EXPECT_EQ(x.display_name, "Tessel Lite");
         EXPECT_EQ(x.version, "1.0");
         EXPECT_EQ(x.sample_rate, 44100u);
         EXPECT_EQ(x.stems, (std::vector<std::string>{"vocals", "instrumental"}));
         EXPECT_EQ(x.min_memory_gb, 4u);
         EXPECT_EQ(x.engines, (std::vector<std::string>{"vavu", "uru"}));
         EXPECT_EQ(x.size_bytes, 1234u);
         EXPECT_EQ(x.hash, "abcd");
         EXPECT_EQ(x.hash_algo, "sha256");
       }},
      {"hash_algo defaults to blake3",
       manifest_text(without(e, {"hash_algo"})),
       {},
       [](const ModelManifest& m) { EXPECT_EQ(m.models[0].hash_algo, "blake3"); }},
      {"unknown keys are skipped with their values",
       manifest_text(with(e, "tier", "lite\n    extra:\n      nested: [1, 2]\n      more: {a: b}"),
                     "schema_version: 1\nfuture:\n  - x: 1\nbase_url: b\n"),
       {},
       [](const ModelManifest& m) { EXPECT_EQ(m.models[0].tier, "lite"); }},
      {"a list written without a value is empty",
       manifest_text(with(with(e, "stems", ""), "engines", "")),
       {},
       [](const ModelManifest& m) {
         EXPECT_TRUE(m.models[0].stems.empty());
         EXPECT_TRUE(m.models[0].engines.empty());
       }},
      {"texts take any scalar",
       manifest_text(with(with(e, "version", "1.0"), "copyright", "2024")),
       {},
       [](const ModelManifest& m) {
         // The text keeps the spelling in the YAML. Going through a float could have turned 1.0
         // into 1.
         EXPECT_EQ(m.models[0].version, "1.0");
         EXPECT_EQ(m.models[0].copyright, "2024");
       }},
      {"integer prefixes",
       manifest_text(with(with(with(e, "sample_rate", "0x10"), "min_memory_gb", "0o17"), "size_bytes", "0b101")),
       {},
       [](const ModelManifest& m) {
         // 0x10 is 16, 0o17 is 8 + 7 = 15, and 0b101 is 4 + 1 = 5.
         EXPECT_EQ(m.models[0].sample_rate, 16u);
         EXPECT_EQ(m.models[0].min_memory_gb, 15u);
         EXPECT_EQ(m.models[0].size_bytes, 5u);
       }},
      {"largest u64",
       manifest_text(with(e, "size_bytes", "18446744073709551615")),
       {},
       [](const ModelManifest& m) { EXPECT_EQ(m.models[0].size_bytes, UINT64_MAX); }},
      {"models without a value",
       "schema_version: 1\nbase_url: b\nmodels:\n",
       {},
       [](const ModelManifest& m) { EXPECT_TRUE(m.models.empty()); }},
      {"repeated base_url",
       "schema_version: 1\nbase_url: a\nbase_url: b\nmodels: []\n",
       {"duplicate field `base_url`"}},
      {"repeated entry key", manifest_text(e) + "    tier: core\n", {"duplicate field `tier`"}},
      {"missing schema_version", "base_url: a\nmodels: []\n", {"missing field `schema_version`"}},
      {"empty text", "", {"missing field `schema_version`"}},
      {"first missing entry key is named", manifest_text(without(e, {"tool", "name"})), {"missing field `name`"}},
      {"missing hash", manifest_text(without(e, {"hash"})), {"missing field `hash`"}},
      {"empty models element", "schema_version: 1\nbase_url: b\nmodels:\n  -\n", {"missing field `id`"}},
      {"u32 overflow", manifest_text(with(e, "sample_rate", "4294967296")), {"sample_rate", "4294967296", "u32"}},
      {"u64 overflow", manifest_text(with(e, "size_bytes", "18446744073709551616")), {"size_bytes", "u64"}},
      {"negative", manifest_text(with(e, "min_memory_gb", "-1")), {"min_memory_gb", "-1"}},
      {"float for an integer", manifest_text(with(e, "sample_rate", "44100.0")), {"sample_rate", "44100.0"}},
      {"quoted integer", manifest_text(with(e, "sample_rate", "\"44100\"")), {"sample_rate", "u32"}},
      {"schema_version as text", "schema_version: one\nbase_url: b\nmodels: []\n", {"schema_version", "one"}},
      {"document is a list", "- 1\n- 2\n", {"invalid type: sequence, expected struct ModelManifest"}},
      {"element is a scalar", "schema_version: 1\nbase_url: b\nmodels:\n  - hello\n", {"expected struct ModelEntry"}},
      {"list key given a scalar", manifest_text(with(e, "stems", "vocals")), {"stems", "a sequence"}},
      {"text key given a map", manifest_text(with(e, "id", "{a: b}")), {"id", "a string"}},
      {"text key given null", manifest_text(with(e, "tool", "")), {"tool", "a string"}},
      {"not YAML", "a: [1, 2\n", {""}},
  };
  for (const auto& r : rows) {
    // The YAML goes into the trace as well, since a failing row is hard to follow without the text
    // its helpers produced.
    SCOPED_TRACE(r.name + "\n" + r.text);
    auto m = read_model_manifest(r.text);
    if (r.error_parts.empty()) {
      ASSERT_TRUE(m.has_value()) << m.error().message;
      // Calling an empty std::function would throw, so a row may leave the check out.
      if (r.check) r.check(*m);
      continue;
    }
    ASSERT_FALSE(m.has_value());
    // Broken syntax, wrong types, and missing or repeated fields share this one kind. Callers that
    // need to tell them apart have just the message.
    EXPECT_EQ(m.error().kind, "yaml");
    for (const auto& part : r.error_parts)
      EXPECT_NE(m.error().message.find(part), std::string::npos) << m.error().message;
  }
}

ModelEntry entry(std::string id, std::string tool, std::string tier, std::vector<std::string> engines) {
  ModelEntry e;
  e.id = std::move(id);
  // Read from e.id, because the id parameter was moved from on the line above.
  e.name = e.id + "-name";
  e.tool = std::move(tool);
  e.tier = std::move(tier);
  e.engines = std::move(engines);
  e.stems = {"vocals"};
  e.file_name = e.id + ".quib";
  return e;
}

TEST(FindModel, ByToolTierAndEngine) {
  ModelManifest m;
  // The order matters here. The first entry fits tessel/lite but lists no engines, so it has to be
  // passed over; "first" and "second" both offer vavu, and the earlier one must win.
  m.models = {entry("empty-engines", "tessel", "lite", {}), entry("first", "tessel", "lite", {"uru", "vavu"}),
              entry("second", "tessel", "lite", {"vavu"}), entry("core", "tessel", "core", {"vavu"}),
              entry("capital", "tessel", "Lite", {"onnx"})};
  struct Row {
    std::string tool, tier, engine;
    std::string id;  // empty: no model
  };
  // Matching is exact in case: "Lite" finds the entry spelled that way, "LITE" finds nothing. An
  // empty engine is no wildcard either.
  const std::vector<Row> rows = {
      {"tessel", "lite", "vavu", "first"},   {"tessel", "lite", "uru", "first"}, {"tessel", "core", "vavu", "core"},
      {"tessel", "Lite", "onnx", "capital"}, {"tessel", "lite", "onnx", ""},     {"tessel", "LITE", "vavu", ""},
      {"Tessel", "lite", "vavu", ""},        {"tessel", "lite", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.tool + "/" + r.tier + "/" + r.engine);
    auto found = find_model(m, r.tool, r.tier, r.engine);
    if (r.id.empty()) {
      ASSERT_FALSE(found.has_value());
      // The message repeats the request as it was given, including an empty engine, which leaves a
      // trailing slash.
      EXPECT_EQ(found.error().message, "No model for " + r.tool + "/" + r.tier + "/" + r.engine);
      EXPECT_EQ(found.error().kind, "no_model");
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->id, r.id);
    }
  }
  // Lookups hand out copies.
  auto copy = find_model(m, "tessel", "core", "vavu");
  // The copy now has two stems, while the entry at index 3, "core", must still have its one.
  copy->stems.push_back("drums");
  EXPECT_EQ(m.models[3].stems.size(), 1u);
  // A model's path is the models folder, then its id, then its file name.
  EXPECT_EQ(model_file_path("/models", m.models[1]), std::filesystem::path("/models/first/first.quib"));
}

TEST(EmbeddedManifest, RestoresTheShippedManifest) {
  auto m = load_embedded_manifest();
  ASSERT_TRUE(m.has_value()) << m.error().message;
  // The stored form is the source file, scrambled.
  std::ifstream in(test_support::source_dir() / "libs/ovri/src/models/models.manifest.yaml", std::ios::binary);
  std::stringstream source;
  source << in.rdbuf();
  auto text = embedded_manifest_text();
  ASSERT_TRUE(text.has_value());
  // The comparison is byte for byte, so even a changed YAML comment or line ending fails until the
  // embedded form is made again. The file is opened in binary mode for the same reason.
  EXPECT_EQ(*text, source.str());
  EXPECT_EQ(scramble_manifest(source.str()).find("schema_version"), std::string::npos);
  EXPECT_EQ(*m, *read_model_manifest(source.str()));
  // The shipped manifest must keep a vavu model for both the lite and core tiers; dropping either
  // fails here.
  EXPECT_TRUE(find_model(*m, "tessel", "lite", "vavu").has_value());
  EXPECT_TRUE(find_model(*m, "tessel", "core", "vavu").has_value());

  // Round trip, and the start-up texts for a damaged store.
  const std::string text2 = "schema_version: 2\nbase_url: x\nmodels: []\n";
  EXPECT_EQ(*unscramble_manifest(scramble_manifest(text2)), text2);
  // Damaged stored text must come back as an error, not as garbled YAML for the reader to trip
  // over.
  EXPECT_FALSE(unscramble_manifest("abc").has_value());
  EXPECT_FALSE(unscramble_manifest("zz").has_value());
}

}  // namespace
}  // namespace ovri::models
