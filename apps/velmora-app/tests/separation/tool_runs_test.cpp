// The split jobs with real child processes: the stand-ins of tool_fake.h run
// by Debian's python3 from a temporary working folder. Which demucs model a
// selection runs, which stems come back and what the instrumental mix holds
// (against numpy), demucs' progress bar and endings, full pipes, and runs of
// one file in the same second.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "deadline.h"
#include "mix_oracle.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"
#include "tool_tree.h"
#include "tools/ensemble/ensemble.h"
#include "tools/output_dirs/run_folder.h"
#include "tools/stems/demucs.h"

namespace {

namespace fs = std::filesystem;
namespace stems = velmora::app::tools::stems;
using common::Json;
using separation_test::within;

// The stage is an owned string because the callback only lends a string_view. The defaulted
// comparison lets a test compare a whole run's reports, count and order included, in one
// EXPECT_EQ.
struct Report {
  std::string stage;
  std::int64_t percent;
  bool operator==(const Report&) const = default;
};

// Each test gets its own temporary tree, but the working directory belongs to the whole process,
// so these tests must not run side by side in one process.
class ToolRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("PYTHONPATH");
    // Read before the directory change below. TearDown goes back there while the fixture's
    // members, and with them the temporary folder, still exist.
    previous_ = fs::current_path();
    // "python -m demucs" finds the stand-in from the working folder.
    fs::current_path(tree_.work());
  }
  void TearDown() override { fs::current_path(previous_); }

  // The callback holds `this`, so it must not outlive the fixture. The lock allows it to be called
  // from a different thread than the one reading the reports.
  velmora::app::tools::progress::ProgressCallback collect() {
    return [this](std::string_view stage, std::int64_t percent) {
      std::lock_guard lock(mutex_);
      reports_.push_back({std::string(stage), percent});
    };
  }
  // Hands over what was collected and leaves the list empty, so a loop over rows starts each row
  // from nothing.
  std::vector<Report> reports() {
    std::lock_guard lock(mutex_);
    return std::exchange(reports_, {});
  }

  common::Result<stems::DemucsResult> demucs(const std::string& name, const std::vector<std::string>& selection,
                                             const fs::path& run_dir) {
    return within(std::chrono::seconds(60), [&] {
      return stems::run_demucs_split({.input = tree_.source(name),
                                      .run_dir = run_dir,
                                      .mode = stems::choose_stem_mode(selection),
                                      .selection = selection,
                                      .progress = collect()});
    });
  }

  // Declaration order matters: tree_ and out_ are initialised from dir_, so dir_ has to come
  // first, and it is destroyed after them.
  test_support::TempDir dir_;
  separation_test::ToolTree tree_{dir_.path()};
  fs::path out_ = dir_ / "out";
  fs::path previous_;
  std::mutex mutex_;
  std::vector<Report> reports_;
};

double size_mb_of(const fs::path& path) { return static_cast<double>(fs::file_size(path)) / 1024.0 / 1024.0; }

