// The split commands and the tool folder commands through the real
// velmora-invoke, run in a temporary working folder with the stand-ins of
// tool_fake.h, a temporary home, and the interpreter found as the commands
// find it: what each child was given, every reply text and its key order,
// the progress events, and the "python3" fallback.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>

#include "test_support/invoke.h"
#include "test_support/temp_dir.h"
#include "tool_tree.h"

namespace {

namespace fs = std::filesystem;
using common::Json;

// One request line: invoke() writes it as {"cmd": ..., "args": ...}, and answers come back at the
// same position as their call.
struct Call {
  std::string cmd;
  Json args;
};

struct Answer {
  Json reply;                // the command's value ({"ok": ...}), or its error
  std::vector<Json> events;  // "stems-progress" payloads sent while it ran
};

// Runs the calls one after another in one velmora-invoke session. The
// requests carry no "id": velmora-invoke then reads the next line only once
// the reply is out, so every event belongs to the reply that follows it.
std::vector<Answer> invoke(const std::vector<Call>& calls, const fs::path& root, const fs::path& work,
                           const std::vector<std::string>& env = {}) {
  // Each request is one line of JSON ended by a newline. The whole session's input is built before
  // the program starts, so no call can depend on an earlier reply.
  std::string input;
  for (const auto& call : calls) input += Json{{"cmd", call.cmd}, {"args", call.args}}.dump() + "\n";
  const auto session = test_support::invoke_program(input, root, env, work);
  // Sized up front, so a session that ends early leaves null replies at the end and callers can
  // still index by call.
  std::vector<Answer> answers(calls.size());
  std::vector<Json> pending;
  std::size_t replies = 0;
  for (const auto& line : session.lines) {
    // An event line never counts as a reply. Events other than "stems-progress" are dropped, so a
    // test that expects no events speaks only of the progress ones.
    if (line.contains("event")) {
      if (line["event"] == "stems-progress") pending.push_back(line["payload"]);
      continue;
    }
    // Keeps a surplus reply line from indexing past the end of answers.
    if (replies >= calls.size()) break;
    const std::size_t id = replies;
    // A success is unwrapped from its "ok"; a line without that key is kept whole, so a failed
    // expectation can print what came back instead.
    answers[id].reply = line.contains("ok") ? line["ok"] : line;
    // Hands over the events gathered since the last reply and empties the list, so the next call
    // starts with none.
    answers[id].events = std::exchange(pending, {});
    ++replies;
  }
  // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function that returns
  // answers cannot do. The session's log is printed to show why replies are absent.
  EXPECT_EQ(replies, calls.size()) << session.log;
  return answers;
}

// The keys in the order the object yields them. Anything but an object gives an empty list, so a
// null or an error text fails the comparison rather than throwing.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  if (object.is_object()) {
    for (const auto& [key, value] : object.items()) keys.push_back(key);
  }
  return keys;
}

// These lists are compared as vectors, so order counts as well as content: a reply with "error"
// before "data" fails. The comparison relies on Json keeping keys in the order they were read, not
// sorted.
const std::vector<std::string> kEnvelopeKeys = {"success", "data", "error"};
const std::vector<std::string> kRecordKeys = {"stems", "outputDir", "durationMs", "modelUsed"};
const std::vector<std::string> kStemKeys = {"stemType", "label", "path", "sizeMb"};

