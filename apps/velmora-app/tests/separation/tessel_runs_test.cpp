// Both Tessel script runs over shared memory, with a stand-in script run by
// the real interpreter through the proteus runtime's ".proteus-deps/bin/python"
// link: what the child sees, how each ending is reported, and that no
// segment outlives a run.

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <unistd.h>

#include "deadline.h"
#include "fake_script.h"
#include "ovri/models/proteus_env.h"
#include "quib_vespat/quib_writer.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "tools/marlwind/marlwind.h"
#include "tools/tessel_core_proteus/tessel_core_proteus.h"

namespace {

namespace fs = std::filesystem;
namespace script = velmora::app::tools::script;
using common::Json;
using separation_test::appears;
using separation_test::within;

const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

Json read_json(const fs::path& path) {
  std::ifstream in(path);
  return Json::parse(in);
}

void write_json(const fs::path& path, const Json& value) {
  // The output folder may not exist yet, since the scenario is written before the runner gets to
  // work.
  fs::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // a child can read it.
  std::ofstream(path) << value.dump();
}

// Segments mapped into this process: a segment a run failed to release
// stays mapped here.
std::vector<std::string> mapped_segments() {
  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> out;
  for (std::string line; std::getline(maps, line);) {
    // The kernel goes on listing a mapping under its path after the file is unlinked, so a segment
    // whose name is gone but whose memory is still held is found too.
    if (line.find("/dev/shm/s_") != std::string::npos) out.push_back(line);
  }
  return out;
}

// The outcome of either runner, in one shape.
struct Outcome {
  std::string error;  // empty on success
  std::string model_used;
  std::uint64_t duration_ms = 0;
  std::size_t stems = 0;
};

template <class R>
Outcome outcome_of(const common::Result<R>& r) {
  // On failure the other fields keep their defaults, so a test that expects success checks `error`
  // before it looks at them.
  if (!r) return {.error = r.error().message};
  return {.error = "", .model_used = r->model_used, .duration_ms = r->duration_ms, .stems = r->stems.size()};
}

// Decides which runner is called and, with it, where the segment name stands in the child's
// command line: index 6 for Core, index 8 for Lite.
enum class Tier { Core, Lite };

class TesselRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libsodium has to be initialised before it is used for hashing below. It returns 0 the first
    // time and 1 when already done, so each test of the fixture may call it.
    ASSERT_GE(sodium_init(), 0);
    // Copied into a string before the variable is removed. It has to be absent during the tests,
    // so that a PYTHONPATH seen by a child can only have come from the runner.
    saved_pythonpath_ =
        std::getenv("PYTHONPATH") ? std::optional<std::string>(std::getenv("PYTHONPATH")) : std::nullopt;
    ::unsetenv("PYTHONPATH");
    ::setenv("VELMORA_MODEL_KEY", kKeyHex.c_str(), 1);
    ::setenv("VELMORA_MODEL_KEY_FILE", "/secret/key", 1);
    ::setenv("VELMORA_KEYCHAIN", "file:/secret/keychain", 1);
    ::setenv("VELMORA_TEST_INHERITED", "yes", 1);

    work_ = dir_ / "work";
    tools_ = work_ / "tools" / "model-tools";
    fs::create_directories(tools_);
    for (const char* name : {"bsroformer_inference.py", "marlwind_inference.py"}) {
      std::ofstream(tools_ / name) << separation_test::kFakeScript;
    }
    config_dir_ = work_ / "models" / "bs-roformer" / "bs-roformer-sw";
    fs::create_directories(config_dir_);
    config_file_ = work_ / "models" / "mdx" / "vocals-mdx23c" / "config.yaml";
    fs::create_directories(config_file_.parent_path());
    std::ofstream(config_file_) << "model: {}\n";
    python_ = ovri::models::proteus_python_path(dir_ / "proteus");
    fs::create_directories(python_.parent_path());
    // The runners find the interpreter through the path a real runtime would have, and the link
    // leads to the system's Python.
    fs::create_symlink("/usr/bin/python3", python_);
    input_ = dir_ / "song.wav";
    std::ofstream(input_) << "RIFF";

