// The RVC and DDSP transfers with stand-in scripts run by the real
// interpreter as child processes: the command lines, what a child sees, the
// "PROGRESS:" lines as window events, the endings, and the output names.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <set>

#include "cut_text.h"
#include "recording_handle.h"
#include "tools/ddsp/ddsp_transfer.h"
#include "tools/rvc/rvc_transfer.h"
#include "tools/script/bounded_text.h"
#include "transfer_tree.h"

namespace {

namespace fs = std::filesystem;
namespace rvc = velmora::app::tools::rvc;
namespace ddsp = velmora::app::tools::ddsp;
namespace progress = velmora::app::tools::progress;
using common::Json;
using separation_test::RecordingHandle;
using test_support::read_file;
using test_support::write_file;
using transfer_test::TransferTree;
using transfer_test::tree_of;
using Reports = std::vector<std::pair<std::string, std::int64_t>>;

// 09:00:00 on 1 January 2025, local time.
std::chrono::system_clock::time_point new_year_nine() { return transfer_test::local_time(2025, 1, 1, 9, 0, 0); }

// Keeps the events in the order they were sent, as (stage, percent) pairs, so a test can compare
// the whole sequence at once. A wrong event name is reported but does not stop the collecting; a
// missing field throws.
Reports stems_progress(const RecordingHandle& handle) {
  Reports out;
  for (const auto& e : handle.events()) {
    EXPECT_EQ(e.name, "stems-progress");
    out.emplace_back(e.payload.at("stage").get<std::string>(), e.payload.at("percent").get<std::int64_t>());
  }
  return out;
}

// Runs `fn` on a thread of its own: a stalled child fails the test program
// instead of hanging it.
template <class F>
auto within(F fn) {
  // The launch policy matters: a deferred call would not start by itself, and wait_for would
  // answer "deferred", which the test below would take for a stall.
  auto done = std::async(std::launch::async, std::move(fn));
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the transfer did not end within 60 s";
    // Returning would not help, as the destructor of a future from std::async waits for its
    // thread. quick_exit ends the program without running destructors.
    std::quick_exit(1);
  }
  // get() hands back the result of `fn` and also rethrows an exception it threw.
  return done.get();
}

// Turns both outcomes into text, so one comparison covers success and failure, and an unexpected
// success shows up by name in the test output.
std::string error_of(const common::Result<Json>& r) { return r ? std::string("(success)") : r.error().message; }

// GoogleTest builds a new fixture for each test, so every test here starts with its own tree, the
// tools and both ONNX models in place. A test that needs something missing has to remove it
// itself.
class RvcTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.add_tools(tree.tools());
    write_file(tree.models() / "rvc/onnx/violin.onnx", "onnx");
    write_file(tree.models() / "rvc/onnx/hubert_base_our.onnx", "onnx");
  }
  // The clock is fixed, which makes the output names exact. Calls that do not look at events leave
  // out the handle.
  common::Result<Json> run(const fs::path& source, const std::string& model,
                           std::shared_ptr<RecordingHandle> handle = nullptr) {
    // Capturing by reference is fine because within() either waits for the thread to finish or
    // ends the program.
    return within([&] {
      return rvc::rvc_transfer(tree.roots(),
                               {.source_path = source.string(), .model_name = model, .now = new_year_nine()},
                               progress::window_progress(handle));
    });
  }
  TransferTree tree;
};

