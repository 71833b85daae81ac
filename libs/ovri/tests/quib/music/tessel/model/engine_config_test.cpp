// The model configuration file: lenient reading, the invariants checked when an
// engine is built, and the chunk shape derived from it.

#include "ovri/quib/music/tessel/engine/model/engine_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "ovri/quib/music/tessel/engine/chunking.h"
#include "ovri/quib/music/tessel/engine/model/separation_engine.h"
#include "tessel_test_support.h"
#include "test_support/temp_dir.h"

namespace {

using namespace ovri::quib::music::tessel::engine;
using namespace ovri::quib::music::tessel::engine::model;

// Applies the change to a fresh default configuration and returns it by value, so a row states
// only the fields that differ and no row can affect another.
EngineModelConfig with(const std::function<void(EngineModelConfig&)>& change) {
  EngineModelConfig c;
  change(c);
  return c;
}

TEST(EngineConfigTest, ReadsLeniently) {
  // A row with a config expects success, and its kind and error_prefix are then not looked at. A
  // row without one expects a failure described by those two fields.
  struct Row {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file at all
    std::optional<EngineModelConfig> config;
    SeparationErrorKind kind;
    std::string error_prefix;
  };
  const EngineModelConfig defaults;
  // A value of the wrong type or range leaves its own field at the default and does not fail the
  // read: 261120.0 and 2.6e5 are not integers here, and 18446744073709551616 is 2^64, one more
  // than 64 bits hold. The sample rate is narrowed instead, so 4294967297 = 2^32 + 1 becomes 1.
  // Only text that is not JSON, bytes that are not UTF-8 and an unreadable file are errors.
  const std::vector<Row> rows = {
      {"empty object", "{}", defaults, {}, ""},
      {"not an object", "[1, 2]", defaults, {}, ""},
      {"every key",
       R"({"model_type":"scnet","sources":["a","b"],"num_sources":2,"audio_channels":1,"sample_rate":48000,
           "chunk_size":10240,"num_overlap":2,"n_fft":2048,"hop_length":512,"win_length":2048,"center":false,
           "normalized":false,"dims_0":2,"freq_bins":1024,"time_frames":21,"unknown":true})",
       EngineModelConfig{"scnet", {"a", "b"}, 2, 1, 48000, 10240, 2, 2048, 512, 2048, false, false, 2, 1024, 21},
       {},
       ""},
      {"sources keep strings only",
       R"({"sources":["vocals",3,null,"other"]})",
       with([](auto& c) {
         // The number and the null are dropped and the remaining names keep their order. The
         // expected value changes sources alone, so num_sources stays at its default.
         c.sources = {"vocals", "other"};
       }),
       {},
       ""},
      {"sources not a list", R"({"sources":"vocals"})", defaults, {}, ""},
      {"integers only",
       R"({"chunk_size":261120.0,"num_overlap":-2,"n_fft":"8192","hop_length":2.6e5,
                            "win_length":18446744073709551616})",
       defaults,
       {},
       ""},
      {"booleans only",
       R"({"center":"false","normalized":false})",
       with([](auto& c) { c.normalized = false; }),
       {},
       ""},
      {"sample rate keeps its low 32 bits",
       R"({"sample_rate":4294967297})",
       with([](auto& c) { c.sample_rate = 1; }),
       {},
       ""},
      {"model type as written", R"({"model_type":"SCNet"})", with([](auto& c) { c.model_type = "SCNet"; }), {}, ""},
      {"empty file", "", std::nullopt, SeparationErrorKind::Config, "Invalid JSON: "},
      {"not UTF-8", "{\"model_type\":\"\xff\"}", std::nullopt, SeparationErrorKind::Io,
       "Failed to read config: stream did not contain valid UTF-8"},
      {"missing file", std::nullopt, std::nullopt, SeparationErrorKind::Io,
       "Failed to read config: No such file or directory"},
  };
  test_support::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's name becomes the file name, so names must be unique and free of slashes. The
    // missing-file row relies on nothing else having created its path.
    const auto path = dir / (std::string(row.name) + ".json");
    if (row.text) {
      // The temporary stream closes at the end of this statement, which puts the text on disk
      // before the read below. Binary mode keeps bytes such as 0xff as they are.
      std::ofstream(path, std::ios::binary) << *row.text;
    }
    const auto read = read_engine_config(path);
    // Stops the test on a mismatch, because the branches below dereference the value or take the
    // error.
    ASSERT_EQ(read.has_value(), row.config.has_value());
    if (row.config) {
      EXPECT_EQ(*read, *row.config);
    } else {
      EXPECT_EQ(read.error().kind, row.kind);
      // rfind with position 0 can match only at the start, so this is a starts-with test. The JSON
      // row gives just the fixed beginning of its message and leaves the parser's own wording
      // open.
      EXPECT_EQ(read.error().text.rfind(row.error_prefix, 0), 0u) << read.error().text;
    }
  }
  // The display form puts the kind's prefix before the text.
  const auto missing = read_engine_config(dir / "absent.json");
  EXPECT_EQ(fmt_separation_error(missing.error()), "IO error: Failed to read config: No such file or directory");
}

