// The engine facade with ONNX nets: chunked separation with the known-answer
// net, the output checks, allocation failures and the first chunk's file.

#include "ovri/quib/music/tessel/engine/model/separation_engine.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

#include "bsroformer/bsroformer_fixture.h"
#include "engine_model_test_support.h"

namespace {

using namespace ovri::quib::music::tessel::engine;
using namespace ovri::quib::music::tessel::engine::model;
using namespace engine_model_test;
using bsroformer_test::LogCapture;

// 4096-point FFT, 8192-sample chunks overlapping twice, two stems.
EngineModelConfig small_config(std::size_t channels, std::size_t freq_bins) {
  EngineModelConfig c;
  c.sources = {"vocals", "other"};
  c.num_sources = 2;
  c.audio_channels = channels;
  c.chunk_size = 8192;
  c.num_overlap = 2;
  c.dims_0 = 2 * channels;
  c.freq_bins = freq_bins;
  return c;
}

// Low sines, a different one per channel (nothing near the top bin).
std::vector<float> tones(std::size_t frames, std::size_t channels) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t c = 0; c < channels; ++c) {
      const double f = 220.0 * static_cast<double>(c + 1);
      out[i * channels + c] =
          static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * f * static_cast<double>(i) / 44100));
    }
  }
  return out;
}

SeparationResult<SeparationEngine> load(const std::string& net_name, const EngineModelConfig& config) {
  return load_onnx_engine_from_bytes(tessel_test::read_bytes(net(net_name) / "model.onnx"), config,
                                     ExecutionProvider::Cpu);
}

using SeparationEngineTest = NetsTest;

// Stem s of the known-answer net is (s + 1) x the input everywhere but frame
// 0, where the crossfade window is 0. Without the top bin the chunks' edges
// (reflection kinks, the cut after the song) lose a little energy there.
TEST_F(SeparationEngineTest, KnownAnswerNet) {
  struct Row {
    const char* name;
    std::string net;
    std::size_t channels, freq_bins, frames;
    double tolerance;  // of |got - expected| over the amplitude
  };
  const std::vector<Row> rows = {
      {"stereo, 2048 of 2049 bins", "known2048", 2, 2048, 20000, 5e-4},
      {"mono, 2048 of 2049 bins", "known2048_mono", 1, 2048, 20000, 5e-4},
      {"stereo, all bins", "known2049", 2, 2049, 20000, 1e-5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const EngineModelConfig config = small_config(row.channels, row.freq_bins);
    auto engine = load(row.net, config);
    ASSERT_TRUE(engine.has_value()) << fmt_separation_error(engine.error());
    EXPECT_EQ(engine->kind(), EngineKind::Onnx);
    EXPECT_EQ(engine->stft().n_fft, 4096u);
    const std::vector<float> input = tones(row.frames, row.channels);
    const auto out = separate_with_engine(*engine, input);
    ASSERT_TRUE(out.has_value()) << fmt_separation_error(out.error());
    ASSERT_EQ(out->stems.size(), 2u);
    for (std::size_t s = 0; s < 2; ++s) {
      const EngineStem& stem = out->stems[s];
      EXPECT_EQ(stem.name, config.sources[s]);
      EXPECT_EQ(stem.channels, row.channels);
      ASSERT_EQ(stem.frames, row.frames);
      double worst = 0;
      for (std::size_t c = 0; c < row.channels; ++c) {
        EXPECT_EQ(stem.channel(c)[0], 0.0f);
        for (std::size_t i = 1; i < row.frames; ++i) {
          const double expected = static_cast<double>(s + 1) * input[i * row.channels + c];
          worst = std::max(worst, std::abs(stem.channel(c)[i] - expected));
        }
      }
      EXPECT_LE(worst / (0.5 * static_cast<double>(s + 1)), row.tolerance) << "stem " << s;
    }
  }
}

// Seven interleaved stereo samples are four frames; the second channel's
// missing last sample is a zero.
TEST_F(SeparationEngineTest, IncompleteLastFrameAndEmptyInput) {
  auto engine = load("known2049", small_config(2, 2049));
  ASSERT_TRUE(engine.has_value());
  const std::vector<float> seven{0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f, 0.7f};
  const auto out = separate_with_engine(*engine, seven);
  ASSERT_TRUE(out.has_value()) << fmt_separation_error(out.error());
  for (std::size_t s = 0; s < 2; ++s) {
    const EngineStem& stem = out->stems[s];
    ASSERT_EQ(stem.frames, 4u);
    const float k = static_cast<float>(s + 1);
    const std::vector<float> left{0.0f, 0.3f * k, 0.5f * k, 0.7f * k};
    const std::vector<float> right{0.0f, -0.4f * k, -0.6f * k, 0.0f};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(stem.channel(0)[i], left[i], 1e-5) << "stem " << s << " frame " << i;
      EXPECT_NEAR(stem.channel(1)[i], right[i], 1e-5) << "stem " << s << " frame " << i;
    }
  }

  // No samples: one run on a silent chunk and stems of no frames.
  LogCapture::instance().mark();
  const auto empty = separate_with_engine(*engine, std::span<const float>());
  ASSERT_TRUE(empty.has_value()) << fmt_separation_error(empty.error());
  ASSERT_EQ(empty->stems.size(), 2u);
  EXPECT_EQ(empty->stems[0].name, "vocals");
  EXPECT_EQ(empty->stems[1].name, "other");
  EXPECT_EQ(empty->stems[0].frames, 0u);
  EXPECT_TRUE(empty->stems[1].samples.empty());
  const std::string log = LogCapture::instance().since_mark();
  EXPECT_NE(log.find("model output (chunk 0) shape=[1, 8, 2049, 9] min=0 max=0 mean=0"), std::string::npos) << log;
  EXPECT_NE(log.find("Starting separation samples=0"), std::string::npos) << log;
  EXPECT_NE(log.find("Separation complete"), std::string::npos) << log;
}