    // The model container and the digest of its payload (libsodium's SHA-256).
    ovri::quib_vespat::testing::QuibRecipe recipe;
    // Bytes 0 to 31, the same key that kKeyHex spells out, so the provider loaded below can open
    // this container.
    for (std::size_t i = 0; i < 32; ++i) recipe.key[i] = static_cast<std::uint8_t>(i);
    // This length reappears as the `--shm-size` argument and as the segment length the child
    // reports.
    recipe.plain.resize(300000);
    // A fixed seed gives the same payload, and so the same digest, on each run.
    std::mt19937 rng(7);
    for (auto& b : recipe.plain) b = static_cast<std::uint8_t>(rng());
    model_ = dir_ / "cache" / "quib-tessel-1" / "model.quib";
    test_support::write_file(model_, ovri::quib_vespat::testing::build_quib(recipe));
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, recipe.plain.data(), recipe.plain.size());
    // Two digits for each of the 32 bytes and one place for the terminating zero that
    // sodium_bin2hex writes.
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    payload_sha256_ = hex;
    ASSERT_TRUE(keys_.load({.key_hex = kKeyHex}).has_value());
    // A descriptor this process holds without close-on-exec, as a pipe of a
    // concurrent run may be at the moment a child starts: no child may get it.
    ASSERT_EQ(::pipe(stray_), 0);
  }

  void TearDown() override {
    ::close(stray_[0]);
    ::close(stray_[1]);
    // The environment belongs to the whole process; anything left here would reach the tests that
    // follow.
    for (const char* name :
         {"VELMORA_MODEL_KEY", "VELMORA_MODEL_KEY_FILE", "VELMORA_KEYCHAIN", "VELMORA_TEST_INHERITED"})
      ::unsetenv(name);
    if (saved_pythonpath_) ::setenv("PYTHONPATH", saved_pythonpath_->c_str(), 1);
  }

  script::LookupRoots roots() const { return {.working_dir = work_, .executable = work_ / "bin" / "velmora"}; }

  // Runs one tier into `out` with the scenario written there first.
  Outcome run(Tier tier, const fs::path& out, const Json& scenario, const fs::path& model = {},
              const fs::path& python = {}) {
    write_json(out / "scenario.json", scenario);
    auto progress = [this](std::string_view stage, std::int64_t percent) {
      // ConcurrentRunsEndIndependently calls `run` from two threads, and both callbacks append to
      // this one list.
      std::lock_guard lock(mutex_);
      progress_.emplace_back(std::string(stage), percent);
    };
    script::TesselScriptRun r;
    r.python = python.empty() ? python_ : python;
    r.input_audio = input_;
    r.output_dir = out;
    r.model_file = model.empty() ? model_ : model;
    r.keys = &keys_;
    r.progress = progress;
    r.roots = roots();
    if (tier == Tier::Core) {
      // The command line expected for Core carries precision and chunk size but no
      // `--num-overlap`: an overlap of 0 is left out.
      r.options.precision = "fp16";
      r.options.chunk_size = 294400;
      r.options.num_overlap = 0;
      return outcome_of(velmora::app::tools::tessel_core_proteus::run_tessel_core_proteus(r));
    }
    // The reverse of Core: `auto` and a chunk size of 0 leave no trace in the command line, while
    // the overlap of 4 is passed on.
    r.options.precision = "auto";
    r.options.chunk_size = 0;
    r.options.num_overlap = 4;
    return outcome_of(velmora::app::tools::marlwind::run_marlwind_quib(
        {.run = r, .config_file = config_file_, .model_type = ovri::quib_vespat::QuibModelType::Mdx23c}));
  }

  test_support::TempDir dir_;
  fs::path work_, tools_, config_dir_, config_file_, python_, input_, model_;
  std::string payload_sha256_;
  ovri::quib_vespat::KeyProvider keys_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::int64_t>> progress_;
  std::optional<std::string> saved_pythonpath_;
  int stray_[2] = {-1, -1};
};

