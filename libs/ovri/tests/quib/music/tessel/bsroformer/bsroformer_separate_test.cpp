// The whole-song separation: chunk plans, stem names, lengths, the
// environment switches and their warnings.

#include <gtest/gtest.h>

#include <cmath>

#include "bsroformer_fixture.h"
#include "ovri/quib/music/tessel/engine/bsroformer/engine.h"
#include "ovri/quib/music/tessel/engine/bsroformer/separate.h"
#include "ovri/quib/music/tessel/engine/bsroformer/switches.h"
#include "test_support/fresh_process.h"

namespace {

using namespace bsroformer_test;
using namespace ovri::quib::music::tessel::engine;
using namespace ovri::quib::music::tessel::engine::bsroformer;

// Loads the fixture weights with an optional change to the config. The change has to happen before
// loading, because the engine takes its chunk settings and counts from the config it is given.
BsRoformerEngine load(std::function<void(BsRoformerConfig&)> edit = {}) {
  static const auto bytes = fixture_weights();
  BsRoformerConfig config = fixture_config();
  // The default argument is an empty std::function, and calling one throws, so it is tested first.
  if (edit) edit(config);
  auto loaded = load_bsroformer_from_bytes(bytes, config, "fp32");
  EXPECT_TRUE(loaded.has_value());
  return std::move(*loaded);
}

// Returns the first frames of the fixture input as interleaved stereo, two values per frame. The
// fixture must hold at least that many frames.
std::vector<float> input_frames(std::size_t frames) {
  const auto all = fixture_input();
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(2 * frames)};
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search goes on one character after each hit, so overlapping hits count too. The log
  // messages counted here don't overlap themselves.
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Returns the largest sample difference over all stems. The loops follow the sizes of a, so b must
// have at least as many stems and samples.
double max_abs_diff(const SeparationOutput& a, const SeparationOutput& b) {
  double worst = 0;
  for (std::size_t s = 0; s < a.stems.size(); ++s)
    for (std::size_t i = 0; i < a.stems[s].samples.size(); ++i)
      worst = std::max(worst, static_cast<double>(std::abs(a.stems[s].samples[i] - b.stems[s].samples[i])));
  return worst;
}

// Only the counts 1 and 6 have fixed names in this table; 2 falls back to numbered names starting
// at 0, and 0 gives an empty list.
TEST(BsRoformerSeparateTest, StemNames) {
  EXPECT_EQ(stem_names(1), (std::vector<std::string>{"vocals"}));
  EXPECT_EQ(stem_names(6), (std::vector<std::string>{"bass", "drums", "other", "vocals", "guitar", "piano"}));
  EXPECT_EQ(stem_names(2), (std::vector<std::string>{"stem_0", "stem_1"}));
  EXPECT_TRUE(stem_names(0).empty());
}

// Input lengths and chunk settings: every stem keeps the input's frame count,
// sample 0 stays 0, and the log names the plan.
TEST(BsRoformerSeparateTest, LengthsAndPlans) {
  struct Row {
    std::string name;
    std::size_t samples;  // interleaved values
    std::size_t chunk, overlap;
    std::string plan;  // the "Chunked audio" fields
  };
  // The step is chunk / overlap, rounded down, and the length is padded up to a multiple of the
  // step. 20000 frames need 5 steps of 4096, so 20480, and chunks start at 0, 4096, 8192 and
  // 12288. With overlap 3 the step is 2730: 10000 frames pad to 10920, which is longer than one
  // chunk of 8192, so a second chunk is needed. Empty input still counts one chunk.
  const std::vector<Row> rows = {
      {"shorter than a step", 2 * 1000, 8192, 2, "num_chunks=1 step_size=4096 padded_len=4096"},
      {"several chunks", 2 * 20000, 8192, 2, "num_chunks=4 step_size=4096 padded_len=20480"},
      {"odd sample count", 2 * 1000 + 1, 8192, 2, "num_chunks=1 step_size=4096 padded_len=4096"},
      {"empty input", 0, 8192, 2, "num_chunks=1 step_size=4096 padded_len=0"},
      {"step not dividing the chunk", 2 * 10000, 8192, 3, "num_chunks=2 step_size=2730 padded_len=10920"},
  };
  const auto all = fixture_input();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto engine = load([&](BsRoformerConfig& c) {
      c.chunk_size = row.chunk;
      c.num_overlap = row.overlap;
    });
    // Set after loading, so the log text holds only the lines of the separation.
    LogCapture::instance().mark();
    // The span may end in the middle of a frame: 2001 values are 1000 frames and one value over.
    const std::span<const float> in(all.data(), row.samples);
    auto out = separate_bsroformer(engine, in);
    ASSERT_TRUE(out.has_value()) << out.error().text;
    const std::string log = LogCapture::instance().since_mark();
    ASSERT_EQ(out->stems.size(), 2u);
    for (const auto& stem : out->stems) {
      EXPECT_EQ(stem.channels, 2u);
      EXPECT_EQ(stem.frames, row.samples / 2);
      // The integer division drops the leftover value of an odd input: 2001 / 2 * 2 = 2000.
      EXPECT_EQ(stem.samples.size(), row.samples / 2 * 2);
      // The empty row has no sample 0 to look at.
      if (stem.frames > 0) {
        EXPECT_EQ(stem.channel(0)[0], 0.0f);
        for (float v : stem.samples) ASSERT_TRUE(std::isfinite(v));
      }
    }
    EXPECT_NE(log.find(fmt::format("BS-RoFormer separation starting samples={}", row.samples / 2)), std::string::npos)
        << log;
    // The newline pins the end of the plan; without it padded_len=4096 would also match a longer
    // number that starts with the same digits.
    EXPECT_NE(log.find("Chunked audio " + row.plan + "\n"), std::string::npos) << log;
    // The expected count is read from the plan text: the part after the first '=' starts with
    // num_chunks, and stoul stops at the space behind the number.
    EXPECT_EQ(count(log, "Processed chunk chunk="), std::stoul(row.plan.substr(row.plan.find('=') + 1))) << log;
    EXPECT_NE(log.find("BS-RoFormer separation complete"), std::string::npos);
  }
}