TEST_F(RvcTransferTest, CommandLineProgressAndReply) {
  tree.scenario_text(tree.tools(), "rvc_inference.py", R"({"stdout": ["loading", "PROGRESS:42:Extracting features",
      "PROGRESS:42:Step: 1", "PROGRESS:42", "PROGRESS:abc:x", "PROGRESS:-1:x", "progress:42:x",
      "PROGRESS:7:\udcff not UTF-8", "PROGRESS:+7:x\r", "PROGRESS:150:x", "PROGRESS:100:Done"]})");
  const fs::path source = tree.source("song.flac");
  auto handle = std::make_shared<RecordingHandle>();
  ::setenv("VELMORA_MODEL_KEY", "a secret the child must not see", 1);  // before any thread starts
  auto reply = run(source, "violin", handle);
  ::unsetenv("VELMORA_MODEL_KEY");
  ASSERT_TRUE(reply) << reply.error().message;

  // The folder is the source's name without its extension, and the file is named from the model
  // and the local time: "song.flac" gives song/rvc_violin_20250101_090000.wav.
  const fs::path output = tree.mimik() / "song" / "rvc_violin_20250101_090000.wav";
  // The duration differs from run to run, so it is copied from the reply into the expected value;
  // only its type is checked, below.
  EXPECT_EQ(reply->dump(), Json({{"outputPath", output.string()},
                                 {"modelName", "violin"},
                                 {"sourcePath", source.string()},
                                 {"durationMs", reply->at("durationMs")}})
                               .dump());
  EXPECT_TRUE(reply->at("durationMs").is_number_unsigned());
  // The stage ends at the next colon, so "Step: 1" gives "Step". A leading plus and a trailing
  // carriage return are accepted, which makes "+7:x" into ("x", 7), and 150 is passed on
  // unclamped. A line with no stage, a non-number, a negative percent, a lower-case prefix or
  // invalid UTF-8 gives no event.
  EXPECT_EQ(stems_progress(*handle),
            (Reports{{"Extracting features", 42}, {"Step", 42}, {"x", 7}, {"x", 150}, {"Done", 100}}));

  const auto records = tree.records(tree.tools(), "rvc_inference.py");
  // One record means the script ran exactly once for the call.
  ASSERT_EQ(records.size(), 1u);
  const Json& r = records[0];
  const fs::path onnx = tree.models() / "rvc/onnx";
  EXPECT_EQ(transfer_test::input_as_given(r, source),
            Json({(tree.tools() / "rvc_inference.py").string(), "--input", source.string(), "--output", output.string(),
                  "--model", (onnx / "violin.onnx").string(), "--hubert", (onnx / "hubert_base_our.onnx").string(),
                  "--output-sr", "48000"}));
  // Input from the null device ends at once, so the child can neither wait for input nor take
  // bytes meant for its parent.
  EXPECT_EQ(r["stdin"], "/dev/null");
  // The child must report no descriptors left open from the parent.
  EXPECT_EQ(r["fds"], Json::array());
  // The variable was set in the parent during the call, so null shows that it was kept out of the
  // child's environment.
  EXPECT_EQ(r["secret"], nullptr);
  EXPECT_TRUE(fs::is_directory(tree.mimik() / "song"));

  // The same call in the same second gets a name of its own.
  auto again = run(source, "violin");
  ASSERT_TRUE(again) << again.error().message;
  // The fixed clock makes both calls want the same name. The second gets "_2" before the extension
  // and the first output is not overwritten.
  EXPECT_EQ(again->at("outputPath"), (tree.mimik() / "song" / "rvc_violin_20250101_090000_2.wav").string());
}