// What the child gets: its command line by position, its environment, its
// descriptors and standard input, and the model bytes in the segment.
TEST_F(TesselRunsTest, WhatTheChildSees) {
  struct Row {
    std::string name;
    Tier tier;
    std::string script;
    std::string model_used_written;
    std::string model_used;
  };
  const std::vector<Row> rows = {
      {"Tessel Core", Tier::Core, "bsroformer_inference.py", "bs_roformer", "bs_roformer"},
      {"Tessel Lite", Tier::Lite, "marlwind_inference.py", "scnet_xl_ihf", "quib-tessel-lite-1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The list belongs to the fixture and would otherwise carry the first tier's event into the
    // second.
    progress_.clear();
    const auto out = dir_ / ("out-" + row.script);
    const Outcome o = within(std::chrono::seconds(60), [&] {
      return run(row.tier, out, {{"model_used", row.model_used_written}});
    });
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.model_used, row.model_used);
    EXPECT_EQ(o.stems, 1u);
    EXPECT_NE(o.duration_ms, 987654321u);  // the runner's own measurement
    EXPECT_LT(o.duration_ms, 60000u);
    EXPECT_EQ(progress_, (std::vector<std::pair<std::string, std::int64_t>>{{"separating", 40}}));

    const Json rec = read_json(out / "fake-record.json");
    const auto argv = rec["argv"].get<std::vector<std::string>>();
    ASSERT_GE(argv.size(), 9u);
    // The name is new for each run, so it is taken from the command line. Index 0 is the script;
    // Lite has two more arguments, `--model-type` and its value, in front of the name. The size
    // check above covers index 8.
    const std::string shm_name = argv[row.tier == Tier::Core ? 6 : 8];
    // `s_` and 27 hexadecimal digits. Since `expected` below borrows this very name, its form is
    // tested only here.
    EXPECT_EQ(shm_name.size(), 29u);
    EXPECT_TRUE(shm_name.starts_with("s_"));
    EXPECT_EQ(shm_name.find_first_not_of("0123456789abcdef", 2), std::string::npos);
    std::vector<std::string> expected;
    if (row.tier == Tier::Core) {
      expected = {(tools_ / row.script).string(),
                  input_.string(),
                  out.string(),
                  "--model-dir",
                  config_dir_.string(),
                  "--shm-name",
                  shm_name,
                  "--shm-size",
                  "300000",
                  "--precision",
                  "fp16",
                  "--chunk-size",
                  "294400"};
    } else {
      expected = {(tools_ / row.script).string(),
                  input_.string(),
                  out.string(),
                  "--model-dir",
                  model_.parent_path().string(),
                  "--model-type",
                  "mdx23c",
                  "--shm-name",
                  shm_name,
                  "--shm-size",
                  "300000",
                  "--config",
                  config_file_.string(),
                  "--num-overlap",
                  "4"};
    }
    EXPECT_EQ(argv, expected);
    const auto& env = rec["env"];
    if (row.tier == Tier::Lite) {
      // Lite points Python at the tools folder. Core sets nothing, and SetUp removed whatever was
      // inherited.
      EXPECT_EQ(env.value("PYTHONPATH", ""), tools_.string());
    } else {
      EXPECT_FALSE(env.contains("PYTHONPATH"));
    }
    EXPECT_EQ(env.value("VELMORA_TEST_INHERITED", ""), "yes");
    for (const char* secret : {"VELMORA_MODEL_KEY", "VELMORA_MODEL_KEY_FILE", "VELMORA_KEYCHAIN"}) {
      EXPECT_FALSE(env.contains(secret)) << secret;
    }
    // An empty list although the fixture holds a pipe open without close-on-exec, so the runner
    // has to keep stray descriptors from the child.
    EXPECT_EQ(rec["fds"], Json::array());
    EXPECT_EQ(rec["stdin"], "/dev/null");
    EXPECT_EQ(rec["stdin_text"], "");
    EXPECT_EQ(rec["shm_length"], 300000);
    // The digest was taken of the plain payload, so a match means the child found decrypted bytes
    // in the segment, complete and in order.
    EXPECT_EQ(rec["shm_sha256"], payload_sha256_);
    // Name and mapping are released separately: this looks for the name, the next check for memory
    // still mapped in this process.
    EXPECT_FALSE(fs::exists("/dev/shm/" + shm_name));
    EXPECT_EQ(mapped_segments(), std::vector<std::string>{});
  }
}