// Building an engine refuses what would divide by zero, read past a buffer or
// size a buffer by a product that does not fit; the bounds are inclusive.
TEST(EngineConfigTest, InvalidConfigurationsAreRefusedAtLoad) {
  struct Row {
    const char* name;
    std::function<void(EngineModelConfig&)> change;
    std::string text;  // empty: the configuration is accepted
  };
  // The conversion wraps modulo 2^64 to 18446744073709551612, the number that the matching row
  // expects in its message.
  constexpr std::size_t kWrappedMinus4 = static_cast<std::size_t>(-4);
  const std::vector<Row> rows = {
      {"defaults", [](auto&) {}, ""},
      {"every value at its bound",
       [](auto& c) {
         // These values must also pass the limit on the whole network input together. The large
         // hop makes that possible: 2^24 / 65536 gives at most 257 frames, and 32 planes x 32769
         // bins x 257 is about 269 million, below 2^30.
         c.num_sources = 64;
         c.audio_channels = 16;
         c.dims_0 = 1024;
         c.chunk_size = 1u << 24;
         c.n_fft = 65536;
         c.hop_length = 65536;
       },
       ""},
      {"no stems", [](auto& c) { c.num_sources = 0; }, "num_sources 0 must be between 1 and 64"},
      {"too many stems", [](auto& c) { c.num_sources = 65; }, "num_sources 65 must be between 1 and 64"},
      {"no channels", [](auto& c) { c.audio_channels = 0; }, "audio_channels 0 must be between 1 and 16"},
      {"too many channels", [](auto& c) { c.audio_channels = 17; }, "audio_channels 17 must be between 1 and 16"},
      {"empty chunk", [](auto& c) { c.chunk_size = 0; }, "chunk_size 0 must be between 1 and 16777216"},
      {"huge chunk", [](auto& c) { c.chunk_size = (1u << 24) + 1; },
       "chunk_size 16777217 must be between 1 and 16777216"},
      {"no overlap", [](auto& c) { c.num_overlap = 0; }, "num_overlap 0 must be between 1 and chunk_size 485100"},
      {"overlap above the chunk",
       [](auto& c) {
         // The step is chunk_size / num_overlap in whole numbers, so 8 / 9 would give a step of 0.
         // The upper bound in the message follows the row's own chunk_size.
         c.chunk_size = 8;
         c.num_overlap = 9;
       },
       "num_overlap 9 must be between 1 and chunk_size 8"},
      {"zero hop", [](auto& c) { c.hop_length = 0; }, "hop_length 0 must be between 1 and 65536"},
      {"huge hop", [](auto& c) { c.hop_length = 65537; }, "hop_length 65537 must be between 1 and 65536"},
      {"one-point FFT", [](auto& c) { c.n_fft = 1; }, "n_fft 1 must be between 2 and 65536"},
      {"huge FFT", [](auto& c) { c.n_fft = 1u << 20; }, "n_fft 1048576 must be between 2 and 65536"},
      {"more names than stems",
       [](auto& c) {
         c.sources = {"a", "b", "c"};
         c.num_sources = 2;
       },
       "sources names 3 stems but num_sources is 2"},
      {"planes below the channels", [](auto& c) { c.dims_0 = 3; },
       "dims_0 3 must be between 2 x audio_channels (4) and 1024"},
      {"zero planes", [](auto& c) { c.dims_0 = 0; }, "dims_0 0 must be between 2 x audio_channels (4) and 1024"},
      {"huge planes", [](auto& c) { c.dims_0 = SIZE_MAX; },
       "dims_0 18446744073709551615 must be between 2 x audio_channels (4) and 1024"},
      {"negative planes, wrapped", [](auto& c) { c.dims_0 = kWrappedMinus4; },
       "dims_0 18446744073709551612 must be between 2 x audio_channels (4) and 1024"},
      // (2049 - 1) x 2^53 wraps to 0: the output check would pass with 4
      // planes and every stem would read stem 0's planes.
      {"stems x planes overflowing",
       [](auto& c) {
         // Both fields are out of range, yet the message names num_sources, so the order of the
         // checks is part of what this row fixes.
         c.num_sources = 2049;
         c.dims_0 = std::size_t{1} << 53;
       },
       "num_sources 2049 must be between 1 and 64"},
      {"chunk input too large",
       [](auto& c) {
         // Each field is within its own bound and only the product is too large. The bins are
         // 65536 / 2 + 1 = 32769 and the frames 2^24 / 16 + 1 = 1048577, which with 32 planes
         // makes about 1.1 x 10^12 values against a limit of 2^30. freq_bins is raised as well
         // because it caps the bin count.
         c.audio_channels = 16;
         c.dims_0 = 32;
         c.chunk_size = 1u << 24;
         c.n_fft = 65536;
         c.freq_bins = 32769;
         c.hop_length = 16;
       },
       "a chunk's network input [1, 32, 32769, 1048577] holds more than 1073741824 values"},
  };
  // Bytes that do not load as a model, so every row fails and the kind of error tells how far
  // loading got.
  const std::vector<std::byte> not_a_model(16, std::byte{0x6e});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const EngineModelConfig config = with(row.change);
    const auto valid = validate_engine_config(config);
    EXPECT_EQ(valid.has_value(), row.text.empty());
    // The model is looked at only after the configuration passed.
    const auto loaded = load_onnx_engine_from_bytes(not_a_model, config, ExecutionProvider::Cpu);
    ASSERT_FALSE(loaded.has_value());
    // An Inference error means the configuration passed and the model bytes were what failed.
    if (row.text.empty()) {
      EXPECT_EQ(loaded.error().kind, SeparationErrorKind::Inference);
    } else {
      EXPECT_EQ(loaded.error(), (SeparationError{SeparationErrorKind::Config, row.text}));
      // The direct check and the loader must report the same error, kind and text alike.
      EXPECT_EQ(valid.error(), loaded.error());
    }
  }
}