// Breaks one lookup after another and checks which error comes first, and that a failed lookup
// leaves no output folder and starts no script.
TEST_F(RvcTransferTest, LookupsInOrder) {
  struct Row {
    const char* name;
    std::vector<fs::path> remove;  // below the working folder
    std::string model;
    std::string error;
  };
  // The first three rows ask for "cello", which has no model, so the first two have two things
  // wrong at once. The message shows the order: interpreter, script, voice model, feature model.
  // The last row uses the existing "violin" to get as far as the feature model.
  const std::vector<Row> rows = {
      {"no interpreter, even with the model missing", {"tools/model-tools/.venv"}, "cello", "Python venv not found"},
      {"no script", {"tools/model-tools/rvc_inference.py"}, "cello", "rvc_inference.py not found"},
      {"no voice model", {}, "cello", "RVC model not found: {models}/rvc/onnx/cello.onnx"},
      {"no feature model",
       {"models/rvc/onnx/hubert_base_our.onnx"},
       "violin",
       "HuBERT ONNX model not found. Run download scripts first."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row removes files, so it works on a tree of its own; in a shared one the missing
    // interpreter of the first row would hide all later errors.
    TransferTree local;
    local.add_tools(local.tools());
    write_file(local.models() / "rvc/onnx/violin.onnx", "onnx");
    write_file(local.models() / "rvc/onnx/hubert_base_our.onnx", "onnx");
    for (const auto& p : row.remove) fs::remove_all(local.work() / p);
    const fs::path source = local.source("song.wav");
    auto r = rvc::rvc_transfer(local.roots(), {.source_path = source.string(), .model_name = row.model}, {});
    std::string want = row.error;
    // The table is built before the row's tree exists, so the path is filled in here. 8 is the
    // length of "{models}".
    if (auto at = want.find("{models}"); at != std::string::npos) want.replace(at, 8, local.models().string());
    EXPECT_EQ(error_of(r), want);
    // Not even the mimik folder may appear, which shows that the lookups come before anything is
    // created.
    EXPECT_FALSE(fs::exists(local.mimik()));
    EXPECT_TRUE(local.records(local.tools(), "rvc_inference.py").empty());
  }
  // The fixture's own tree is complete, so the source is the only thing missing here.
  EXPECT_EQ(error_of(rvc::rvc_transfer(tree.roots(), {.source_path = "/nowhere/song.wav", .model_name = "violin"}, {})),
            "Source file not found: /nowhere/song.wav");
}

// How the child ends decides the result: exit 0 is success whatever was written to standard error,
// while another exit code or a signal is a failure whose message carries that text.
TEST_F(RvcTransferTest, Endings) {
  struct Row {
    const char* name;
    const char* scenario;  // JSON text ("\udcc3" stands for the byte 0xC3)
    std::string error;     // empty: success
  };
  // The 1 MiB row needs its output read while the child runs, or the child would block on a full
  // pipe. The row without an output file still succeeds, because the exit code alone decides. In
  // the last row the byte 0xC3 begins a two-byte character but a newline follows, so it becomes
  // U+FFFD, the bytes EF BF BD.
  const std::vector<Row> rows = {
      {"exit 1 with a traceback",
       R"({"stderr": ["warning: slow", "Traceback (most recent call last):",
           "  File \"rvc_inference.py\", line 3, in <module>", "ValueError: bad input"], "exit": 1})",
       "RVC failed: warning: slow\nTraceback (most recent call last):\n"
       "  File \"rvc_inference.py\", line 3, in <module>\nValueError: bad input\n"},
      {"1 MiB of standard error, then success", R"({"stderr_bytes": 1048576})", ""},
      {"ended by a signal", R"({"stderr": ["killed"], "signal": true})", "RVC failed: killed\n"},
      {"exit 0 without an output file", R"({"output": "none"})", ""},
      {"standard error that is not UTF-8", R"({"stderr": ["caf\udcc3"], "exit": 2})", "RVC failed: caf\xef\xbf\xbd\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Replaces the scenario of the row before, so the rows can share one tree.
    tree.scenario_text(tree.tools(), "rvc_inference.py", row.scenario);
    auto r = run(tree.source("song.wav"), "violin");
    EXPECT_EQ(error_of(r), row.error.empty() ? "(success)" : row.error);
  }
  // Of a large standard error, the message keeps the start and the end
  // within 64 KiB. The stand-in writes lines of 1023 "f" each, then its own.
  constexpr std::uint64_t kBulk = 32u << 20;
  // 32 MiB are 33,554,432 bytes, or 32,768 lines of 1,024 bytes with their newlines. The last line
  // adds 10 bytes, so the full text has 33,554,442.
  tree.scenario(tree.tools(), "rvc_inference.py",
                {{"stderr_bytes", kBulk}, {"stderr", Json::array({"last line"})}, {"exit", 3}});
  auto r = run(tree.source("song.wav"), "violin");
  // Stops the test on success, since error() below needs a failed result.
  ASSERT_FALSE(r);
  const std::string_view prefix = "RVC failed: ";
  ASSERT_TRUE(r.error().message.starts_with(prefix));
  // The newline belongs to the text: it is written after each line and counts towards the total
  // length.
  const std::string last = "last line\n";
  // The full text is described by a function from position to byte, so the test need not hold 32
  // MiB. Position 1023 is a newline, 1024 is "f" again, and from 33,554,432 on the bytes come from
  // `last`. The prefix is taken off first because the limit applies to the script's text alone.
  separation_test::expect_cut_text(
      std::string_view(r.error().message).substr(prefix.size()), kBulk + last.size(),
      [&](std::uint64_t i) { return i >= kBulk         ? last[i - kBulk]
                                    : i % 1024 == 1023 ? '\n'
                                                       : 'f'; },
      velmora::app::tools::script::kErrorTextLimit);
}