// Every ending but a clean exit with a result is a failure with its text,
// and no ending leaves a segment behind.
TEST_F(TesselRunsTest, Failures) {
  auto bad = dir_ / "bad.quib";
  std::ofstream(bad, std::ios::binary) << std::string(64, 'X');
  // The loader is asked for its own text, so the row tests the prefix the runners put before it
  // without repeating the loader's wording.
  const auto bad_text = ovri::quib_vespat::load_quib_payload(bad, keys_).error().message;
  struct Row {
    std::string name;
    Json scenario;
    fs::path model;
    fs::path python;
    bool child_started;
    std::string error;  // for both tiers
  };
  // For a failed exit the text is taken from stderr starting at the traceback: the warning before
  // it is dropped, and with no such line the reason is `unknown error`. The exit counts before the
  // output, so a signal after a valid result line is still a failure. Column 43 in the parse error
  // is the closing brace of the 43-character result, where the parser knows the field is missing.
  const std::vector<Row> rows = {
      {"exit 1 after a traceback",
       {{"stderr",
         {"UserWarning: slow", "Traceback (most recent call last):", "  File \"x.py\", line 1", "ValueError: bad"}},
        {"exit", 1}},
       {},
       {},
       true,
       "Model separation failed: Traceback (most recent call last):\n  File \"x.py\", line 1\nValueError: bad\n"},
      {"exit 1 without error lines",
       {{"stderr", {"just a warning"}}, {"exit", 1}},
       {},
       {},
       true,
       "Model separation failed: unknown error"},
      {"a signal after the result line", {{"signal", true}}, {}, {}, true, "Model separation failed: unknown error"},
      {"no result line", {{"result", nullptr}}, {}, {}, true, "Script produced no result"},
      {"an empty result line", {{"result", ""}}, {}, {}, true, "Script produced no result"},
      {"a result without modelUsed",
       {{"result", R"({"stems":[],"outputDir":"x","durationMs":5})"}},
       {},
       {},
       true,
       "Failed to parse result: missing field `modelUsed` at line 1 column 43"},
      {"a bad container", {}, bad, {}, false, "Model loading failed: " + bad_text},
      {"an interpreter that cannot start",
       {},
       {},
       dir_ / "no-python",
       false,
       "Failed to run inference: No such file or directory"},
  };
  for (const auto& row : rows) {
    for (Tier tier : {Tier::Core, Tier::Lite}) {
      SCOPED_TRACE(row.name + (tier == Tier::Core ? " (core)" : " (lite)"));
      // A folder for each row and tier, so a record found there can only come from this run.
      const auto out = dir_ / "fail" / (row.name + (tier == Tier::Core ? "-core" : "-lite"));
      const Outcome o =
          within(std::chrono::seconds(60), [&] { return run(tier, out, row.scenario, row.model, row.python); });
      EXPECT_EQ(o.error, row.error);
      EXPECT_EQ(fs::exists(out / "fake-record.json"), row.child_started);
      EXPECT_EQ(mapped_segments(), std::vector<std::string>{});
      // The segment's name is known from the child's record alone; without one, the look at the
      // mappings has to do.
      if (row.child_started) {
        const auto argv = read_json(out / "fake-record.json")["argv"].get<std::vector<std::string>>();
        EXPECT_FALSE(fs::exists("/dev/shm/" + argv[tier == Tier::Core ? 6 : 8]));
      }
    }
  }
}

// A script that writes a mebibyte to each stream before its result.
TEST_F(TesselRunsTest, LargeOutputOnBothStreams) {
  // A mebibyte is more than a pipe holds, 64 KiB by default on Linux. A runner that read one
  // stream to its end before the other would leave the child blocked on the full one, and neither
  // would finish.
  const Json scenario = {{"stdout_bytes", 1 << 20}, {"stderr_bytes", 1 << 20}, {"model_used", "bs-roformer"}};
  for (Tier tier : {Tier::Core, Tier::Lite}) {
    const Outcome o = within(std::chrono::seconds(60), [&] {
      return run(tier, dir_ / (tier == Tier::Core ? "big-core" : "big-lite"), scenario);
    });
    EXPECT_EQ(o.error, "");
    // Core reports the name as the script wrote it; Lite turns `bs-roformer` into `quib-tessel-1`.
    EXPECT_EQ(o.model_used, tier == Tier::Core ? "bs-roformer" : "quib-tessel-1");
  }
}

// Two runs at once, each ending with its own child (while the other's child
// still runs).
TEST_F(TesselRunsTest, ConcurrentRunsEndIndependently) {
  const auto first_out = dir_ / "first";
  const auto second_out = dir_ / "second";
  const auto first_go = dir_ / "first-go";
  const auto second_go = dir_ / "second-go";
  auto first = std::async(std::launch::async, [&] {
    return run(Tier::Lite, first_out, {{"wait_for", first_go.string()}});
  });
  // The record shows that the first child is running before the second is started, so the second
  // starts while the first one's pipes are open.
  ASSERT_TRUE(appears(first_out / "fake-record.json"));
  auto second = std::async(std::launch::async, [&] {
    return run(Tier::Core, second_out, {{"wait_for", second_go.string()}});
  });
  ASSERT_TRUE(appears(second_out / "fake-record.json"));  // both children run now

  std::ofstream(first_go) << "go";
  // If the second child had inherited the write end of the first one's pipes, the first run would
  // not see the end of its output until the second child ended too, and this wait would run out.
  const bool first_ended = first.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Asked before `second_go` is written; afterwards the second run may end at any moment and the
  // answer would mean nothing.
  const bool second_running = second.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  std::ofstream(second_go) << "go";  // whatever happened, let the second one end
  // Placed after both children are released: leaving the test destroys the futures, and the
  // destructor of a std::async future waits for its thread.
  ASSERT_TRUE(first_ended);
  EXPECT_TRUE(second_running);
  EXPECT_EQ(first.get().error, "");
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(second.get().error, "");
  // Checked once both runs are over, as a run still going may rightly hold its segment.
  EXPECT_EQ(mapped_segments(), std::vector<std::string>{});
}

}  // namespace