// [device, inode] of a file, as the stand-ins record their source's.
Json file_id(const fs::path& path) {
  // stat follows links, so a link and its target give the same pair. On failure the expectation is
  // recorded and the zeroed struct yields [0, 0].
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return Json::array({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
}

class SplitCommandsTest : public ::testing::Test {
 protected:
  // A PYTHONPATH set in the shell that runs the tests could otherwise reach the children and spoil
  // the check that they are given none.
  void SetUp() override { ::unsetenv("PYTHONPATH"); }

  // Lies under dir_ / "app", the root that the tests pass to invoke(); the two must change
  // together.
  fs::path stems_dir() const { return dir_ / "app" / "home" / "Documents" / "Velmora" / "poc-outputs" / "stems"; }

  // Run folders made for the source stem `stem`.
  std::vector<std::string> run_folders(const std::string& stem) const {
    std::vector<std::string> out;
    // Before the first split the folder may not exist, and directory_iterator would throw on it.
    // No folder simply means no runs.
    if (!fs::exists(stems_dir())) return out;
    // The whole name has to match: for "ens", both "ens_12345678_123456" and
    // "ens_12345678_123456_2" count, but "ensfail_12345678_123456" does not. The stem goes into
    // the pattern unescaped, so it must hold no regex characters.
    const std::regex name(stem + "_[0-9]{8}_[0-9]{6}(_[0-9]+)?");
    for (const auto& e : fs::directory_iterator(stems_dir())) {
      const std::string n = e.path().filename().string();
      if (std::regex_match(n, name)) out.push_back(n);
    }
    return out;
  }

  // googletest builds a new fixture for each test, so each one starts with its own empty tree,
  // home and run folders.
  test_support::TempDir dir_;
};

// Each command's child gets exactly its command line, by position, with
// absolute paths; nothing more in its environment, no descriptor beyond 0-2,
// standard input from /dev/null.
TEST_F(SplitCommandsTest, WhatEachChildIsGiven) {
  separation_test::ToolTree tree(dir_.path());
  const std::string py = tree.venv_python().string();
  const std::string t = tree.tools().string();
  const std::string w = tree.work().string();
  // An empty stem list is enough here, as the test looks at what the child received and, of the
  // reply, only at success and demucs' output folder.
  const Json ok_result = {{"stems", Json::array()}, {"outputDir", "$OUT"}, {"durationMs", 1}, {"modelUsed", "m"}};
  struct Row {
    std::string name;  // also the source's name
    std::string cmd;
    Json args;                      // "sourcePath" is added
    std::vector<std::string> argv;  // $SRC: the source, $RUN: the run folder
  };
  // The engine name also names the source, while the model folder and type are spelled out:
  // "scnet" gives scnet.wav, models/scnet/xl-ihf and type "scnet". Several engines share a type,
  // so neither value can be derived from the engine name alone.
  const auto marlwind = [&](std::string engine, std::string folder, std::string type) {
    return Row{engine + ".wav",
               "local_marlwind_split",
               {{"engine", engine}},
               {py, t + "/marlwind_inference.py", "$SRC", "$RUN", "--model-dir", w + "/models/" + folder,
                "--model-type", type}};
  };
  // The demucs rows pin how the selection picks the model. No selection, or an explicit null, runs
  // htdemucs; "vocals" alone adds --two-stems vocals just before the source; a selection with
  // "piano" switches to htdemucs_6s and drops --two-stems even though "vocals" is in it too.
  const std::vector<Row> rows = {
      {"bsr.wav",
       "local_bsroformer_split",
       Json::object(),
       {py, t + "/bsroformer_inference.py", "$SRC", "$RUN", "--model-dir", w + "/models/bs-roformer/bs-roformer-sw"}},
      marlwind("mel-roformer-vocals", "mel-roformer/vocals", "mel_band_roformer"),
      marlwind("mel-roformer-denoise", "mel-roformer/denoise", "mel_band_roformer"),
      marlwind("mel-roformer-dereverb", "mel-roformer/dereverb", "mel_band_roformer"),
      marlwind("scnet", "scnet/xl-ihf", "scnet"),
      marlwind("drumsep", "drumsep/mdx23c", "mdx23c"),
      marlwind("mdx23c-vocals", "mdx/vocals-mdx23c", "mdx23c"),
      {"four.wav",
       "local_split_stems",
       Json::object(),
       {py, "-m", "demucs", "-n", "htdemucs", "--float32", "-o", "$RUN", "$SRC"}},
      {"two.wav",
       "local_split_stems",
       {{"selectedStems", {"vocals"}}},
       {py, "-m", "demucs", "-n", "htdemucs", "--float32", "-o", "$RUN", "--two-stems", "vocals", "$SRC"}},
      {"six.wav",
       "local_split_stems",
       {{"selectedStems", {"piano", "vocals"}}},
       {py, "-m", "demucs", "-n", "htdemucs_6s", "--float32", "-o", "$RUN", "$SRC"}},
      {"ens.wav", "local_ensemble_split", Json::object(), {py, t + "/ensemble_stems.py", "$SRC", "$RUN"}},
      {"-dash.wav",
       "local_split_stems",
       {{"sourcePath", "-dash.wav"}, {"selectedStems", nullptr}},
       {py, "-m", "demucs", "-n", "htdemucs", "--float32", "-o", "$RUN", "$SRC"}},
  };
  std::vector<Call> calls;
  for (const auto& row : rows) {
    // Scenarios and records are both looked up by the source's file name, so names must be unique
    // within a test.
    tree.set(row.name, {{"result", ok_result}});
    Json args = row.args;
    // The "-dash.wav" row brings its own relative path; the others get the absolute path of a
    // source made by the tree.
    if (!args.contains("sourcePath")) args["sourcePath"] = tree.source(row.name).string();
    calls.push_back({row.cmd, args});
  }
  // The session runs in the work folder, so the relative path "-dash.wav" resolves to this file.
  // The child must still see an absolute path, since an argument starting with a dash would be
  // read as an option.
  std::ofstream(tree.work() / "-dash.wav") << "RIFF";
  const auto answers = invoke(calls, dir_ / "app", tree.work(),
                              {"VELMORA_MODEL_KEY=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"});

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const Json& reply = answers[i].reply;
    EXPECT_EQ(reply.value("success", false), true) << reply.dump();
    const Json record = tree.record(row.name);
    // The record is null when no child ran, so this stops the test before anything is looked up in
    // it.
    ASSERT_TRUE(record.is_object());
    const auto argv = record["argv"].get<std::vector<std::string>>();
    // Fatal because the loop below indexes row.argv with positions taken from argv.
    ASSERT_EQ(argv.size(), row.argv.size()) << record["argv"].dump();
    const std::string stem = fs::path(row.name).stem().string();
    // The folder and stem are literal text, so every regex character in them gets a backslash
    // first: "$&" stands for the matched character, and "-dash" becomes "\-dash". Unlike
    // run_folders(), no suffix after the time is accepted, as each stem is split once here.
    const std::regex run_folder(
        std::regex_replace(stems_dir().string() + "/" + stem, std::regex(R"([.^$|()\[\]{}*+?\\-])"), R"(\$&)") +
        "_[0-9]{8}_[0-9]{6}");
    for (std::size_t k = 0; k < argv.size(); ++k) {
      SCOPED_TRACE(k);
      if (row.argv[k] == "$RUN") {
        EXPECT_TRUE(std::regex_match(argv[k], run_folder)) << argv[k];
        EXPECT_TRUE(fs::is_directory(argv[k]));
      } else if (row.argv[k] == "$SRC") {
        // The song as it was opened: a link named as it, leading to that very
        // file, gone with the run.
        const fs::path given = row.name == "-dash.wav" ? tree.work() / row.name : dir_ / "in" / row.name;
        EXPECT_EQ(fs::path(argv[k]).filename(), row.name);
        EXPECT_TRUE(fs::path(argv[k]).is_absolute()) << argv[k];
        EXPECT_EQ(record["source_file"], file_id(given));
        // symlink_status looks at the link itself. A plain exists() follows it and would also say
        // "gone" for a leftover link whose target had vanished.
        EXPECT_FALSE(fs::exists(fs::symlink_status(argv[k]))) << argv[k];
      } else {
        EXPECT_EQ(argv[k], row.argv[k]);
      }
    }
    EXPECT_TRUE(record["pythonpath"].is_null());
    EXPECT_EQ(record["secrets"], Json::array());
    EXPECT_EQ(record["fds"], Json::array());
    EXPECT_EQ(record["stdin"], "/dev/null");
    // Only demucs adds folders below the one it is given. For six.wav the reply must name <run
    // folder>/htdemucs_6s/six, built here from the child's actual "-o" and "-n" values.
    if (row.cmd == "local_split_stems") {
      // demucs' track folder: the run folder it was given, the model, the source's stem.
      const auto run_at = std::find(argv.begin(), argv.end(), "-o") + 1;
      const auto model_at = std::find(argv.begin(), argv.end(), "-n") + 1;
      EXPECT_EQ(reply["data"]["outputDir"], (fs::path(*run_at) / *model_at / stem).string());
    }
  }
}

// A song swapped for a FIFO after the command checked it (here by the
// tool itself, before it reads its input): the tool still reads the file
// that was checked, and every command answers.
TEST_F(SplitCommandsTest, TheToolReadsTheFileThatWasChecked) {
  separation_test::ToolTree tree(dir_.path());
  const Json ok_result = {{"stems", Json::array()}, {"outputDir", "$OUT"}, {"durationMs", 1}, {"modelUsed", "m"}};
  struct Row {
    std::string name;  // also the source's name
    std::string cmd;
    Json args;  // "sourcePath" is added
  };
  const std::vector<Row> rows = {
      {"demucs.wav", "local_split_stems", Json::object()},
      {"bsr.wav", "local_bsroformer_split", Json::object()},
      {"marlwind.wav", "local_marlwind_split", {{"engine", "scnet"}}},
      {"ensemble.wav", "local_ensemble_split", Json::object()},
  };
  std::vector<Call> calls;
  for (const auto& row : rows) {
    const fs::path source = dir_ / "in" / row.name;
    // The text carries the row's name, so reading another row's song would show up as a mismatch.
    std::ofstream(source) << "the checked song " << row.name;
    tree.set(row.name, {{"result", ok_result}, {"swap_source", source.string()}, {"read_source", true}});
    Json args = row.args;
    args["sourcePath"] = source.string();
    calls.push_back({row.cmd, args});
  }
  const auto answers = invoke(calls, dir_ / "app", tree.work());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(answers[i].reply.value("success", false), true) << answers[i].reply.dump();
    EXPECT_TRUE(fs::is_fifo(dir_ / "in" / rows[i].name));  // the swap happened
    std::ifstream read(tree.records_dir() / (rows[i].name + ".read"));
    const std::string got((std::istreambuf_iterator<char>(read)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "the checked song " + rows[i].name);
  }
}

// Every reply text and shape.
TEST_F(SplitCommandsTest, Replies) {
  separation_test::ToolTree tree(dir_.path());
  const std::string in = (dir_ / "in").string();
  // A progress bar redraws itself with "\r", so three updates sit on one line that ends in a
  // single "\n". The demucs.wav row expects three events from it, 0, 50 and 100 percent, which
  // means "\r" has to end an update too.
  const std::string bar = "  0%|      | 0/2\r 50%|###   | 1/2\r100%|######| 2/2\n";
  // The duration is absurdly long on purpose: the reply's must stay below 60000 ms, so a figure
  // copied from the script would fail. The model name is one that the marlwind command replaces in
  // its reply and the ensemble command passes through.
  const Json vocals_result = {
      {"stems", {{{"stemType", "vocals"}, {"label", "Vocals"}, {"path", "$OUT/vocals.wav"}, {"sizeMb", 0}}}},
      {"outputDir", "$OUT"},
      {"durationMs", 987654321},
      {"modelUsed", "bs_roformer"}};
  Json scnet_result = vocals_result;
  // Compared with vocals_result only the model name differs, so the scnet.wav and rename.wav rows
  // show that the reported name follows the script's "modelUsed".
  scnet_result["modelUsed"] = "scnet_xl_ihf";
  // A warning precedes the traceback, and the expected text starts at the "Traceback" line: the
  // warning is cut off, and the rest keeps its line breaks, including the last. Rows whose stderr
  // holds no traceback expect a generic message instead.
  const Json traceback = {{"stderr",
                           {"warning: slow machine", "Traceback (most recent call last):", "  File \"run.py\", line 3",
                            "KeyError: 'weights'"}},
                          {"exit", 1}};
  const std::string traceback_text =
      "Traceback (most recent call last):\n  File \"run.py\", line 3\nKeyError: 'weights'\n";
  struct Stem {
    std::string stem_type, label, file;
  };
  struct Row {
    std::string name;  // the source's name ("" for the folder commands)
    std::string cmd;
    Json args;                 // "sourcePath" is added for a source that exists
    // An empty scenario makes a child that prints no result and still exits cleanly. The ensemble
    // command calls that an error, while BS-RoFormer answers with an empty stem list, because it
    // builds its reply from the files it finds.
    Json scenario;             // the stand-in's
    // The full text, compared exactly. In the marlwind failures the prefix is the model type, not
    // the engine: "drumsep" fails as "mdx23c failed: ...".
    std::string error;         // empty: success
    std::vector<Stem> stems;   // success: the stems, by type, label and file name
    std::string model_used;    // success
    // Events sent before a failure still count: ensfail.wav reports 10 percent and then exits with
    // 2.
    std::vector<Json> events;  // the "stems-progress" payloads
    // False just for the missing source and the unknown engine, which are refused before a run
    // folder is made. A run that fails later leaves its folder behind.
    bool folder_made;          // a run folder for this source exists afterwards
  };
  // The parse errors' columns count characters of the script's result, which has a space after
  // each colon and comma: {"stems": ["x" is 14 long, and the whole ensnodur.wav object is 49. That
  // row's outputDir is a fixed "o", as a real path would shift the column. In bsrkill.wav a result
  // was printed, but death by signal still makes it a failure; in ens.wav two results are printed
  // and the last one wins.
  const std::vector<Row> rows = {
      {"missing.wav",
       "local_bsroformer_split",
       {{"sourcePath", in + "/missing.wav"}},
       {},
       "Source file not found: " + in + "/missing.wav",
       {},
       "",
       {},
       false},
      {"unknown.wav", "local_marlwind_split", {{"engine", "demucs"}}, {}, "Unknown engine: demucs", {}, "", {}, false},
      {"noresult.wav",
       "local_marlwind_split",
       {{"engine", "mdx23c-vocals"}},
       {{"stdout", {R"({"stage":"separating","percent":40})"}}},
       "Script produced no result",
       {},
       "",
       {{{"stage", "separating"}, {"percent", 40}}},
       true},
      {"mdxfail.wav",
       "local_marlwind_split",
       {{"engine", "mdx23c-vocals"}},
       {{"stderr", {"warning: slow"}}, {"exit", 3}},
       "mdx23c separation failed",
       {},
       "",
       {},
       true},
      {"mdxtrace.wav",
       "local_marlwind_split",
       {{"engine", "drumsep"}},
       traceback,
       "mdx23c failed: " + traceback_text,
       {},
       "",
       {},
       true},
      {"rename.wav",
       "local_marlwind_split",
       {{"engine", "mdx23c-vocals"}},
       {{"wavs", {{{"name", "vocals.wav"}}}}, {"result", vocals_result}},
       "",
       {{"vocals", "Vocals", "vocals.wav"}},
       "quib-tessel-1",
       {},
       true},
      {"scnet.wav",
       "local_marlwind_split",
       {{"engine", "scnet"}},
       {{"wavs", {{{"name", "vocals.wav"}}}}, {"result", scnet_result}},
       "",
       {{"vocals", "Vocals", "vocals.wav"}},
       "quib-tessel-lite-1",
       {},
       true},
      {"files.wav",
       "local_bsroformer_split",
       Json::object(),
       {{"wavs", {{{"name", "other.wav"}}, {{"name", "vocals.wav"}, {"frames", 4096}}, {{"name", "notes.wav.txt"}}}}},
       "",
       {{"vocals", "Vocals", "vocals.wav"}, {"other", "Other", "other.wav"}},
       "quib-tessel-1",
       {},
       true},
      {"nofiles.wav", "local_bsroformer_split", Json::object(), Json::object(), "", {}, "quib-tessel-1", {}, true},
      {"bsrtrace.wav",
       "local_bsroformer_split",
       Json::object(),
       traceback,
       "BS-RoFormer failed: " + traceback_text,
       {},
       "",
       {},
       true},
      {"bsrkill.wav",
       "local_bsroformer_split",
       Json::object(),
       {{"result", vocals_result}, {"signal", true}},
       "BS-RoFormer failed with unknown error",
       {},
       "",
       {},
       true},
      {"dmfail.wav",
       "local_split_stems",
       Json::object(),
       {{"stderr", {"just a note"}}, {"exit", 1}},
       "Demucs failed with unknown error",
       {},
       "",
       {},
       true},
      {"dmtrace.wav",
       "local_split_stems",
       Json::object(),
       traceback,
       "Demucs failed: " + traceback_text,
       {},
       "",
       {},
       true},
      {"demucs.wav",
       "local_split_stems",
       {{"selectedStems", {"vocals", "instrumental"}}},
       {{"stderr_raw", bar}},
       "",
       {{"vocals", "Vocals", "vocals.wav"}, {"instrumental", "Instrumental", "no_vocals.wav"}},
       "htdemucs",
       {{{"stage", "Separating"}, {"percent", 0}},
        {{"stage", "Separating"}, {"percent", 50}},
        {{"stage", "Separating"}, {"percent", 100}}},
       true},
      {"enstext.wav",
       "local_ensemble_split",
       Json::object(),
       {{"result", "\"oops\""}},
       "Failed to parse ensemble result: invalid type: string \"oops\", expected struct EnsembleResult at line 1 "
       "column 6",
       {},
       "",
       {},
       true},
      {"ensstem.wav",
       "local_ensemble_split",
       Json::object(),
       {{"result", {{"stems", {"x"}}, {"outputDir", "$OUT"}, {"durationMs", 1}, {"modelUsed", "e"}}}},
       "Failed to parse ensemble result: invalid type: string \"x\", expected struct EnsembleStem at line 1 column 14",
       {},
       "",
       {},
       true},
      {"ensnodur.wav",
       "local_ensemble_split",
       Json::object(),
       {{"result", {{"stems", Json::array()}, {"outputDir", "o"}, {"modelUsed", "e"}}}},
       "Failed to parse ensemble result: missing field `durationMs` at line 1 column 49",
       {},
       "",
       {},
       true},
      {"ensfail.wav",
       "local_ensemble_split",
       Json::object(),
       {{"stdout", {R"({"stage":"mixing","percent":10})"}}, {"exit", 2}},
       "Ensemble separation failed",
       {},
       "",
       {{{"stage", "mixing"}, {"percent", 10}}},
       true},
      {"ensnone.wav",
       "local_ensemble_split",
       Json::object(),
       Json::object(),
       "Ensemble script produced no result",
       {},
       "",
       {},
       true},
      {"ens.wav",
       "local_ensemble_split",
       Json::object(),
       {{"stdout",
         {R"({"stage":"model 1/2","percent":25})",
          R"(RESULT:{"stems":[],"outputDir":"x","durationMs":1,"modelUsed":"first"})"}},
        {"wavs", {{{"name", "vocals.wav"}}}},
        {"result", vocals_result}},
       "",
       {{"vocals", "Vocals", "vocals.wav"}},
       "bs_roformer",
       {{{"stage", "model 1/2"}, {"percent", 25}}},
       true},
  };

  // Before any split: the folder's path, and an empty listing.
  std::vector<Call> calls = {{"get_stems_output_dir", Json::object()},
                             {"list_output_dir", {{"toolName", "stems"}}},
                             {"list_output_dir", {{"toolName", "stems"}, {"dirPath", "/etc"}}}};
  for (const auto& row : rows) {
    tree.set(row.name, row.scenario);
    Json args = row.args;
    // missing.wav names its own path and so never gets a file; calling tree.source() for it would
    // defeat the row.
    if (!args.contains("sourcePath")) args["sourcePath"] = tree.source(row.name).string();
    calls.push_back({row.cmd, args});
  }
  // Has to stay the last call: it lists what all the splits left, and is read below through
  // answers.back().
  calls.push_back({"list_output_dir", {{"toolName", "stems"}}});
  const auto answers = invoke(calls, dir_ / "app", tree.work());

  EXPECT_EQ(answers[0].reply, stems_dir().string());
  // Comparing the dumped text fixes the key order as well, and shows that listing a stems folder
  // nobody has made yet is a success with no entries.
  EXPECT_EQ(answers[1].reply.dump(), R"({"success":true,"data":[],"error":null})");
  EXPECT_EQ(answers[2].reply.dump(),
            R"({"success":false,"data":null,"error":"Folder is outside the tool folder: /etc"})");

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    // Three folder calls go ahead of the rows, so row 0 is answered at index 3. Adding a call in
    // front means changing this offset.
    const Json& reply = answers[i + 3].reply;
    EXPECT_EQ(keys_of(reply), kEnvelopeKeys) << reply.dump();
    EXPECT_EQ(reply["success"], row.error.empty());
    EXPECT_EQ(reply["error"], row.error.empty() ? Json(nullptr) : Json(row.error));
    EXPECT_EQ(answers[i + 3].events, row.events);
    // Exactly one folder, so a command that made a second one for the same source would fail too.
    EXPECT_EQ(run_folders(fs::path(row.name).stem().string()).size(), row.folder_made ? 1u : 0u);
    if (!row.error.empty()) {
      EXPECT_TRUE(reply["data"].is_null());
      continue;
    }
    const Json& data = reply["data"];
    EXPECT_EQ(keys_of(data), kRecordKeys);
    EXPECT_EQ(data["modelUsed"], row.model_used);
    // The measured time, never the script's own figure.
    ASSERT_TRUE(data["durationMs"].is_number_unsigned());
    EXPECT_LT(data["durationMs"].get<std::uint64_t>(), 60000u);
    // Fatal, since the loop below reads the reply's stems by the expected list's positions.
    ASSERT_EQ(data["stems"].size(), row.stems.size());
    for (std::size_t k = 0; k < row.stems.size(); ++k) {
      const Json& stem = data["stems"][k];
      EXPECT_EQ(keys_of(stem), kStemKeys);
      EXPECT_EQ(stem["stemType"], row.stems[k].stem_type);
      EXPECT_EQ(stem["label"], row.stems[k].label);
      const fs::path path = stem["path"].get<std::string>();
      EXPECT_EQ(path.filename(), row.stems[k].file);
      if (row.cmd == "local_bsroformer_split") {
        // Built from the files: their real sizes, in the run folder.
        EXPECT_DOUBLE_EQ(stem["sizeMb"].get<double>(), static_cast<double>(fs::file_size(path)) / 1048576.0);
        EXPECT_EQ(path.parent_path(), fs::path(data["outputDir"].get<std::string>()));
      }
    }
  }

  // Afterwards: the run folders, newest name first (all of this second: by name).
  const Json& listing = answers.back().reply;
  ASSERT_TRUE(listing["success"].get<bool>()) << listing.dump();
  std::vector<std::string> names;
  for (const auto& e : listing["data"]) {
    EXPECT_EQ(keys_of(e), (std::vector<std::string>{"name", "path", "isDir", "sizeMb"}));
    EXPECT_TRUE(e["isDir"].get<bool>());
    EXPECT_EQ(e["path"], (stems_dir() / e["name"].get<std::string>()).string());
    names.push_back(e["name"]);
  }
  // Twenty rows less the two that were refused before a folder was made.
  EXPECT_EQ(names.size(), 18u);
  // Ascending when read backwards means descending from the front, so "scnet_..." comes before
  // "rename_...".
  EXPECT_TRUE(std::is_sorted(names.rbegin(), names.rend()));
}

