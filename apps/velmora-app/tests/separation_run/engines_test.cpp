// The engine dispatch and the in-process engine bodies on small models:
// refused keys, the BS-RoFormer body ("core/uru") and the ONNX body
// ("lite/alloy"), their files read back by libsndfile, their reports, and
// the shipped keymaps. (The libtorch keys and the script keys run end to end
// through velmora-invoke in tessel_separate_invoke_test.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <set>

#include "audio_oracle.h"
#include "onnx_net.h"
#include "recording_handle.h"
#include "test_models.h"
#include "tools/tessel/keymaps.h"
#include "tools/tessel/pipeline.h"

namespace {

namespace tessel = velmora::app::tools::tessel;
namespace fs = std::filesystem;
using separation_test::RecordingHandle;

// Flattens what the handle recorded into stage and percent pairs in the order they were sent, so
// that one comparison in a test covers the stages, their percentages and their order. An event
// under another name fails the test but is still listed.
std::vector<std::pair<std::string, std::int64_t>> reports(const RecordingHandle& handle) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& e : handle.events()) {
    EXPECT_EQ(e.name, "stems-progress");
    out.emplace_back(e.payload.at("stage").get<std::string>(), e.payload.at("percent").get<std::int64_t>());
  }
  return out;
}

// Builds the in-memory form of a model, the counterpart of the CachedModel path that
// RefusedBeforeAnyReport also uses. The inner payload takes the bytes and the outer one the
// optional name, from which BsRoformerBody expects its display name.
ovri::models::PreparedWeights loaded(const std::vector<std::uint8_t>& bytes, std::optional<std::string> name = {}) {
  ovri::models::PreparedWeights w;
  w.payload.payload.append(bytes);
  w.payload.name = std::move(name);
  return w;
}

// The files as libsndfile reads them, each checked for stereo at `rate` with
// `samples` samples.
std::map<fs::path, separation_test::OracleAudio> read_checked(const std::vector<fs::path>& files, int rate,
                                                              std::size_t samples) {
  // The map stays mutable because the loop looks files up with operator[]: a file that is missing
  // from it gets a default entry and is checked like the others, where at() would throw.
  auto audio = separation_test::read_with_libsndfile(files);
  EXPECT_EQ(audio.size(), files.size());
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    EXPECT_EQ(audio[f].rate, rate);
    EXPECT_EQ(audio[f].channels, 2);
    // The count covers both channels together: one second at 48000 is 48000 x 2 = 96000 samples,
    // half a second is 48000.
    EXPECT_EQ(audio[f].samples.size(), samples);
  }
  return audio;
}