// Every row runs first and is checked for its command line, listed stems and files. The mixes are
// only gathered on the way and compared in one batch at the end.
TEST_F(ToolRunsTest, DemucsSelections) {
  struct Listed {
    std::string stem_type, label, file;
    bool operator==(const Listed&) const = default;
  };
  struct Row {
    std::string name;
    std::vector<std::string> selection;
    Json scenario;                   // files demucs leaves out or writes as .mp3
    std::string model;               // "-n"
    bool two_stems;                  // "--two-stems" "vocals"
    std::vector<Listed> listed;      // the stems reported, in order
    std::vector<std::string> mixed;  // the files summed into instrumental.wav; empty: no mix file
  };
  const Json mp3_bass = {{"skip", {"bass.wav"}}, {"raw_files", {{"bass.mp3", "ID3"}}}};
  // Drums, bass and other are all the accompaniment of the four-stem model, so vocals.wav is the
  // only WAV left and a mix has no input.
  const Json all_mp3 = {{"skip", {"drums.wav", "bass.wav", "other.wav"}},
                        {"raw_files", {{"drums.mp3", "ID3"}, {"bass.mp3", "ID3"}, {"other.mp3", "ID3"}}}};
  // Vocals, alone or with instrumental, run as two stems, where demucs' own no_vocals.wav serves
  // as the instrumental. Piano or guitar needs the six-stem model; the other rows use four stems.
  // A mix sums every accompaniment WAV, selected or not: "guitar and instrumental" sums five
  // files.
  const std::vector<Row> rows = {
      {"default selection",
       stems::default_selection(),
       Json::object(),
       "htdemucs",
       false,
       {{"vocals", "Vocals", "vocals.wav"},
        {"drums", "Drums", "drums.wav"},
        {"bass", "Bass", "bass.wav"},
        {"instrumental", "Instrumental", "instrumental.wav"}},
       {"drums.wav", "bass.wav", "other.wav"}},
      {"vocals only", {"vocals"}, Json::object(), "htdemucs", true, {{"vocals", "Vocals", "vocals.wav"}}, {}},
      {"vocals and instrumental",
       {"vocals", "instrumental"},
       Json::object(),
       "htdemucs",
       true,
       {{"vocals", "Vocals", "vocals.wav"}, {"instrumental", "Instrumental", "no_vocals.wav"}},
       {}},
      {"piano", {"piano"}, Json::object(), "htdemucs_6s", false, {{"piano", "Piano", "piano.wav"}}, {}},
      {"guitar and instrumental",
       {"guitar", "instrumental"},
       Json::object(),
       "htdemucs_6s",
       false,
       {{"guitar", "Guitar", "guitar.wav"}, {"instrumental", "Instrumental", "instrumental.wav"}},
       {"drums.wav", "bass.wav", "guitar.wav", "piano.wav", "other.wav"}},
      {"empty selection", {}, Json::object(), "htdemucs", false, {}, {}},
      {"unknown stem type", {"flute"}, Json::object(), "htdemucs", false, {}, {}},
      {"an .mp3 is listed, never mixed",
       {"bass", "instrumental"},
       mp3_bass,
       "htdemucs",
       false,
       {{"bass", "Bass", "bass.mp3"}, {"instrumental", "Instrumental", "instrumental.wav"}},
       {"drums.wav", "other.wav"}},
      {"only .mp3 accompaniment: no mix",
       {"drums", "instrumental"},
       all_mp3,
       "htdemucs",
       false,
       {{"drums", "Drums", "drums.mp3"}},
       {}},
      {"a missing stem file is skipped",
       {"vocals", "drums", "bass"},
       {{"skip", {"drums.wav"}}},
       "htdemucs",
       false,
       {{"vocals", "Vocals", "vocals.wav"}, {"bass", "Bass", "bass.wav"}},
       {}},
  };
  // mixed_rows runs parallel to mixes, so index i names the row a failed check came from.
  std::vector<separation_test::MixJob> mixes;
  std::vector<std::string> mixed_rows;
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The number gives each row its own source name, and so its own scenario entry and its own
    // record file.
    const std::string name = fmt::format("sel{}.wav", ++n);
    tree_.set(name, row.scenario);
    const fs::path run_dir = out_ / fmt::format("sel{}_20250314_093012", n);
    auto result = demucs(name, row.selection, run_dir);
    // An assertion, not an expectation, because the result is dereferenced below.
    ASSERT_TRUE(result.has_value()) << result.error().message;

    const Json record = tree_.record(name);
    // This is the command line the child itself read from /proc, not what the caller meant to
    // pass.
    const auto argv = record["argv"].get<std::vector<std::string>>();
    const auto model_at = std::find(argv.begin(), argv.end(), "-n");
    ASSERT_NE(model_at, argv.end());
    EXPECT_EQ(*(model_at + 1), row.model);
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--two-stems") != argv.end(), row.two_stems);

    const fs::path track = run_dir / row.model / fmt::format("sel{}", n);
    EXPECT_EQ(result->model_used, row.model);
    EXPECT_EQ(result->output_dir, track.string());
    // Comparing vectors checks the order of the stems as well as their names. The folder is
    // checked apart, since only the file name is kept here.
    std::vector<Listed> listed;
    for (const auto& stem : result->stems) {
      listed.push_back({stem.stem_type, stem.label, fs::path(stem.path).filename().string()});
      EXPECT_EQ(fs::path(stem.path).parent_path(), track);
      EXPECT_DOUBLE_EQ(stem.size_mb, size_mb_of(stem.path));
    }
    EXPECT_EQ(listed, row.listed);

    const fs::path mix = track / "instrumental.wav";
    // Checked both ways: a two-stem run or one without usable WAVs must not leave an
    // instrumental.wav behind.
    EXPECT_EQ(fs::exists(mix), !row.mixed.empty());
    if (row.mixed.empty()) continue;
    separation_test::MixJob job{.mix = mix, .inputs = {}};
    for (const auto& f : row.mixed) job.inputs.push_back(track / f);
    mixes.push_back(std::move(job));
    mixed_rows.push_back(row.name);
  }
  // What each mix file holds, against numpy over the files it was made from.
  const auto checks = separation_test::check_mixes(mixes);
  // The loop below indexes mixes' parallel list by the checks' index, so a differing count has to
  // stop the test.
  ASSERT_EQ(checks.size(), mixes.size());
  for (std::size_t i = 0; i < checks.size(); ++i) {
    SCOPED_TRACE(mixed_rows[i]);
    // No tolerance. Stem amplitudes differ (0.1, 0.2, 0.3 and so on), so a dropped or doubled stem
    // shows. The six-stem accompaniment adds up to 0.2 + 0.3 + 0.4 + 0.5 + 0.6 = 2.0, past full
    // scale, so clipping would show too.
    EXPECT_EQ(checks[i].max_diff, 0.0);
    EXPECT_EQ(checks[i].frames, 64);
    EXPECT_EQ(checks[i].channels, 2);
    EXPECT_EQ(checks[i].rate, 44100);
    EXPECT_EQ(checks[i].subtype, "FLOAT");
  }
}