TEST(BsRoformerSeparateTest, RefusedConfigurations) {
  // An overlap of 0 would mean dividing by zero for the step. Loading accepts it, and the
  // separation refuses it with a Config error before any chunk runs.
  auto zero_step = load([](BsRoformerConfig& c) { c.num_overlap = 0; });
  auto out = separate_bsroformer(zero_step, input_frames(100));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, SeparationErrorKind::Config);
  EXPECT_EQ(out.error().text, "num_overlap 0 must be between 1 and chunk_size 8192");

  // Loading accepts zero stems as well, so the failure only shows in the forward pass. Just the
  // prefix is compared, because the rest of the text is not fixed by this test.
  auto no_stems = load([](BsRoformerConfig& c) { c.num_stems = 0; });
  out = separate_bsroformer(no_stems, input_frames(100));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, SeparationErrorKind::Inference);
  EXPECT_TRUE(out.error().text.starts_with("Forward failed: ")) << out.error().text;
}

TEST(BsRoformerSwitchesTest, ParseRules) {
  // The raw value is in the form getenv returns, where a null pointer means the variable is unset.
  // The two results are separate: a switch can be set and still give no limit.
  struct Row {
    const char* raw;
    bool set;
    std::optional<std::size_t> limit;
  };
  // Any valid UTF-8 text sets a switch, even an empty one, while invalid UTF-8 counts as unset,
  // also when it starts with a digit. A limit is decimal digits with an optional plus sign,
  // without spaces. 18446744073709551615 is the largest 64-bit value; one more overflows and gives
  // no limit instead of wrapping to 0.
  const std::vector<Row> rows = {
      {nullptr, false, std::nullopt},
      {"", true, std::nullopt},
      {"0", true, 0},
      {"3", true, 3},
      {"+3", true, 3},
      {"+", true, std::nullopt},
      {"-1", true, std::nullopt},
      {"3 ", true, std::nullopt},
      {"abc", true, std::nullopt},
      {"18446744073709551615", true, 18446744073709551615ull},
      {"18446744073709551616", true, std::nullopt},
      {"caf\xc3\xa9", true, std::nullopt},
      {"\xff", false, std::nullopt},
      {"1\xc3", false, std::nullopt},
      {"\xed\xa0\x80", false, std::nullopt},  // a surrogate is not UTF-8
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw == nullptr ? "unset" : row.raw);
    EXPECT_EQ(switch_set(row.raw), row.set);
    EXPECT_EQ(parse_layer_limit(row.raw), row.limit);
  }
}