// A stereo 32-bit float song made by sox.
fs::path song(const fs::path& path, int rate, double seconds) {
  // The two sines go to one channel each, so the channels differ and swapped or mixed channels
  // would show up in the comparisons. The gain of -3 dB keeps the song's peaks near 0.71, well
  // below full scale.
  auto r =
      test_support::run({"sox", "-n", "-r", std::to_string(rate), "-c", "2", "-e", "floating-point", "-b", "32",
                         path.string(), "synth", std::to_string(seconds), "sine", "330", "sine", "523", "gain", "-3"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return path;
}

TEST(TesselEnginesTest, KeymapsShipWhole) {
  for (const auto& [network, keymap, count] : {std::tuple{"tessel_lite", tessel::tessel_lite_keymap(), 319u},
                                               std::tuple{"tessel_core", tessel::tessel_core_keymap(), 1939u}}) {
    SCOPED_TRACE(network);
    // The checks below dereference the keymap, so an absent one has to end the test here.
    ASSERT_TRUE(keymap);
    EXPECT_EQ(keymap->size(), count);
    // A set drops duplicates, so an equal size proves that no key occurs twice.
    EXPECT_EQ(std::set<std::string>(keymap->begin(), keymap->end()).size(), count);
    EXPECT_EQ(*keymap, separation_run_test::shipped_keymap(network));
  }
}

// Walks through keys, model forms and settings that the pipeline must turn down before it has any
// effect: no progress event is sent and no stems folder is made.
TEST(TesselEnginesTest, RefusedBeforeAnyReport) {
  test_support::TempDir dir;
  struct Row {
    std::string tier, backend;
    bool path_form;
    bool python;
    std::string error;
  };
  // Tier and backend are matched exactly and as a pair: "Lite" and "Uru" fail on their case alone,
  // and lite/uru fails although core/uru is a working engine. The last three rows use known keys
  // with the wrong model form or without the interpreter. The proteus row with a loaded model does
  // set the interpreter, so its error can only come from the form.
  const std::vector<Row> rows = {
      {"Lite", "vavu", false, false, "Unsupported Tessel engine: Lite/vavu"},
      {"medium", "vavu", false, false, "Unsupported Tessel engine: medium/vavu"},
      {"lite", "uru", false, false, "Unsupported Tessel engine: lite/uru"},
      {"core", "alloy", false, false, "Unsupported Tessel engine: core/alloy"},
      {"lite", "quib-cloud", false, false, "Unsupported Tessel engine: lite/quib-cloud"},
      {"core", "quib-cloud", false, false, "Unsupported Tessel engine: core/quib-cloud"},
      {"core", "Uru", false, false, "Unsupported Tessel engine: core/Uru"},
      {"lite", "vavu", true, false, "Expected loaded model for lite/vavu, got path"},
      {"core", "proteus", false, true, "Expected path for core/proteus, got loaded model"},
      {"core", "proteus", true, false, "proteus_python_path must be set for proteus engine"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tier + "/" + row.backend);
    auto handle = std::make_shared<RecordingHandle>();
    tessel::PipelineInput in{.app = handle, .tier = row.tier, .backend = row.backend, .stems_dir = dir / "out"};
    if (row.path_form) {
      // No file is ever written at this path, so the expected messages also show that the refusal
      // comes before the model file is opened.
      in.model = ovri::models::CachedModel{.path = dir / "model.quib", .entry = {}};
    } else {
      // Three bytes are no model in any format; the rows that use them must fail on the key or the
      // form, not on parsing.
      in.model = loaded({1, 2, 3});
    }
    if (row.python) in.proteus_python = "/usr/bin/python3";
    auto r = tessel::run_tessel_pipeline(std::move(in));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.error);
    // The test keeps its own share of the handle, so the events can still be read after the input
    // was moved into the pipeline.
    EXPECT_TRUE(handle->events().empty());
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

// "core/uru": six stems and the instrumental at the song's own rate (48000,
// nothing resampled), the instrumental being the song minus the vocals,
// unclamped.
TEST(TesselEnginesTest, BsRoformerBody) {
  if (!test_support::have_program("sox")) GTEST_SKIP() << "sox not installed";
  test_support::TempDir dir;
  const auto source = song(dir / "song.wav", 48000, 1.0);
  // Masks with a wide bias: the vocals come out loud, and so does the difference.
  const auto weights = separation_run_test::random_safetensors(
      separation_run_test::roformer_tensors(8, 1, 2, 8, 16, 8, /*mask_bias=*/3.0), 11);
  tessel::ModelSizes sizes;
  // The stock configuration is shrunk to fit the tensors made above, where 16 is dim 8 x ff_mult 2
  // and the last 8 is dim 8 x mask_expansion 1. Change both places together.
  auto uru = tessel::uru_config();
  uru.dim = 8;
  uru.depth = 1;
  uru.heads = 2;
  uru.dim_head = 8;
  uru.ff_mult = 2;
  uru.mask_expansion = 1;
  sizes.uru = uru;
  auto handle = std::make_shared<RecordingHandle>();
  auto out = tessel::run_tessel_pipeline(
      {.app = handle,
       .tier = "core",
       .backend = "uru",
       .source = source,
       .stems_dir = dir / "stems",
       .model = loaded(separation_run_test::to_u8(weights), "model=Quib Core Small (by Tests), v=1"),
       .options = {.precision = std::nullopt, .chunk_size = 96000, .num_overlap = 2},
       .sizes = sizes});
  ASSERT_TRUE(out) << out.error().message;
  // Only the middle of the given name is expected to remain: "model=Quib Core Small (by Tests),
  // v=1" loses its key, the leading "Quib", the bracketed part and the version. OnnxBody passes no
  // name and expects "Tessel Lite" instead.
  EXPECT_EQ(out->display_name, "Core Small");
  EXPECT_EQ(out->engine, "vavu");
  EXPECT_EQ(out->backend, "Uru");
  EXPECT_EQ(out->compute, "cpu");
  EXPECT_EQ(out->stem_count, 7u);
  // This body reports loading_model twice, at 5 and 8, and saves at 85; the ONNX body reports it
  // once and saves at 80. The whole list must match, so an added, dropped or reordered report
  // fails.
  EXPECT_EQ(reports(*handle), (std::vector<std::pair<std::string, std::int64_t>>{{"engine_selected", 3},
                                                                                 {"loading_model", 5},
                                                                                 {"loading_model", 8},
                                                                                 {"loading_audio", 12},
                                                                                 {"separating", 20},
                                                                                 {"saving_stems", 85},
                                                                                 {"complete", 100}}));
  std::vector<fs::path> files;
  for (const char* stem : {"bass", "drums", "other", "vocals", "guitar", "piano", "instrumental"}) {
    files.push_back(dir / "stems" / (std::string(stem) + ".wav"));
  }
  // The song goes through the same checks as the stems, which guarantees equal lengths for the
  // sample-by-sample loop below.
  files.push_back(source);
  auto audio = read_checked(files, 48000, 96000);
  // Float files matter here: an integer format would round the samples and cut off values above
  // 1.0, and the exact comparison below would no longer hold.
  for (const auto& f : files) EXPECT_EQ(audio[f].subtype, "FLOAT") << f;
  const auto& src = audio.at(source).samples;
  const auto& vocals = audio.at(dir / "stems" / "vocals.wav").samples;
  const auto& instrumental = audio.at(dir / "stems" / "instrumental.wav").samples;
  float loudest = 0;
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < src.size(); ++i) {
    // Each mismatch adds one, so a broken stem gives a single failure with a count rather than up
    // to 96000 messages. Exact equality is meant, as the same float subtraction is repeated on the
    // stored values.
    wrong += instrumental[i] != src[i] - vocals[i];
    loudest = std::max(loudest, std::abs(instrumental[i]));
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(loudest, 1.0f);  // not clamped
}

// "lite/alloy": the ONNX model from memory, never from a file (a link planted
// where a temporary model file would go is left alone), stems labelled with
// the rate the engine ran at.
TEST(TesselEnginesTest, OnnxBody) {
  if (!test_support::have_program("sox")) GTEST_SKIP() << "sox not installed";
  const auto net = separation_run_test::known_onnx_net();
  if (net.empty()) GTEST_SKIP() << "PyTorch could not export the test net";
  test_support::TempDir dir;
  const auto source = song(dir / "song.wav", 48000, 0.5);
  const auto net_bytes = separation_run_test::read_text(net);
  const std::vector<std::uint8_t> model(net_bytes.begin(), net_bytes.end());
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  test_support::write_file(dir / "victim", std::string("victim"));
  // A model file written under this name would go through the link and overwrite the victim, which
  // the checks at the end of the test would notice.
  fs::create_symlink(dir / "victim", tmp / fmt::format("ovri_ort_{}.onnx", ::getpid()));
  const char* old_tmpdir = std::getenv("TMPDIR");
  ::setenv("TMPDIR", tmp.c_str(), 1);

  struct Row {
    std::string name;
    std::optional<std::string> config;  // models/onnx/mdx23c-vocals.json below the working folder
    std::string error;
    std::vector<std::pair<std::string, std::int64_t>> reports;
  };
  // Both failing rows stop after loading_model at 5: the configuration has to be accepted before
  // the song is loaded.
  const std::vector<Row> rows = {
      {"separates",
       separation_run_test::known_net_config(44100).dump(),
       "",
       {{"engine_selected", 3},
        {"loading_model", 5},
        {"loading_audio", 10},
        {"separating", 20},
        {"saving_stems", 80},
        {"complete", 100}}},
      {"configuration not JSON",
       "{",
       "Engine load failed: Config error: Invalid JSON: ",
       {{"engine_selected", 3}, {"loading_model", 5}}},
      {"no configuration",
       std::nullopt,
       "legacy format config JSON not found",
       {{"engine_selected", 3}, {"loading_model", 5}}},
  };
  // The loop body uses only EXPECT checks: an ASSERT would return from the test at once and leave
  // TMPDIR pointing into the temporary folder.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row is a reference into the vector, so the pointer difference is its index, giving
    // work-0 to work-2. With a folder per row, the last one cannot pick up the configuration of an
    // earlier row.
    const fs::path work = dir / ("work-" + std::to_string(&row - rows.data()));
    fs::create_directories(work);
    if (row.config) test_support::write_file(work / "models/onnx/mdx23c-vocals.json", *row.config);
    auto handle = std::make_shared<RecordingHandle>();
    auto out = tessel::run_tessel_pipeline({.app = handle,
                                            .tier = "lite",
                                            .backend = "alloy",
                                            .source = source,
                                            .stems_dir = work / "stems",
                                            .model = loaded(model),
                                            .roots = {.working_dir = work, .executable = std::nullopt}});
    // Only the beginning of the message is compared, so the JSON parser's own wording after the
    // prefix may vary.
    EXPECT_EQ(out ? "" : out.error().message.substr(0, row.error.size()), row.error);
    EXPECT_EQ(reports(*handle), row.reports);
    if (!out) continue;
    EXPECT_EQ(out->display_name, "Tessel Lite");
    EXPECT_EQ(out->engine, "vavu");
    EXPECT_EQ(out->backend, "alloy");
    EXPECT_EQ(out->compute, "cpu");
    // The two sources of the net plus the instrumental.
    EXPECT_EQ(out->stem_count, 3u);
    const std::vector<fs::path> files = {work / "stems/vocals.wav", work / "stems/other.wav",
                                         work / "stems/instrumental.wav", source};
    // The configuration says 44100, yet the stems must come back at the song's 48000 with all 0.5
    // x 48000 x 2 = 48000 samples.
    auto audio = read_checked(files, 48000, 48000);
    // Stem s is (s + 1) x the song away from the first window; the
    // instrumental is the one other stem.
    const auto& src = audio.at(source).samples;
    const auto& vocals = audio.at(files[0]).samples;
    const auto& other = audio.at(files[1]).samples;
    EXPECT_EQ(audio.at(files[2]).samples, other);
    double worst = 0;
    // Skips 8192 stereo frames, one chunk of the net's configuration, at either end. Of the 48000
    // samples, those from 16384 up to 31616 are compared.
    for (std::size_t i = 2 * 8192; i < src.size() - 2 * 8192; ++i) {
      worst = std::max(worst, std::abs(double(vocals[i]) - src[i]));
      worst = std::max(worst, std::abs(double(other[i]) - 2.0 * src[i]));
    }
    // A small tolerance instead of equality, since the stems went through a spectrum and back in
    // floating point.
    EXPECT_LT(worst, 1e-4);
  }
  if (old_tmpdir != nullptr) {
    ::setenv("TMPDIR", old_tmpdir, 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(separation_run_test::read_text(dir / "victim"), "victim");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
  // The planted link must be the only entry, so the run left no temporary file of its own under
  // any other name either.
  EXPECT_EQ(left, (std::vector<std::string>{fmt::format("ovri_ort_{}.onnx", ::getpid())}));
}

}  // namespace