// Starts with the tools alone; a test that needs a PyTorch configuration or the RVC models adds
// them itself.
class DdspTransferTest : public ::testing::Test {
 protected:
  void SetUp() override { tree.add_tools(tree.tools()); }
  // Takes the request by value and fills in the source and the fixed time, so a test names only
  // the model, the pipeline and the steps it is about. Values set there by the caller are
  // overwritten.
  common::Result<Json> run(const fs::path& source, ddsp::DdspRequest request,
                           std::shared_ptr<RecordingHandle> handle = nullptr) {
    request.source_path = source.string();
    request.now = new_year_nine();
    return within([&] { return ddsp::ddsp_transfer(tree.roots(), request, progress::window_progress(handle)); });
  }
  // Also checks that the script ran exactly once since the tree was made. With no record it
  // returns null instead of indexing an empty list, so the failure is reported and the test goes
  // on.
  Json only_record(std::string_view script) {
    auto records = tree.records(tree.tools(), script);
    EXPECT_EQ(records.size(), 1u) << script;
    return records.empty() ? Json() : records[0];
  }
  TransferTree tree;
};

TEST_F(DdspTransferTest, CommandLinePerPipeline) {
  // The "violin_v2" row finds its configuration in violin.yaml, so the version suffix is not part
  // of the configuration's name.
  write_file(tree.tools() / "ddsp_tt/configs/violin.yaml", "");
  const fs::path source = tree.source("song.flac");
  const std::string tools = tree.tools().string();
  const std::string tflite = (tree.models() / "ddsp/tflite").string();
  const std::string out_dir = (tree.mimik() / "song").string();
  struct Row {
    std::optional<std::string> pipeline;
    std::string model;
    std::string script;
    std::string output;             // file name
    std::vector<std::string> args;  // after the script path, "{out}" for the output path
    // Null means that the child has no PYTHONPATH set.
    Json pythonpath;
  };
  // Without a pipeline the Google one is used. It gets the instrument in lower case and a models
  // folder, while the file name keeps "Flute" as given. The other two get the path of one model
  // file, and only PyTorch also needs a configuration and ddsp_tt on the PYTHONPATH.
  const std::vector<Row> rows = {
      {std::nullopt,
       "Flute",
       "ddsp_google_inference.py",
       "google_Flute_20250101_090000.wav",
       {"--input", source.string(), "--output", "{out}", "--instrument", "flute", "--models-dir", tflite, "--output-sr",
        "48000"},
       nullptr},
      {"tflite",
       "Trumpet",
       "ddsp_tflite_inference.py",
       "tflite_Trumpet_20250101_090000.wav",
       {"--input", source.string(), "--output", "{out}", "--model", tflite + "/Trumpet.tflite"},
       nullptr},
      {"pytorch",
       "violin_v2",
       "ddsp_inference.py",
       "pytorch_violin_v2_20250101_090000.wav",
       {"--input", source.string(), "--output", "{out}", "--model",
        (tree.models() / "ddsp/torchscript/violin_v2.pth").string(), "--config",
        tools + "/ddsp_tt/configs/violin.yaml"},
       tools + "/ddsp_tt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    auto reply = run(source, {.model_name = row.model, .pipeline = row.pipeline});
    ASSERT_TRUE(reply) << reply.error().message;
    const std::string output = out_dir + "/" + row.output;
    // The reply names the pipeline that was used, so a request without one still reads "google".
    EXPECT_EQ(reply->dump(), Json({{"outputPath", output},
                                   {"modelName", row.model},
                                   {"pipeline", row.pipeline.value_or("google")},
                                   {"sourcePath", source.string()},
                                   {"durationMs", reply->at("durationMs")}})
                                 .dump());
    // Each row runs a different script, so the count of one holds although the rows share a tree.
    const Json r = only_record(row.script);
    Json argv = Json::array({tools + "/" + row.script});
    // The output path is known only inside the loop, so the rows hold "{out}" in its place.
    for (const auto& a : row.args) argv.push_back(a == "{out}" ? output : a);
    EXPECT_EQ(transfer_test::input_as_given(r, source), argv);
    EXPECT_EQ(r["pythonpath"], row.pythonpath);
    EXPECT_EQ(r["stdin"], "/dev/null");
    EXPECT_EQ(r["fds"], Json::array());
  }
}

TEST_F(DdspTransferTest, FailuresOfThePipelines) {
  const fs::path source = tree.source("song.wav");
  struct Row {
    const char* name;
    std::optional<std::string> pipeline;
    std::string model;
    std::string fail_script;  // its scenario: standard error "boom", exit 1
    std::vector<fs::path> remove;
    std::string error;
    // Whether the folder named after the source exists afterwards, which tells how far the call
    // got.
    bool folder_made;
  };
  // Rows with `true` fail after the folder is made, whether in a lookup or in the script; only an
  // unknown pipeline is caught before that. In the google-pro row the missing synthesis script
  // must not leave a temporary file from the first stage either. "torchscript" is a model folder's
  // name, not a pipeline.
  const std::vector<Row> rows = {
      {"google fails", "google", "Flute", "ddsp_google_inference.py", {}, "Google DDSP failed: boom\n", true},
      {"tflite fails", "tflite", "Flute", "ddsp_tflite_inference.py", {}, "TFLite DDSP failed: boom\n", true},
      {"pytorch fails", "pytorch", "violin", "ddsp_inference.py", {}, "PyTorch DDSP failed: boom\n", true},
      {"no configuration", "pytorch", "cello", "", {}, "Config not found for DDSP model: cello", true},
      {"no ddsp_tt", "pytorch", "violin", "", {"tools/model-tools/ddsp_tt"}, "ddsp_tt directory not found", true},
      {"no script",
       "tflite",
       "Flute",
       "",
       {"tools/model-tools/ddsp_tflite_inference.py"},
       "ddsp_tflite_inference.py not found",
       true},
      {"no synthesis script for google-pro",
       "google-pro",
       "Flute",
       "",
       {"tools/model-tools/ddsp_google_inference.py"},
       "ddsp_google_inference.py not found",
       true},
      {"unknown pipeline", "torchscript", "Flute", "", {}, "Unknown pipeline: torchscript", false},
      {"pipelines are case-sensitive", "Google", "Flute", "", {}, "Unknown pipeline: Google", false},
      {"a pipeline that is no plain name", "../../x", "Flute", "", {}, "Unknown pipeline: ../../x", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransferTree local;
    local.add_tools(local.tools());
    // Lets the "violin" rows get past the configuration check; "cello" has no such file and fails
    // there.
    write_file(local.tools() / "ddsp_tt/configs/violin.yaml", "");
    for (const auto& p : row.remove) fs::remove_all(local.work() / p);
    if (!row.fail_script.empty()) {
      // With "output" set to "none" the script writes no file, so the folder is expected to be
      // empty after the failure.
      local.scenario(local.tools(), row.fail_script, {{"stderr", {"boom"}}, {"exit", 1}, {"output", "none"}});
    }
    auto r = within([&] {
      // The source lies in the fixture's tree while tools and output belong to `local`. Only the
      // source's name, "song", decides the output folder.
      return ddsp::ddsp_transfer(
          local.roots(), {.source_path = source.string(), .model_name = row.model, .pipeline = row.pipeline}, {});
    });
    EXPECT_EQ(error_of(r), row.error);
    // An unknown pipeline is refused before the source-named folder is made;
    // a pipeline that fails leaves the folder empty.
    EXPECT_EQ(tree_of(local.mimik()), row.folder_made ? std::vector<std::string>{"song"} : std::vector<std::string>{});
  }
}

// A source that is no regular file (a FIFO, a folder) is refused by both
// transfers before the source-named folder is made, and no script starts.
TEST_F(DdspTransferTest, SourcesThatAreNoRegularFileMakeNoFolder) {
  // With both RVC models in place, the RVC rows can fail only because of the source.
  write_file(tree.models() / "rvc/onnx/violin.onnx", "onnx");
  write_file(tree.models() / "rvc/onnx/hubert_base_our.onnx", "onnx");
  const fs::path fifo = tree.root() / "sources" / "pipe.wav";
  fs::create_directories(fifo.parent_path());
  // Opening a FIFO for reading normally waits for a writer, and there is none. A transfer that
  // opened it that way would hang, which within() turns into a failure.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The folder carries an audio extension, so its name alone does not give it away.
  const fs::path folder = tree.root() / "sources" / "album.wav";
  fs::create_directories(folder);
  struct Row {
    const char* name;
    fs::path source;
    bool rvc;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"FIFO to DDSP", fifo, false, "Failed to open audio file: not a regular file"},
      {"folder to DDSP", folder, false, "Failed to open audio file: not a regular file"},
      {"FIFO to RVC", fifo, true, "Failed to open audio file: not a regular file"},
      {"folder to RVC", folder, true, "Failed to open audio file: not a regular file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The fixture's run() calls only the DDSP transfer, so the RVC rows make their own call under
    // the same time limit.
    auto r = row.rvc ? within([&] {
      return rvc::rvc_transfer(
          tree.roots(), {.source_path = row.source.string(), .model_name = "violin", .now = new_year_nine()}, {});
    })
                     : run(row.source, {.model_name = "Flute", .pipeline = "google"});
    EXPECT_EQ(error_of(r), row.error);
    // Nothing may be created by any row, which is also why the rows can share one tree.
    EXPECT_EQ(tree_of(tree.mimik()), std::vector<std::string>{});
    EXPECT_TRUE(tree.records(tree.tools(), row.rvc ? "rvc_inference.py" : "ddsp_google_inference.py").empty());
  }
}

TEST_F(DdspTransferTest, GoogleProStagesEventsAndTemporaryFile) {
  // The percentages of the two scripts continue each other, 10 and 30 here, then 60 and 100 in the
  // synthesis.
  tree.scenario(tree.tools(), "preprocess_audio.py",
                {{"stdout", {"PROGRESS:10:Denoising", "noise", "PROGRESS:30:Normalizing"}}});
  tree.scenario(tree.tools(), "ddsp_google_inference.py",
                {{"stdout", {"PROGRESS:60:Synthesizing", "PROGRESS:100:Done"}}});
  const fs::path source = tree.source("song.wav", "the source");
  auto handle = std::make_shared<RecordingHandle>();
  // Only `denoise` is switched off. The four other steps keep their defaults, which are on, as the
  // flags in the command line below show.
  auto reply = run(
      source, {.model_name = "Flute", .pipeline = "google-pro", .pre_steps = ddsp::PreSteps{.denoise = false}}, handle);
  ASSERT_TRUE(reply) << reply.error().message;
  const fs::path folder = tree.mimik() / "song";
  const fs::path output = folder / "google-pro_Flute_20250101_090000.wav";
  // The temporary name is the output's name with a prefix, so it is as distinct as the output name
  // itself and lies in the same folder.
  const fs::path temp = folder / "_preprocessed_temp_google-pro_Flute_20250101_090000.wav";
  EXPECT_EQ(reply->at("outputPath"), output.string());
  // Both stages report to the same handle in the order they run, and the percentages are passed on
  // unscaled.
  EXPECT_EQ(stems_progress(*handle),
            (Reports{{"Denoising", 10}, {"Normalizing", 30}, {"Synthesizing", 60}, {"Done", 100}}));

  const std::string tflite = (tree.models() / "ddsp/tflite").string();
  // The first stage reads the source and writes the temporary file. "--denoise" is absent, while
  // the other steps each add a flag.
  EXPECT_EQ(
      transfer_test::input_as_given(only_record("preprocess_audio.py"), source),
      Json({(tree.tools() / "preprocess_audio.py").string(), "--input", source.string(), "--output", temp.string(),
            "--instrument", "flute", "--normalize", "--octave-shift", "--pitch-correct", "--deess"}));
  // The second stage reads the temporary file, not the source; this is the link between the two
  // stages.
  EXPECT_EQ(only_record("ddsp_google_inference.py")["argv"],
            Json({(tree.tools() / "ddsp_google_inference.py").string(), "--input", temp.string(), "--output",
                  output.string(), "--instrument", "flute", "--models-dir", tflite, "--output-sr", "48000"}));
  // The synthesis read what the first stage wrote; the temporary file is gone.
  EXPECT_EQ(read_file(output), "ddsp_google_inference.py\npreprocess_audio.py\nthe source");
  // One entry in the whole folder: the output, with no temporary file beside it.
  EXPECT_EQ(tree_of(folder), std::vector<std::string>{output.filename().string()});

  // A failed first stage: its error, its file left, no second stage.
  tree.scenario(tree.tools(), "preprocess_audio.py", {{"stderr", {"Traceback", "OSError: no"}}, {"exit", 1}});
  // The same model and time as before, so this call has to take the next free name.
  auto failed = run(source, {.model_name = "Flute", .pipeline = "google-pro"});
  EXPECT_EQ(error_of(failed), "Python script failed: Traceback\nOSError: no\n");
  // The "_2" comes from the output of the first call, which still holds the plain name. The
  // temporary file follows the numbered output name.
  EXPECT_TRUE(fs::exists(folder / "_preprocessed_temp_google-pro_Flute_20250101_090000_2.wav"));
  // Two runs of the first stage, one from each call, against one of the synthesis: the failure
  // stopped the second call between the stages.
  EXPECT_EQ(tree.records(tree.tools(), "preprocess_audio.py").size(), 2u);
  EXPECT_EQ(tree.records(tree.tools(), "ddsp_google_inference.py").size(), 1u);
}

TEST_F(DdspTransferTest, ConcurrentGoogleProCallsForSameNamedSources) {
  // Each first stage waits until both temporary files exist, so the calls
  // overlap; with one shared temporary file they would synthesise one source twice.
  tree.scenario(tree.tools(), "preprocess_audio.py",
                {{"barrier", {{"glob", (tree.mimik() / "song" / "_preprocessed_temp_*").string()}, {"count", 2}}}});
  // Both files are called "song.wav", so with the same model and the same fixed time the two calls
  // want the same folder and the same output name. Their different contents tell the results
  // apart.
  const fs::path first = tree.source("a/song.wav", "first source");
  const fs::path second = tree.source("b/song.wav", "second source");
  auto call = [&](const fs::path& source) {
    // `source` is copied into the task, so the task does not depend on the reference passed to
    // `call`; `tree` is shared by both.
    return std::async(std::launch::async, [&, source] {
      return ddsp::ddsp_transfer(
          tree.roots(),
          {.source_path = source.string(), .model_name = "Oboe", .pipeline = "google-pro", .now = new_year_nine()}, {});
    });
  };
  auto a = call(first);
  auto b = call(second);
  // Waiting for the first call before the second is no problem, because both threads are already
  // running. Each wait has its own limit.
  auto ra = within([&] { return a.get(); });
  auto rb = within([&] { return b.get(); });
  ASSERT_TRUE(ra && rb) << error_of(ra) << " / " << error_of(rb);
  // A set, because it is not fixed which call gets the plain name and which the "_2".
  const std::set<std::string> outputs = {ra->at("outputPath").get<std::string>(),
                                         rb->at("outputPath").get<std::string>()};
  const fs::path folder = tree.mimik() / "song";
  EXPECT_EQ(outputs, (std::set<std::string>{(folder / "google-pro_Oboe_20250101_090000.wav").string(),
                                            (folder / "google-pro_Oboe_20250101_090000_2.wav").string()}));
  // Each reply must lead to a file made from its own source. The names alone would not show a
  // mix-up between the calls.
  EXPECT_EQ(read_file(ra->at("outputPath").get<std::string>()),
            "ddsp_google_inference.py\npreprocess_audio.py\nfirst source");
  EXPECT_EQ(read_file(rb->at("outputPath").get<std::string>()),
            "ddsp_google_inference.py\npreprocess_audio.py\nsecond source");
  EXPECT_EQ(tree_of(folder).size(), 2u);  // both temporary files removed
}

// Covers the three scripts that the tflite and google-pro pipelines start. Each writes 1 MiB of
// standard error, more than a pipe usually holds, so a parent that only waited for the exit would
// wait for ever.
TEST_F(DdspTransferTest, StandardErrorCannotStallAPipeline) {
  tree.scenario(tree.tools(), "ddsp_tflite_inference.py", {{"stderr_bytes", 1048576}, {"exit", 0}});
  tree.scenario(tree.tools(), "preprocess_audio.py", {{"stderr_bytes", 1048576}, {"exit", 0}});
  tree.scenario(tree.tools(), "ddsp_google_inference.py", {{"stderr_bytes", 1048576}, {"exit", 0}});
  const fs::path source = tree.source("song.wav");
  EXPECT_TRUE(run(source, {.model_name = "Flute", .pipeline = "tflite"}));
  // Runs two scripts in a row, so standard error has to be read during both stages. A stall in
  // either is caught by the time limit in run().
  EXPECT_TRUE(run(source, {.model_name = "Flute", .pipeline = "google-pro"}));
}

}  // namespace