// Without the tools' own environment, demucs and the ensemble script take
// "python3" from PATH; the BS-RoFormer and marlwind commands need the
// environment. With nothing on PATH the start fails.
TEST_F(SplitCommandsTest, InterpreterFromPath) {
  separation_test::ToolTree tree(dir_.path(), /*venv=*/false);
  fs::create_directories(dir_ / "bin");
  // PATH will hold this folder alone, so the test needs an interpreter at /usr/bin/python3 but
  // does not depend on the PATH of the machine.
  fs::create_symlink("/usr/bin/python3", dir_ / "bin" / "python3");
  // The link's own path, not its target: finding it as argv[0] shows that the interpreter came
  // from the search of PATH.
  const std::string python = (dir_ / "bin" / "python3").string();
  const Json ok_result = {{"stems", Json::array()}, {"outputDir", "$OUT"}, {"durationMs", 1}, {"modelUsed", "m"}};
  struct Row {
    std::string name;
    std::string path_env;  // the python3 on PATH; empty: nothing on PATH
    std::string cmd;
    Json args;
    std::string error;        // empty: success
    std::string interpreter;  // of a child that ran
  };
  const std::string demucs_missing =
      "Failed to run demucs: No such file or directory. Is demucs installed? Run: cd tools/model-tools && uv pip "
      "install demucs";
  // The bs.wav and mw.wav rows have a working python3 on PATH and must fail all the same, with one
  // shared message. The two rows without PATH differ: demucs adds an install hint to the system's
  // error, the ensemble command does not.
  const std::vector<Row> rows = {
      {"dm.wav", python, "local_split_stems", {{"selectedStems", {"vocals"}}}, "", python},
      {"en.wav", python, "local_ensemble_split", Json::object(), "", python},
      {"bs.wav", python, "local_bsroformer_split", Json::object(), "Proteus runtime not found", ""},
      {"mw.wav", python, "local_marlwind_split", {{"engine", "mdx23c-vocals"}}, "Proteus runtime not found", ""},
      {"dm0.wav", "", "local_split_stems", Json::object(), demucs_missing, ""},
      {"en0.wav", "", "local_ensemble_split", Json::object(), "Failed to run ensemble: No such file or directory", ""},
  };
  // PATH belongs to a whole session, so the rows are split into two sessions, one for each value.
  for (const auto& path_env : {python, std::string()}) {
    std::vector<Call> calls;
    // Keeps the rows of this session in call order, so asked[i] matches answers[i]. The pointers
    // stay valid because rows is never changed.
    std::vector<const Row*> asked;
    for (const auto& row : rows) {
      if (row.path_env != path_env) continue;
      // Set even for rows that must not start a child: if one ran after all, it would leave a
      // record and fail the null check below.
      tree.set(row.name, {{"result", ok_result}});
      Json args = row.args;
      args["sourcePath"] = tree.source(row.name).string();
      calls.push_back({row.cmd, args});
      asked.push_back(&row);
    }
    // An empty value is still passed, as "PATH=", so that the PATH of the test's own environment
    // cannot supply an interpreter.
    const std::string path = path_env.empty() ? "" : (dir_ / "bin").string();
    const auto answers = invoke(calls, dir_ / "app", tree.work(), {"PATH=" + path});
    for (std::size_t i = 0; i < asked.size(); ++i) {
      const Row& row = *asked[i];
      SCOPED_TRACE(row.name);
      // An absent "error" and a null one both read as success here; the exact shape of replies is
      // checked in the Replies test.
      EXPECT_EQ(answers[i].reply.value("error", Json(nullptr)), row.error.empty() ? Json(nullptr) : Json(row.error));
      const Json record = tree.record(row.name);
      // With no interpreter expected, the record must be null: the command gave up before any
      // child ran.
      if (row.interpreter.empty()) {
        EXPECT_TRUE(record.is_null());
      } else {
        ASSERT_TRUE(record.is_object());
        EXPECT_EQ(record["argv"][0], row.interpreter);
      }
    }
  }
}

}  // namespace