// demucs' standard error: its "\r"-drawn bar gives one report per redraw, in
// order; error lines from the first one on make the failure text.
TEST_F(ToolRunsTest, DemucsProgressAndEndings) {
  // The literals join into one string with a single "\n" at its end, so a reader that split on
  // newlines alone would see one line instead of five redraws.
  const std::string bar =
      "  0%|          | 0.0/5.85 [00:00<?, ?seconds/s]\r"
      " 25%|##5       | 1.46/5.85 [00:01<00:03]\r"
      " 50%|#####     | 2.93/5.85 [00:02<00:02]\r"
      " 75%|#######5  | 4.39/5.85 [00:03<00:01]\r"
      "100%|##########| 5.85/5.85 [00:04<00:00]\n";
  struct Row {
    std::string name;
    Json scenario;
    std::vector<std::int64_t> percents;  // every report's percent ("Separating")
    std::string error;                   // empty: success
  };
  // In the odd percents only " 12.9%|" (cut to 12) and "+7%|" count. 3e19 is above the largest
  // int64, about 9.22e18, where a plain cast would be undefined, and "42%" has no bar after it. In
  // the traceback row the warning before the first error line is dropped, while the indented
  // "File" line after it is kept.
  const std::vector<Row> rows = {
      {"a bar drawn with carriage returns", {{"stderr_raw", bar}}, {0, 25, 50, 75, 100}, ""},
      {"a bar ended by \\r\\n", {{"stderr_raw", " 10%|#   |\r\n 20%|##  |\r\n"}}, {10, 20}, ""},
      {"odd percents are ignored, fractions truncated",
       {{"stderr_raw",
         "nan%|x|\rinf%|x|\r-5%|x|\r3e19%|x|\rabc%|x|\r 12.9%|#|\r+7%|x|\r1e39%|x|\r"
         "42% without a bar\n"}},
       {12, 7},
       ""},
      {"a traceback after the bar",
       {{"stderr_raw", bar},
        {"stderr",
         {"UserWarning: something", "Traceback (most recent call last):", "  File \"demucs\", line 1",
          "RuntimeError: out of memory"}},
        {"exit", 1}},
       {0, 25, 50, 75, 100},
       "Demucs failed: Traceback (most recent call last):\n  File \"demucs\", line 1\nRuntimeError: out of "
       "memory\n"},
      {"bar lines never count as error lines",
       {{"stderr", {"Exception: bad input", "50%|Error|"}}, {"exit", 2}},
       {50},
       "Demucs failed: Exception: bad input\n"},
      {"exit 1 with nothing that looks like an error",
       {{"stderr", {"just a warning"}}, {"exit", 1}},
       {},
       "Demucs failed with unknown error"},
      {"killed by a signal",
       {{"stderr_raw", bar}, {"signal", true}},
       {0, 25, 50, 75, 100},
       "Demucs failed with unknown error"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = fmt::format("bar{}.wav", ++n);
    tree_.set(name, row.scenario);
    auto result = demucs(name, {"vocals", "drums"}, out_ / fmt::format("bar{}", n));
    // An empty string stands for success, so one comparison covers both an unexpected failure and
    // a wrong message.
    EXPECT_EQ(result.has_value() ? "" : result.error().message, row.error);
    std::vector<Report> expected;
    for (auto p : row.percents) expected.push_back({"Separating", p});
    // Also empties the list, which the next row relies on.
    EXPECT_EQ(reports(), expected);
  }
}

// A child that writes a mebibyte to each stream ends, whatever we read.
TEST_F(ToolRunsTest, FullPipesNeverStall) {
  // 1 << 20 is 1,048,576 bytes, well over Linux's usual 64 KiB pipe buffer. A child blocks in its
  // write unless the parent keeps draining both streams, and the time limit turns such a stall
  // into a failure.
  const Json loud = {{"stdout_bytes", 1 << 20}, {"stderr_bytes", 1 << 20}};
  tree_.set("loud.wav", loud);
  auto split = demucs("loud.wav", {"vocals"}, out_ / "loud");
  ASSERT_TRUE(split.has_value()) << split.error().message;
  // The two-stem run also writes no_vocals.wav, but only the selected vocals are reported.
  EXPECT_EQ(split->stems.size(), 1u);

  // Starts as a copy of `loud`, so the progress line and the result have to be picked out from
  // among the filler.
  Json ensemble = loud;
  ensemble["stdout"] = {R"({"stage":"ensembling","percent":30})"};
  ensemble["result"] = {{"stems", Json::array()}, {"outputDir", "$OUT"}, {"durationMs", 1}, {"modelUsed", "ens"}};
  tree_.set("loud2.wav", ensemble);
  auto run = within(std::chrono::seconds(60), [&] {
    return velmora::app::tools::ensemble::run_ensemble_job(
        {.input = tree_.source("loud2.wav"), .run_dir = out_ / "loud2", .progress = collect()});
  });
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(run->model_used, "ens");
  // The list was not emptied after the demucs run, so this also shows that neither that run nor
  // any filler line gave a report.
  EXPECT_EQ(reports(), (std::vector<Report>{{"ensembling", 30}}));
}

// Accompaniment stems of another layout: the mix is refused, the warning
// logged, and the run succeeds with the stems it has.
TEST_F(ToolRunsTest, AMixOfOtherLayoutsIsLeftOut) {
  // Has to exist before the run, or the warning would be missed.
  test_support::LogCapture log("warn");
  // "wavs" replaces the default stems, so no vocals.wav is written. Drums keeps the defaults of 2
  // channels at 44100 Hz. Bass, being mono, is the first to differ, which is why the warning names
  // it and not other.wav.
  tree_.set(
      "layouts.wav",
      {{"wavs",
        {{{"name", "drums.wav"}}, {{"name", "bass.wav"}, {"channels", 1}}, {{"name", "other.wav"}, {"rate", 48000}}}}});
  const fs::path run_dir = out_ / "layouts_20250314_093012";
  auto split = demucs("layouts.wav", {"drums", "instrumental"}, run_dir);
  ASSERT_TRUE(split.has_value()) << split.error().message;
  const fs::path track = run_dir / "htdemucs" / "layouts";
  ASSERT_EQ(split->stems.size(), 1u);
  EXPECT_EQ(split->stems[0].stem_type, "drums");
  EXPECT_EQ(split->stems[0].path, (track / "drums.wav").string());
  EXPECT_FALSE(fs::exists(track / "instrumental.wav"));
  EXPECT_NE(log.text().find(fmt::format("WARN velmora_lib::tools::stems: Failed to generate instrumental mix: "
                                        "Cannot mix {}: 1 channels at 44100 Hz, the first file has 2 channels at "
                                        "44100 Hz",
                                        (track / "bass.wav").string())),
            std::string::npos)
      << log.text();
}

// Without the ensemble script the run fails after its folder was made and
// before any child ran.
TEST_F(ToolRunsTest, EnsembleScriptMissing) {
  fs::remove(tree_.tools() / "ensemble_stems.py");
  const fs::path run_dir = out_ / "noscript_20250314_093012";
  auto run = velmora::app::tools::ensemble::run_ensemble_job(
      {.input = tree_.source("noscript.wav"), .run_dir = run_dir, .progress = collect()});
  EXPECT_EQ(run.has_value() ? "" : run.error().message, "ensemble_stems.py not found");
  EXPECT_TRUE(fs::is_directory(run_dir));
  EXPECT_TRUE(tree_.record("noscript.wav").is_null());
}

// Two runs of one file in the same second: each gets a folder of its own.
TEST_F(ToolRunsTest, SameSecondRunsGetTwoFolders) {
  const fs::path wished = out_ / "twice_20250314_093012";
  // Sized before the threads start: each thread writes only its own element, so no lock is needed,
  // whereas growing the vector would move elements under them.
  std::vector<std::string> outputs(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // `i` is copied because the loop goes on changing it. The other captures are references, good
    // until the join below.
    threads.emplace_back([&, i] {
      auto r = stems::run_demucs_split({.input = tree_.source("twice.wav"),
                                        .run_dir = wished,
                                        .mode = stems::DemucsStemMode::TwoStems,
                                        .selection = {"vocals"}});
      // A failure puts its message in place of the path, so it shows up in the comparison.
      outputs[i] = r ? r->output_dir : r.error().message;
    });
  }
  within(std::chrono::seconds(60), [&] {
    for (auto& t : threads) t.join();
    return 0;
  });
  // Which thread gets the plain name is left to chance, so the results are sorted. '/' sorts
  // before '_', which puts the folder without a suffix first.
  std::sort(outputs.begin(), outputs.end());
  const fs::path second = out_ / "twice_20250314_093012_2";
  EXPECT_EQ(outputs,
            (std::vector<std::string>{(wished / "htdemucs/twice").string(), (second / "htdemucs/twice").string()}));
  EXPECT_TRUE(fs::exists(wished / "htdemucs/twice/vocals.wav"));
  EXPECT_TRUE(fs::exists(second / "htdemucs/twice/vocals.wav"));
}

// Rows run against the same prepared tree, and each wishes for a different name, so a folder made
// for one row doesn't shift the suffix of another.
TEST(RunFolderTest, ClaimsANewFolder) {
  test_support::TempDir dir;
  fs::create_directories(dir / "stems" / "song_1");
  fs::create_directories(dir / "stems" / "song_1_2");
  std::ofstream(dir / "stems" / "file_1") << "x";
  std::ofstream(dir / "plain") << "x";
  struct Row {
    std::string name;
    fs::path wished;
    std::string made;  // the folder made, relative to dir; empty on error
    std::string error;
  };
  // song_1 and song_1_2 both exist, so the next free suffix is _3. file_1 is a plain file, yet it
  // blocks its name just as a folder would. A parent that is a file can't be solved by a suffix,
  // so that row ends in an error.
  const std::vector<Row> rows = {
      {"new name, parents made", dir / "a" / "b" / "run_1", "a/b/run_1", ""},
      {"taken twice", dir / "stems" / "song_1", "stems/song_1_3", ""},
      {"a file takes the name too", dir / "stems" / "file_1", "stems/file_1_2", ""},
      {"a parent that is a file", dir / "plain" / "run_1", "", "Failed to create output dir: Not a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto made = velmora::app::tools::claim_run_folder(row.wished);
    EXPECT_EQ(made ? "" : made.error().message, row.error);
    if (!made) continue;
    EXPECT_EQ(*made, dir / row.made);
    EXPECT_TRUE(fs::is_directory(*made));
    EXPECT_TRUE(fs::is_empty(*made));
  }
}

TEST(RunFolderTest, Names) {
  const char* previous = std::getenv("TZ");
  // Copied at once because the setenv below may invalidate the pointer from getenv. The optional
  // keeps an unset TZ apart from an empty one.
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::time_t when = 1741944612;  // 2025-03-14 09:30:12 UTC
  struct Row {
    std::string source;
    std::string folder;
  };
  // Only the last extension goes, and a leading dot doesn't start one. A path without a usable
  // file name leaves just "_" and the time. The byte 0xff is not valid UTF-8 and becomes U+FFFD,
  // written here as its three bytes ef bf bd.
  const std::vector<Row> rows = {
      {"/music/song.mp3", "song_20250314_093012"},
      {"/music/live.take.flac", "live.take_20250314_093012"},
      {"/music/.hidden", ".hidden_20250314_093012"},
      {"/music/noext", "noext_20250314_093012"},
      {"-rf.wav", "-rf_20250314_093012"},
      {"/music/", "_20250314_093012"},
      {"/music/..", "_20250314_093012"},
      {"/music/bad\xff.wav", "bad\xef\xbf\xbd_20250314_093012"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source);
    EXPECT_EQ(velmora::app::tools::run_folder_name(row.source, when), row.folder);
  }
  // The time zone is process-wide, so it is put back for later tests, and tzset makes the C
  // library read it again.
  if (saved)
    ::setenv("TZ", saved->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
