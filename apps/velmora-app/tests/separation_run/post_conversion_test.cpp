// Post-conversion of a run folder: the stems rewritten in place at the tier's
// bit depth (checked with soxi), other files untouched, nothing half-written
// left behind, at most three conversions at once.
#include "tools/separation_run/post_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "test_models.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

namespace run = velmora::app::tools::separation_run;
namespace fs = std::filesystem;
using separation_run_test::read_text;

// A 32-bit float stereo WAV made by sox.
void float_wav(const fs::path& path, int rate, double seconds, int freq) {
  auto r = test_support::run({"sox", "-n", "-r", std::to_string(rate), "-c", "2", "-e", "floating-point", "-b", "32",
                              path.string(), "synth", std::to_string(seconds), "sine", std::to_string(freq)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::string soxi(const char* flag, const fs::path& path) {
  auto r = test_support::run({"soxi", flag, path.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".dozozuva_")) out.push_back(e.path().filename().string());
  }
  return out;
}

class PostConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::have_program("sox")) GTEST_SKIP() << "sox not installed";
  }
  test_support::TempDir dir;
  common::Runtime runtime;
};

TEST_F(PostConversionTest, StemsTakeTheTiersDepthOthersStayAsTheyAre) {
  struct Row {
    std::string tier;
    int rate;
    std::vector<std::string> stems;
    std::string bits;  // after the run; "32" means untouched
  };
  const std::vector<Row> rows = {
      {"lite", 44100, {"vocals.wav", "instrumental.wav"}, "16"},
      {"core",
       48000,
       {"vocals.wav", "drums.wav", "bass.wav", "other.wav", "guitar.wav", "piano.wav", "instrumental.wav"},
       "24"},
      {"pro", 44100, {"vocals.wav"}, "32"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tier);
    const fs::path folder = dir / row.tier;
    fs::create_directories(folder);
    for (std::size_t i = 0; i < row.stems.size(); ++i)
      float_wav(folder / row.stems[i], row.rate, 0.5, 300 + 50 * int(i));
    // Files the conversion must leave alone.
    test_support::write_file(folder / "notes.txt", std::string("notes"));
    float_wav(folder / "mix.WAV", row.rate, 0.1, 200);
    const std::string mix_before = read_text(folder / "mix.WAV");

    run::post_convert_stems(runtime, folder, row.tier);

    for (const auto& stem : row.stems) {
      SCOPED_TRACE(stem);
      EXPECT_EQ(soxi("-b", folder / stem), row.bits);
      EXPECT_EQ(soxi("-r", folder / stem), std::to_string(row.rate));
      EXPECT_EQ(soxi("-c", folder / stem), "2");
      EXPECT_EQ(soxi("-s", folder / stem), std::to_string(row.rate / 2));
    }
    EXPECT_EQ(read_text(folder / "notes.txt"), "notes");
    EXPECT_EQ(read_text(folder / "mix.WAV"), mix_before);
    EXPECT_TRUE(temporaries(folder).empty());
  }
}

TEST_F(PostConversionTest, FailedConversionLeavesItsStemAndNoTemporaryFile) {
  float_wav(dir / "vocals.wav", 44100, 0.5, 440);
  test_support::write_file(dir / "broken.wav", std::string("RIFF this is not audio"));
  fs::create_directories(dir / "extra.wav");  // a folder of a stem's name is taken too, and fails

  // The run stops waiting at the first failure; the others go on on their
  // own. Wait for all three to give their permits back.
  std::mutex mutex;
  std::condition_variable changed;
  int released = 0;
  run::PostConversionOptions options;
  options.on_permit = [&](const fs::path&, bool holds) {
    std::lock_guard lock(mutex);
    if (!holds) ++released;
    changed.notify_all();
  };
  run::post_convert_stems(runtime, dir.path(), "lite", options);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return released == 3; }));
  }

  EXPECT_EQ(read_text(dir / "broken.wav"), "RIFF this is not audio");
  EXPECT_TRUE(fs::is_directory(dir / "extra.wav"));
  EXPECT_TRUE(temporaries(dir.path()).empty());
  // The good stem was converted or kept whole as 32-bit float, never damaged.
  const auto bits = soxi("-b", dir / "vocals.wav");
  EXPECT_TRUE(bits == "16" || bits == "32") << bits;
  EXPECT_EQ(soxi("-s", dir / "vocals.wav"), "22050");

  // One stem alone: the texts of the failing step.
  auto engine = velmora::dozozuva::new_dozozuva_engine();
  ASSERT_TRUE(engine);
  auto permits = std::make_shared<velmora::dozozuva::JobSemaphore>(3);
  auto failed = run::run_transcode_job(runtime, dir / "broken.wav", permits, *engine, 1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Transcode failed for " + (dir / "broken.wav").string() + ": "))
      << failed.error().message;
  EXPECT_TRUE(temporaries(dir.path()).empty());
  EXPECT_EQ(permits->available(), 3u);
}

// Even with an engine that would take more, no more than three stems of a
// run are converted at once.
TEST_F(PostConversionTest, AtMostThreeConversionsAtOnce) {
  const std::vector<std::string> stems = {"a.wav", "b.wav", "c.wav", "d.wav", "e.wav", "f.wav", "g.wav", "h.wav"};
  for (const auto& s : stems) float_wav(dir / s, 44100, 3.0, 440);
  std::mutex mutex;
  int holding = 0, most = 0, started = 0;
  run::PostConversionOptions options;
  options.engine = std::make_shared<const velmora::dozozuva::DozozuvaEngine>(16);
  options.on_permit = [&](const fs::path&, bool holds) {
    std::lock_guard lock(mutex);
    holding += holds ? 1 : -1;
    started += holds ? 1 : 0;
    most = std::max(most, holding);
  };
  run::post_convert_stems(runtime, dir.path(), "core", options);
  EXPECT_EQ(started, 8);
  EXPECT_EQ(holding, 0);
  EXPECT_LE(most, 3);
  EXPECT_GE(most, 2);
  for (const auto& s : stems) EXPECT_EQ(soxi("-b", dir / s), "24") << s;
}

}  // namespace