// The same bounds on configuration files, through the file loader. A negative
// number in the file reads as the default (the reader is lenient); its 64-bit
// wrap-around is refused.
TEST(EngineConfigTest, ConfigurationFilesOutOfBoundsAreRefused) {
  struct Row {
    const char* name;
    std::string json;
    std::string error;  // the display text; empty: the configuration passes
  };
  const std::vector<Row> rows = {
      {"good", R"({"sources":["vocals","other"],"num_sources":2,"dims_0":4})", ""},
      {"negative reads as the default", R"({"dims_0":-4})", ""},
      {"huge", R"({"dims_0":18446744073709551615})",
       "Config error: dims_0 18446744073709551615 must be between 2 x audio_channels (4) and 1024"},
      {"zero", R"({"dims_0":0})", "Config error: dims_0 0 must be between 2 x audio_channels (4) and 1024"},
      {"negative written as its wrap-around", R"({"dims_0":18446744073709551612})",
       "Config error: dims_0 18446744073709551612 must be between 2 x audio_channels (4) and 1024"},
      {"overflowing product", R"({"num_sources":2049,"dims_0":9007199254740992})",
       "Config error: num_sources 2049 must be between 1 and 64"},
  };
  test_support::TempDir dir;
  // The model file exists but cannot be loaded, so even the rows with a good configuration end in
  // an error, one that comes from the model.
  std::ofstream(dir / "model.onnx") << "not a model";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto path = dir / "config.json";
    // The rows share one path, so the old text is truncated first. The stream closes with this
    // statement, before the loader opens the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << row.json;
    const auto loaded = load_onnx_engine(dir / "model.onnx", path, ExecutionProvider::Cpu);
    ASSERT_FALSE(loaded.has_value());
    const std::string shown = fmt_separation_error(loaded.error());
    if (row.error.empty()) {
      // Past the configuration: the model file is the next thing refused.
      EXPECT_EQ(shown.rfind("Inference error: Failed to load ONNX model: ", 0), 0u) << shown;
    } else {
      EXPECT_EQ(shown, row.error);
    }
  }
}