// Outputs that do not fit the configuration are errors before anything is
// copied out of them.
TEST_F(SeparationEngineTest, OutputsThatDoNotFit) {
  struct Row {
    const char* name;
    std::string net;
    std::function<void(EngineModelConfig&)> change;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"fewer planes than stems", "known2049", [](auto& c) { c.num_sources = 3; },
       "Inference error: Model output [1, 8, 2049, 9] is too small: 3 stems of dims_0 4 with 2 channels need 12 "
       "planes on axis 1"},
      {"more rows than bins", "tall2048", [](auto&) {},
       "Inference error: Model output [1, 8, 4096, 9] has 4096 frequency rows, more than the STFT's 2049 bins"},
      {"too few frames", "short2048", [](auto&) {},
       "Inference error: Inverse STFT of stem 0 gave 3072 samples, the chunk at 0 needs 8192"},
  };
  const std::vector<float> input = tones(20000, 2);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineModelConfig config = small_config(2, row.net == "known2049" ? 2049 : 2048);
    row.change(config);
    auto engine = load(row.net, config);
    ASSERT_TRUE(engine.has_value()) << fmt_separation_error(engine.error());
    const auto out = separate_with_engine(*engine, input);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(fmt_separation_error(out.error()), row.text);
  }
}

// What is at a path: "none", "file", "link" or "dir"; size and mode for a file.
struct FileFacts {
  std::string kind = "none";
  std::optional<std::uintmax_t> size;
  std::optional<unsigned> mode;
  bool operator==(const FileFacts&) const = default;
};

FileFacts facts(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return {"link"};
  if (S_ISDIR(st.st_mode)) return {"dir"};
  return {"file", static_cast<std::uintmax_t>(st.st_size), st.st_mode & 07777u};
}

// The first chunk's network input goes to a file only when a folder is given:
// 1 x 4 x 2049 x 474 floats for the default chunking, owner-only, never
// through a link.
TEST_F(SeparationEngineTest, FirstChunkFile) {
  EngineModelConfig full;  // chunk 485100, hop 1024, FFT 4096
  full.sources = {"vocals", "other"};
  full.num_sources = 2;
  auto full_engine = load("known2049", full);
  ASSERT_TRUE(full_engine.has_value()) << fmt_separation_error(full_engine.error());
  auto small_engine = load("known2049", small_config(2, 2049));  // 8192-sample chunks: 9 frames
  ASSERT_TRUE(small_engine.has_value());
  const std::vector<float> input = tones(4000, 2);

  // By default nothing is written anywhere, the shared temporary folder included.
  const auto shared_path = std::filesystem::path("/tmp") / kChunk0FileName;
  struct stat before {
  }, after{};
  const bool existed = ::lstat(shared_path.c_str(), &before) == 0;
  ASSERT_TRUE(separate_with_engine(*small_engine, input).has_value());
  const bool exists = ::lstat(shared_path.c_str(), &after) == 0;
  EXPECT_EQ(exists, existed);
  if (exists && existed) {
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }

  struct Row {
    const char* name;
    const SeparationEngine* engine;
    std::function<void(const std::filesystem::path& folder, const std::filesystem::path& outside)> setup;
    std::string shape;    // of the logged input
    FileFacts file;       // what is at the path afterwards
    std::string outside;  // content of the file a link points to, afterwards
  };
  const std::vector<Row> rows = {
      {"default chunking",
       &*full_engine,
       [](auto&, auto&) {},
       "[1, 4, 2049, 474]",
       {"file", 15'539'616, 0600},
       "untouched"},
      {"replaces a readable file",
       &*small_engine,
       [](auto& folder, auto&) {
         std::ofstream(folder / kChunk0FileName) << "old";
         std::filesystem::permissions(folder / kChunk0FileName, std::filesystem::perms(0644));
       },
       "[1, 4, 2049, 9]",
       {"file", 4 * 2049 * 9 * 4, 0600},
       "untouched"},
      {"link not followed",
       &*small_engine,
       [](auto& folder, auto& outside) { std::filesystem::create_symlink(outside, folder / kChunk0FileName); },
       "[1, 4, 2049, 9]",
       {"link"},
       "untouched"},
      {"directory in the way",
       &*small_engine,
       [](auto& folder, auto&) { std::filesystem::create_directory(folder / kChunk0FileName); },
       "[1, 4, 2049, 9]",
       {"dir"},
       "untouched"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir dir;
    const auto outside = dir / "outside.txt";
    std::ofstream(outside) << "untouched";
    const auto folder = dir / "diagnostics";
    std::filesystem::create_directory(folder);
    row.setup(folder, outside);

    LogCapture::instance().mark();
    const auto out = separate_with_engine(*row.engine, input, {.chunk0_folder = folder});
    ASSERT_TRUE(out.has_value()) << fmt_separation_error(out.error());
    const std::string log = LogCapture::instance().since_mark();
    const auto path = folder / kChunk0FileName;
    EXPECT_NE(log.find("saved freq_input to " + path.string() + " shape=" + row.shape), std::string::npos) << log;

    const FileFacts got = facts(path);
    EXPECT_EQ(got.kind, row.file.kind);
    EXPECT_EQ(got.size, row.file.size);
    EXPECT_EQ(got.mode, row.file.mode);
    EXPECT_TRUE(tessel_test::read_text(outside) == row.outside) << "the file a link points to was written";
  }
}

}  // namespace