// Each switch changes the output and is warned about; unparseable limits
// leave the model whole.
TEST(BsRoformerSwitchesTest, EffectsAndWarnings) {
  auto engine = load();
  const auto in = input_frames(8192);
  // The reference run has to come before the first switch is set; the outputs below are measured
  // against it.
  auto baseline = separate_bsroformer(engine, in);
  ASSERT_TRUE(baseline.has_value());

  // Runs the same engine with one variable set for the length of the call. The engine was loaded
  // before, so the effects below show that switches are read when a separation runs, not at load.
  // The log is taken before the environment is restored.
  auto run = [&](const char* name, const char* value, std::string* log) {
    ScopedEnv env(name, value);
    LogCapture::instance().mark();
    auto out = separate_bsroformer(engine, in);
    *log = LogCapture::instance().since_mark();
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  };

  std::string log;
  // An empty value is enough to set the switch. The missing "pre-transformer h" line shows that no
  // layer pair was entered.
  const auto skipped = run("SKIP_TRANSFORMERS", "", &log);
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
  EXPECT_NE(log.find("SKIP_TRANSFORMERS is set"), std::string::npos);
  EXPECT_EQ(log.find("pre-transformer h"), std::string::npos);
  EXPECT_GT(max_abs_diff(skipped, *baseline), 1e-4);

  const auto zero_layers = run("MAX_LAYERS", "0", &log);
  EXPECT_NE(log.find("MAX_LAYERS is set"), std::string::npos);
  // A limit of 0 must give bit for bit the same output as skipping the transformers.
  EXPECT_EQ(max_abs_diff(zero_layers, skipped), 0.0);

  // The plus sign is accepted, and one of the two layer pairs runs, so the output differs from the
  // whole model.
  const auto one_layer = run("MAX_LAYERS", "+1", &log);
  EXPECT_NE(log.find("pre-transformer h layer=0"), std::string::npos) << log;
  EXPECT_GT(max_abs_diff(one_layer, *baseline), 1e-6);

  // The first two values don't parse as a limit. 99 does, but it is above the model's two layer
  // pairs, so it cuts nothing off.
  for (const char* ignored : {"-1", "two", "99"}) {
    SCOPED_TRACE(ignored);
    const auto whole = run("MAX_LAYERS", ignored, &log);
    EXPECT_EQ(max_abs_diff(whole, *baseline), 0.0);
  }

  const auto ungated = run("NO_GATE", "", &log);
  EXPECT_NE(log.find("NO_GATE is set"), std::string::npos);
  EXPECT_GT(max_abs_diff(ungated, *baseline), 1e-6);

  // The byte 0xff can't occur in UTF-8, so the switch counts as unset: no warning and an unchanged
  // output.
  const auto invalid = run("NO_GATE", "\xff", &log);
  EXPECT_EQ(log.find("NO_GATE is set"), std::string::npos);
  EXPECT_EQ(max_abs_diff(invalid, *baseline), 0.0);
}

}  // namespace

namespace {

// The attention's two diagnostics appear once per process, the per-chunk
// ones once per separation: in a process of their own, where no separation
// ran before.
TEST(BsRoformerDiagnosticsTest, OneTimeEvents) {
  // In the outer process the call returns the child's result, and the test only checks its exit
  // code and passes on its output. In the child it returns nothing, and the code below runs there.
  if (auto outer = test_support::run_in_fresh_process()) {
    EXPECT_EQ(outer->exit_code, 0) << outer->out << outer->err;
    return;
  }
  auto engine = load();
  LogCapture::instance().mark();
  // Two separations tell the two kinds of event apart: a count of 1 means once per process, a
  // count of 2 once per separation. 8192 frames make a single chunk.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(separate_bsroformer(engine, input_frames(8192)).has_value());
  const std::string log = LogCapture::instance().since_mark();
  EXPECT_EQ(count(log, "attention gate pre-sigmoid min="), 1u) << log;
  EXPECT_EQ(count(log, "attn output vs residual h_rms="), 1u);
  EXPECT_EQ(count(log, "STFT input (chunk 0)"), 2u);
  EXPECT_EQ(count(log, "Mask output (chunk 0)"), 2u);
  EXPECT_EQ(count(log, "pre-transformer h layer=0"), 2u);
  EXPECT_EQ(count(log, "iSTFT output sig_min="), 2u);
}

}  // namespace