// For the exact model type "scnet" the chunk is padded to whole hops, then by one more hop if the
// number of hops is even, which makes the centred frame count (hops + 1) even.
TEST(EngineConfigTest, ChunkPaddingAndShape) {
  struct Row {
    const char* name;
    std::string model_type;
    std::size_t chunk, hop, n_fft;
    bool center;
    std::size_t freq_bins, channels;
    std::size_t padding;
    std::array<std::size_t, 4> shape;
  };
  // 485100 samples are 473 hops and 748 samples: 276 more complete hop 474, and since 474 is even
  // another 1024 follow, 1300 in all, giving 475 hops and 476 frames. The shape is batch, 2 x
  // channels, bins, frames. Bins are the smaller of freq_bins and n_fft / 2 + 1, so 4096 is cut to
  // 2049. Without centring the frames are (8192 - 4096) / 1024 + 1 = 5.
  const std::vector<Row> rows = {
      {"scnet, 748 short of a hop and an even count",
       "scnet",
       485100,
       1024,
       4096,
       true,
       2049,
       2,
       1300,
       {1, 4, 2049, 476}},
      {"scnet, whole hops, even count", "scnet", 10240, 1024, 4096, true, 2049, 2, 1024, {1, 4, 2049, 12}},
      {"scnet, whole hops, odd count", "scnet", 9216, 1024, 4096, true, 2049, 2, 0, {1, 4, 2049, 10}},
      {"another spelling pads nothing", "SCNet", 485100, 1024, 4096, true, 2049, 2, 0, {1, 4, 2049, 474}},
      {"top bin dropped, mono", "unknown", 8192, 1024, 4096, true, 2048, 1, 0, {1, 2, 2048, 9}},
      {"not centred", "unknown", 8192, 1024, 4096, false, 4096, 2, 0, {1, 4, 2049, 5}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const EngineModelConfig c = with([&](auto& c) {
      c.model_type = row.model_type;
      c.chunk_size = row.chunk;
      c.hop_length = row.hop;
      c.n_fft = row.n_fft;
      c.center = row.center;
      c.freq_bins = row.freq_bins;
      c.audio_channels = row.channels;
    });
    EXPECT_EQ(scnet_chunk_padding(c), row.padding);
    // The shape's frame count already includes the padding checked above: 10240 samples alone
    // would give 11 frames, but the row expects 12.
    EXPECT_EQ(chunk_input_shape(c), row.shape);
    // The forward STFT of a padded chunk gives that frame count.
    const auto spectrum = stft_forward(engine_stft_settings(c), std::vector<float>(row.chunk + row.padding, 0.0f));
    EXPECT_EQ(spectrum.frames, row.shape[3]);
  }
}

// The separation's step-aligned plan with the default chunking.
TEST(EngineConfigTest, DefaultChunkStarts) {
  const EngineModelConfig c;
  // The step is 485100 / 4 = 121275, and 1,000,000 frames round up to 9 steps, or 1,091,475. The
  // last chunk must end there, so it starts at 1,091,475 - 485,100 = 606,375, which is step 5 and
  // makes six chunks.
  const auto plan = step_aligned_plan(1'000'000, c.chunk_size, c.num_overlap);
  EXPECT_EQ(plan.step, 121275u);
  EXPECT_EQ(plan.padded, 1'091'475u);
  EXPECT_EQ(plan.starts, (std::vector<std::size_t>{0, 121275, 242550, 363825, 485100, 606375}));
}

}  // namespace
